#include "crash_recorder.h"

#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core_file.h"
#include "crash_record.h"
#include "frame.h"
#include "write_all.h"

// The frame whose personality routine sees an exception before it unwinds:
// handler_inspect_observed_call(call, argument) calls call(argument). Its
// unwind information names handler_inspect_observer as its personality, which
// the unwinder calls in its search phase, while the thrower's frames are
// still on the stack.
#if defined(__x86_64__)
asm(R"(
    .text
    .p2align 4
    .globl handler_inspect_observed_call
    .hidden handler_inspect_observed_call
    .type handler_inspect_observed_call, @function
handler_inspect_observed_call:
    .cfi_startproc
    .cfi_personality 0x9b, .Lhandler_inspect_observer_ref
    endbr64
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    movq %rdi, %rax
    movq %rsi, %rdi
    call *%rax
    popq %rbp
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_endproc
    .globl handler_inspect_observed_call_end
    .hidden handler_inspect_observed_call_end
handler_inspect_observed_call_end:
    .size handler_inspect_observed_call, handler_inspect_observed_call_end - handler_inspect_observed_call
    .section .data.rel.ro.handler_inspect_observer,"aw",%progbits
    .p2align 3
.Lhandler_inspect_observer_ref:
    .quad handler_inspect_observer
    .text
)");
#elif defined(__aarch64__)
asm(R"(
    .text
    .p2align 4
    .globl handler_inspect_observed_call
    .hidden handler_inspect_observed_call
    .type handler_inspect_observed_call, %function
handler_inspect_observed_call:
    .cfi_startproc
    .cfi_personality 0x9b, .Lhandler_inspect_observer_ref
    hint #34
    stp x29, x30, [sp, #-16]!
    .cfi_def_cfa_offset 16
    .cfi_offset 29, -16
    .cfi_offset 30, -8
    mov x29, sp
    mov x2, x0
    mov x0, x1
    blr x2
    ldp x29, x30, [sp], #16
    .cfi_restore 30
    .cfi_restore 29
    .cfi_def_cfa_offset 0
    ret
    .cfi_endproc
    .globl handler_inspect_observed_call_end
    .hidden handler_inspect_observed_call_end
handler_inspect_observed_call_end:
    .size handler_inspect_observed_call, handler_inspect_observed_call_end - handler_inspect_observed_call
    .section .data.rel.ro.handler_inspect_observer,"aw",%progbits
    .p2align 3
.Lhandler_inspect_observer_ref:
    .xword handler_inspect_observer
    .text
)");
#else
#error "the crash recorder knows the frames of x86_64 and aarch64 only"
#endif

extern "C" {
// NOLINTNEXTLINE(bugprone-reserved-identifier): defined by the assembly above
extern const char handler_inspect_observed_call_end[];
_Unwind_Reason_Code handler_inspect_observer(int version, _Unwind_Action actions,
                                             _Unwind_Exception_Class exception_class,
                                             _Unwind_Exception* exception,
                                             _Unwind_Context* context);
}

namespace handler_inspect::crash_recorder {

// What runs in a signal handler works on fixed arrays and raw addresses,
// since it may neither allocate nor throw.
// NOLINTBEGIN(cppcoreguidelines-pro-bounds-constant-array-index,performance-no-int-to-ptr)

namespace {

using crash::Kind;

constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT};
/// The modules a note keeps, and the threads a time-out asks.
constexpr std::size_t max_noted_modules = 256;
constexpr std::size_t max_threads = 32;
/// How long a time-out waits for the other threads to answer.
constexpr int answer_wait_ms = 500;
constexpr std::size_t alternate_stack_size = std::size_t{128} << 10;

struct Noted_Module {
    std::uint64_t bias;
    std::uint16_t segment_count;
    std::uint16_t build_id_size;
    std::uint16_t name_size;
    bool main_program;
    std::uint64_t segments[crash::max_segments][2];
    unsigned char build_id[crash::max_build_id_size];
    char name[crash::max_name_size];
};

struct Snapshot {
    std::size_t count;
    unsigned long long adds; ///< the dynamic loader's counts when it was taken
    unsigned long long subs;
    Noted_Module modules[max_noted_modules];
};

/// The frames of one thread, on their way into a record.
struct Frames {
    std::uint64_t address[crash::max_frames];
    std::size_t count;
};

// Static, so zero from the start; its arrays are left untouched until used.
struct State { // NOLINT(cppcoreguidelines-pro-type-member-init)
    Settings settings;
    pid_t loader = 0;
    char program[crash::max_name_size];
    std::size_t program_size = 0;
    std::uintptr_t unwinder_begin = 0; ///< the module of the unwinder's own frames
    std::uintptr_t unwinder_end = 0;
    Snapshot snapshots[2];
    std::atomic<int> current{-1}; ///< the snapshot last completed
    std::mutex noting;
    std::atomic_flag sending = ATOMIC_FLAG_INIT;
    std::atomic<pid_t> crashing{0};
    std::atomic<int> dumping{0};
    std::atomic<int> answered{0};
    char buffers[max_threads + 2][crash::max_record_size + frame::header_size];
    std::atomic<unsigned> next_buffer{0};
};

State* state = nullptr;

/// Where the exception that last left an observed call was thrown.
struct Thrown {
    // cppcheck-suppress unusedStructMember ; used by the personality routine below
    Frames frames;
    // cppcheck-suppress unusedStructMember
    bool valid;
};
thread_local Thrown thrown{};
thread_local bool is_work_thread = false;

pid_t thread_id() noexcept
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

pid_t process_id() noexcept
{
    return static_cast<pid_t>(syscall(SYS_getpid));
}

void pause_ms(int milliseconds) noexcept
{
    timespec wait{0, static_cast<long>(milliseconds) * 1000000L};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

// ---- the modules -------------------------------------------------------------

void copy_build_id(const dl_phdr_info& info, const ElfW(Phdr) & segment, Noted_Module& module)
{
    const auto* notes = reinterpret_cast<const unsigned char*>(info.dlpi_addr + segment.p_vaddr);
    std::size_t at = 0;
    while (at + sizeof(ElfW(Nhdr)) <= segment.p_memsz) {
        ElfW(Nhdr) note{};
        std::memcpy(&note, notes + at, sizeof note);
        const std::size_t name_at = at + sizeof note;
        const std::size_t desc_at = name_at + ((note.n_namesz + 3U) & ~3U);
        const std::size_t next = desc_at + ((note.n_descsz + 3U) & ~3U);
        if (next > segment.p_memsz || next <= at) {
            return;
        }
        if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
            std::memcmp(notes + name_at, "GNU", 4) == 0) {
            module.build_id_size = static_cast<std::uint16_t>(
                std::min<std::size_t>(note.n_descsz, crash::max_build_id_size));
            std::memcpy(module.build_id, notes + desc_at, module.build_id_size);
            return;
        }
        at = next;
    }
}

int note_one(dl_phdr_info* info, std::size_t /*size*/, void* data)
{
    auto& snapshot = *static_cast<Snapshot*>(data);
    if (snapshot.count == 0 && info->dlpi_adds == snapshot.adds &&
        info->dlpi_subs == snapshot.subs) {
        return 1; // nothing was loaded or unloaded since the last note
    }
    snapshot.adds = info->dlpi_adds;
    snapshot.subs = info->dlpi_subs;
    if (snapshot.count == max_noted_modules) {
        return 0;
    }
    Noted_Module& module = snapshot.modules[snapshot.count++];
    module = {};
    module.bias = info->dlpi_addr;
    const char* name = info->dlpi_name;
    std::size_t name_size = name == nullptr ? 0 : std::strlen(name);
    module.main_program = snapshot.count == 1 && name_size == 0;
    if (module.main_program) {
        name = state->program;
        name_size = state->program_size;
    }
    module.name_size = static_cast<std::uint16_t>(std::min(name_size, crash::max_name_size));
    std::memcpy(module.name, name, module.name_size);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type == PT_LOAD && module.segment_count < crash::max_segments) {
            module.segments[module.segment_count][0] = segment.p_vaddr;
            module.segments[module.segment_count][1] = segment.p_memsz;
            ++module.segment_count;
        } else if (segment.p_type == PT_NOTE && module.build_id_size == 0) {
            copy_build_id(*info, segment, module);
        }
    }
    return 0;
}

/// The noted module that `address` lies in, or -1.
int module_of(const Snapshot& snapshot, std::uint64_t address) noexcept
{
    for (std::size_t m = 0; m < snapshot.count; ++m) {
        const Noted_Module& module = snapshot.modules[m];
        for (std::size_t s = 0; s < module.segment_count; ++s) {
            const std::uint64_t start = module.bias + module.segments[s][0];
            if (address >= start && address - start < module.segments[s][1]) {
                return static_cast<int>(m);
            }
        }
    }
    return -1;
}

// ---- records ----------------------------------------------------------------

/// Appends to a fixed buffer; what does not fit is dropped.
class Writer {
public:
    Writer(char* buffer, std::size_t capacity) noexcept : buffer_(buffer), capacity_(capacity) {}
    void put(const void* data, std::size_t size) noexcept
    {
        size = std::min(size, capacity_ - size_);
        std::memcpy(buffer_ + size_, data, size);
        size_ += size;
    }
    template <class T>
    void put(const T& value) noexcept
    {
        put(&value, sizeof value);
    }
    std::size_t size() const noexcept { return size_; }
    char* at(std::size_t offset) const noexcept { return buffer_ + offset; }

private:
    char* buffer_;
    std::size_t capacity_;
    std::size_t size_ = 0;
};

/// The fields of a record besides its frames.
struct Facts {
    Kind kind;
    int signal;
    int code;
    int sender;
    std::uint64_t address;
    bool exact_first;
};

/// Encodes a record in one of the buffers and writes it as one frame,
/// never interleaved with another record.
void send(const Facts& facts, const Frames& frames) noexcept
{
    State& s = *state;
    char* buffer = s.buffers[s.next_buffer.fetch_add(1) % (max_threads + 2)];
    Writer out(buffer, crash::max_record_size + frame::header_size);
    static_assert(frame_type == static_cast<unsigned>(frame::Type::crash),
                  "the framing's type of a crash record");
    const frame::Header frame_header{frame_type, 0};
    out.put(frame_header);
    crash::Wire_Header header{};
    header.kind = static_cast<std::uint32_t>(facts.kind);
    header.signal = facts.signal;
    header.code = facts.code;
    header.sender = facts.sender;
    header.address = facts.address;
    header.thread = static_cast<std::uint32_t>(thread_id());
    header.flags = (is_work_thread ? crash::wire_work_thread : 0U) |
                   (facts.exact_first ? crash::wire_exact_first : 0U);
    header.frame_count = static_cast<std::uint16_t>(frames.count);
    const int current = s.current.load();
    int used[crash::max_modules];
    std::size_t modules = 0;
    if (current >= 0) {
        const Snapshot& snapshot = s.snapshots[current];
        for (std::size_t f = 0; f < frames.count; ++f) {
            const int m = module_of(snapshot, frames.address[f]);
            if (m >= 0 && modules < crash::max_modules &&
                std::find(used, used + modules, m) == used + modules) {
                used[modules++] = m;
            }
        }
    }
    header.module_count = static_cast<std::uint16_t>(modules);
    out.put(header);
    out.put(frames.address, frames.count * sizeof frames.address[0]);
    for (std::size_t i = 0; i < modules; ++i) {
        const Noted_Module& module = s.snapshots[current].modules[used[i]];
        const crash::Wire_Module wire{
            module.bias, module.segment_count, module.build_id_size, module.name_size,
            module.main_program ? crash::wire_main_program : std::uint16_t{0}};
        out.put(wire);
        out.put(module.segments, module.segment_count * sizeof module.segments[0]);
        out.put(module.build_id, module.build_id_size);
        out.put(module.name, module.name_size);
    }
    const auto length = static_cast<std::uint32_t>(out.size() - frame::header_size);
    std::memcpy(out.at(offsetof(frame::Header, length)), &length, sizeof length);
    // A handler interrupted while it sends must not wait for itself: the
    // wait is bounded.
    bool locked = false;
    for (int spin = 0; spin < 10000 && !locked; ++spin) {
        locked = !s.sending.test_and_set(std::memory_order_acquire);
        if (!locked) {
            sched_yield();
        }
    }
    write_all(s.settings.records, {buffer, out.size()});
    if (locked) {
        s.sending.clear(std::memory_order_release);
    }
}

// ---- frames -----------------------------------------------------------------

/// The program counter, stack pointer and return address register of an
/// interrupted thread.
struct Registers {
    std::uint64_t pc;
    std::uint64_t sp;
    std::uint64_t link; ///< aarch64's x30; 0 on x86_64, which keeps it on the stack
};

Registers registers_of(const void* context) noexcept
{
    const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return {static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RIP]),
            static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RSP]), 0};
#else
    return {uc->uc_mcontext.pc, uc->uc_mcontext.sp, uc->uc_mcontext.regs[30]};
#endif
}

struct Walk {
    Frames* frames;
    std::uint64_t start_pc; ///< record from the frame at this address on
    bool started;
};

_Unwind_Reason_Code walk_from_pc(_Unwind_Context* context, void* data)
{
    auto& walk = *static_cast<Walk*>(data);
    int before_instruction = 0;
    const std::uint64_t ip = _Unwind_GetIPInfo(context, &before_instruction);
    (void)before_instruction;
    if (!walk.started) {
        // The interrupted frame, which the unwinder marks as a signal's.
        walk.started = ip == walk.start_pc;
        if (!walk.started) {
            return _URC_NO_REASON;
        }
    }
    Frames& frames = *walk.frames;
    if (frames.count == crash::max_frames || (ip == 0 && frames.count > 0)) {
        return _URC_END_OF_STACK;
    }
    frames.address[frames.count++] = ip;
    return _URC_NO_REASON;
}

#if defined(__x86_64__)
/// Whether the word at `address` can be read: a pipe of the kernel's checks
/// it, so that a wild stack pointer faults nothing.
bool readable(std::uint64_t address) noexcept
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    const bool ok = write(fds[1], reinterpret_cast<const void*>(address), 8) == 8;
    close(fds[0]);
    close(fds[1]);
    return ok;
}
#endif

/// The frames of the thread interrupted at `context`, innermost first; the
/// first is the instruction it was at.
void frames_of(const void* context, Frames& frames) noexcept
{
    const Registers registers = registers_of(context);
    frames.count = 0;
    Walk walk{&frames, registers.pc, false};
    _Unwind_Backtrace(walk_from_pc, &walk);
    if (frames.count > 1) {
        return;
    }
    // The unwinder could not go on from the interrupted frame: a jump to an
    // address that is no code, most often. The caller is then the return
    // address the call left.
    frames.address[0] = registers.pc;
    frames.count = 1;
    std::uint64_t caller = registers.link;
#if defined(__x86_64__)
    if (readable(registers.sp)) {
        std::memcpy(&caller, reinterpret_cast<const void*>(registers.sp), sizeof caller);
    }
#endif
    if (caller != 0 && caller != registers.pc) {
        frames.address[frames.count++] = caller;
    }
}

// ---- the handlers -------------------------------------------------------------

void default_action(int number) noexcept
{
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(number, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    syscall(SYS_tgkill, process_id(), thread_id(), number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
}

std::atomic<int> first_signal{0};

void on_crash(int number, siginfo_t* info, void* context)
{
    const int saved_errno = errno;
    const pid_t self = thread_id();
    State& s = *state;
    if (process_id() != s.loader) { // a process the library forked
        default_action(number);
        errno = saved_errno;
        return;
    }
    pid_t none = 0;
    if (!s.crashing.compare_exchange_strong(none, self)) {
        if (none == self) {
            // The recorder itself faulted: the first signal ends the process.
            default_action(first_signal.load());
            default_action(number);
            return;
        }
        // Another thread is recording its crash, which ends the process.
        for (int i = 0; i < 200; ++i) {
            pause_ms(10);
        }
        default_action(number);
        return;
    }
    first_signal = number;
    const int code = info->si_code;
    const bool sent = code == SI_USER || code == SI_QUEUE || code == SI_TKILL;
    const Facts facts{Kind::crash,
                      number,
                      code,
                      sent ? info->si_pid : 0,
                      sent ? 0 : reinterpret_cast<std::uint64_t>(info->si_addr),
                      true};
    static Frames frames{};
    // First the instruction alone, in case unwinding the stack hangs or
    // faults; then the whole stack.
    frames.address[0] = registers_of(context).pc;
    frames.count = 1;
    send(facts, frames);
    frames_of(context, frames);
    send(facts, frames);
    if (s.settings.core >= 0) {
        core_file::write(s.settings.core, s.settings.core_limit, *info, context);
    }
    default_action(number);
    errno = saved_errno;
}

/// The ids of the process's threads, from /proc/self/task; at most `max`.
std::size_t threads(pid_t* ids, std::size_t max) noexcept
{
    const int dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return 0;
    }
    std::size_t count = 0;
    alignas(8) char buffer[4096];
    for (;;) {
        const long got = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        for (long at = 0; at < got;) {
            unsigned short length = 0; // a linux_dirent64's d_reclen
            std::memcpy(&length, buffer + at + offsetof(dirent64, d_reclen), sizeof length);
            const char* name = buffer + at + offsetof(dirent64, d_name);
            pid_t id = 0;
            for (; *name >= '0' && *name <= '9'; ++name) {
                id = id * 10 + (*name - '0');
            }
            if (id > 0 && count < max) {
                ids[count++] = id;
            }
            if (length == 0) {
                break;
            }
            at += length;
        }
    }
    close(dir);
    return count;
}

void on_stack_request(int /*number*/, siginfo_t* /*info*/, void* context)
{
    const int saved_errno = errno;
    State& s = *state;
    if (process_id() != s.loader) {
        return;
    }
    Frames frames{};
    frames_of(context, frames);
    const Facts facts{Kind::stack, 0, 0, 0, 0, true};
    int idle = 0;
    if (!s.dumping.compare_exchange_strong(idle, 1)) {
        send(facts, frames); // another thread asked this one
        s.answered.fetch_add(1);
        errno = saved_errno;
        return;
    }
    // This thread took the tool's request: it asks every other thread.
    send(facts, frames);
    pid_t ids[max_threads];
    const std::size_t count = threads(ids, max_threads);
    const pid_t self = thread_id();
    int asked = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (ids[i] != self && syscall(SYS_tgkill, s.loader, ids[i], stack_request_signal) == 0) {
            ++asked;
        }
    }
    for (int waited = 0; waited < answer_wait_ms && s.answered.load() < asked; waited += 2) {
        pause_ms(2);
    }
    Frames none{};
    send({Kind::end_of_stacks, 0, 0, s.answered.load(), 0, false}, none);
    errno = saved_errno;
}

void give_alternate_stack() noexcept
{
    const long page = sysconf(_SC_PAGESIZE);
    const std::size_t guard = page > 0 ? static_cast<std::size_t>(page) : 4096;
    void* memory = mmap(nullptr, alternate_stack_size + guard, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) {
        return;
    }
    mprotect(memory, guard, PROT_NONE); // an overflow of the handler faults at once
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(memory) + guard;
    stack.ss_size = alternate_stack_size;
    sigaltstack(&stack, nullptr);
}

_Unwind_Reason_Code count_frames(_Unwind_Context* /*context*/, void* data)
{
    ++*static_cast<int*>(data);
    return _URC_NO_REASON;
}

} // namespace

void adopt_this_process() noexcept
{
    if (state != nullptr) {
        state->loader = process_id();
    }
}

void install(const Settings& settings) noexcept
{
    static State installed;
    state = &installed;
    State& s = installed;
    s.settings = settings;
    s.loader = process_id();
    const ssize_t size = readlink("/proc/self/exe", s.program, sizeof s.program);
    s.program_size = size > 0 ? static_cast<std::size_t>(size) : 0;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&_Unwind_RaiseException), &info) != 0) {
        s.unwinder_begin = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    }
    note_modules();
    if (s.current.load() >= 0) {
        const Snapshot& snapshot = s.snapshots[s.current.load()];
        const int m =
            module_of(snapshot, reinterpret_cast<std::uintptr_t>(&_Unwind_RaiseException));
        if (m >= 0) {
            const Noted_Module& module = snapshot.modules[m];
            s.unwinder_begin = module.bias + module.segments[0][0];
            const auto& last = module.segments[module.segment_count - 1];
            s.unwinder_end = module.bias + last[0] + last[1];
        }
    }
    // The unwinder reads its tables on first use, which a handler must not.
    int depth = 0;
    _Unwind_Backtrace(count_frames, &depth);
    give_alternate_stack();
    struct sigaction action = {};
    action.sa_sigaction = on_crash;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, stack_request_signal);
    for (const int number : fatal_signals) {
        sigaction(number, &action, nullptr);
    }
    action.sa_sigaction = on_stack_request;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(stack_request_signal, &action, nullptr);
}

void work_thread_begins() noexcept
{
    give_alternate_stack();
    is_work_thread = true;
}

void note_modules() noexcept
{
    if (state == nullptr) {
        return;
    }
    State& s = *state;
    const std::lock_guard<std::mutex> lock(s.noting);
    const int current = s.current.load();
    Snapshot& next = s.snapshots[current == 0 ? 1 : 0];
    next.count = 0;
    if (current >= 0) {
        next.adds = s.snapshots[current].adds;
        next.subs = s.snapshots[current].subs;
    } else {
        next.adds = next.subs = ~0ULL;
    }
    dl_iterate_phdr(note_one, &next);
    if (next.count > 0) {
        s.current.store(current == 0 ? 1 : 0);
    }
}

void send_thrown() noexcept
{
    if (state != nullptr && thrown.valid) {
        send({Kind::thrown, 0, 0, 0, 0, false}, thrown.frames);
    }
}

void forget_thrown() noexcept
{
    thrown.valid = false;
}

} // namespace handler_inspect::crash_recorder

namespace {

using handler_inspect::crash_recorder::state;

struct Throw_Walk {
    handler_inspect::crash_recorder::Frames* frames;
    bool past_observer;
    bool past_unwinder;
};

_Unwind_Reason_Code walk_from_throw(_Unwind_Context* context, void* data)
{
    auto& walk = *static_cast<Throw_Walk*>(data);
    const std::uint64_t ip = _Unwind_GetIP(context);
    const auto begin = reinterpret_cast<std::uint64_t>(
        &handler_inspect::crash_recorder::detail::handler_inspect_observed_call);
    const auto end = reinterpret_cast<std::uint64_t>(handler_inspect_observed_call_end);
    if (ip > begin && ip <= end) {
        return _URC_END_OF_STACK; // the observed call: what lies beyond is the tool's
    }
    // The observer's own frame comes first, then the unwinder's.
    if (!walk.past_observer) {
        walk.past_observer = true;
        return _URC_NO_REASON;
    }
    if (!walk.past_unwinder) {
        if (ip >= state->unwinder_begin && ip < state->unwinder_end) {
            return _URC_NO_REASON;
        }
        walk.past_unwinder = true;
    }
    auto& frames = *walk.frames;
    if (frames.count == handler_inspect::crash::max_frames) {
        return _URC_END_OF_STACK;
    }
    frames.address[frames.count++] = ip;
    return _URC_NO_REASON;
}

} // namespace

extern "C" _Unwind_Reason_Code handler_inspect_observer(int /*version*/, _Unwind_Action actions,
                                                        _Unwind_Exception_Class /*exception_class*/,
                                                        _Unwind_Exception* /*exception*/,
                                                        _Unwind_Context* /*context*/)
{
    using handler_inspect::crash_recorder::thrown;
    if ((actions & _UA_SEARCH_PHASE) != 0 && state != nullptr) {
        thrown.frames.count = 0;
        Throw_Walk walk{&thrown.frames, false, false};
        _Unwind_Backtrace(walk_from_throw, &walk);
        thrown.valid = true;
    }
    return _URC_CONTINUE_UNWIND;
}

// NOLINTEND(cppcoreguidelines-pro-bounds-constant-array-index,performance-no-int-to-ptr)
