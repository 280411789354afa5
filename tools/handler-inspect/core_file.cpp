#include "core_file.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/procfs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#if defined(__aarch64__)
#include <asm/sigcontext.h>
#endif

namespace handler_inspect::core_file {

// The writer runs in a signal handler: fixed arrays and raw addresses, no
// allocation.
// NOLINTBEGIN(cppcoreguidelines-pro-bounds-constant-array-index,performance-no-int-to-ptr)

namespace {

#if defined(__x86_64__)
constexpr std::uint16_t machine = EM_X86_64;
using Float_Registers = user_fpregs_struct; ///< fxsave's layout
#elif defined(__aarch64__)
constexpr std::uint16_t machine = EM_AARCH64;
using Float_Registers = user_fpsimd_struct;
#endif

/// What a core of the loader holds at most: its mappings, and the text of
/// /proc/self/maps and /proc/self/auxv they are read from.
constexpr std::size_t max_mappings = 2048;
constexpr std::size_t maps_size = std::size_t{1} << 20;
constexpr std::size_t auxv_size = 4096;
constexpr std::size_t notes_size = std::size_t{320} << 10;
constexpr std::size_t page = 4096; ///< the unit of the layout; a larger page only costs padding
/// A mapping larger than this is a reserve (a sanitizer's shadow, say), not
/// memory in use: it is declared, not searched for pages in use.
constexpr std::uint64_t max_searched = std::uint64_t{4} << 30;

struct Mapping {
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t offset;
    bool read;
    bool write;
    bool execute;
    bool shared;
    bool written;     ///< a private file mapping with pages of its own (relocated data)
    const char* path; ///< "" for anonymous memory
    // What the core holds of it:
    std::uint64_t dump_start;
    std::uint64_t dump_end; ///< dump_start when nothing
};

struct Scratch {
    char maps[maps_size];
    char auxv[auxv_size];
    Mapping mappings[max_mappings];
    unsigned char residence[4096];
    char notes[notes_size];
    Elf64_Phdr headers[max_mappings + 1];
};
Scratch scratch;

std::size_t read_file(const char* path, char* buffer, std::size_t size) noexcept
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = read(fd, buffer + done, size - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    close(fd);
    return done;
}

std::uint64_t hex_at(const char*& at) noexcept
{
    std::uint64_t value = 0;
    for (;; ++at) {
        const char c = *at;
        if (c >= '0' && c <= '9') {
            value = value * 16 + static_cast<std::uint64_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            value = value * 16 + static_cast<std::uint64_t>(c - 'a' + 10);
        } else {
            return value;
        }
    }
}

/// Parses /proc/self/smaps (or maps), held in scratch.maps, in place.
std::size_t parse_maps(std::size_t size) noexcept
{
    std::size_t count = 0;
    char* line = scratch.maps;
    char* const end = scratch.maps + size;
    while (line < end) {
        char* const newline =
            static_cast<char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
        if (newline == nullptr) {
            break; // a line cut short by the buffer's end
        }
        *newline = '\0';
        const char* at = line;
        line = newline + 1;
        if (std::strncmp(at, "Anonymous:", 10) == 0) {
            // smaps: a mapping's pages that no file holds any more
            at += 10;
            while (*at == ' ') {
                ++at;
            }
            if (count > 0 && *at != '0') {
                scratch.mappings[count - 1].written = true;
            }
            continue;
        }
        // start-end perms offset dev inode path
        Mapping m{};
        m.start = hex_at(at);
        if (*at++ != '-') {
            continue; // another line of smaps
        }
        m.end = hex_at(at);
        if (*at++ != ' ' || std::strlen(at) < 5) {
            continue;
        }
        m.read = at[0] == 'r';
        m.write = at[1] == 'w';
        m.execute = at[2] == 'x';
        m.shared = at[3] == 's';
        at += 5;
        m.offset = hex_at(at);
        for (int field = 0; field < 2 && *at != '\0'; ++field) { // dev, inode
            while (*at == ' ') {
                ++at;
            }
            while (*at != ' ' && *at != '\0') {
                ++at;
            }
        }
        while (*at == ' ') {
            ++at;
        }
        m.path = at;
        if (m.end > m.start && count < max_mappings) {
            scratch.mappings[count++] = m;
        }
    }
    return count;
}

bool is_special(const Mapping& m, const char* name) noexcept
{
    return std::strcmp(m.path, name) == 0;
}

/// Whether the core holds a mapping's contents: memory that no file holds
/// (anonymous, or a file's private pages once written, as relocations write
/// the dynamic section and the GOT that gdb reads to find the libraries),
/// and the vDSO, which gdb needs to unwind through a signal.
bool wanted(const Mapping& m) noexcept
{
    if (!m.read || is_special(m, "[vvar]") || is_special(m, "[vsyscall]")) {
        return false;
    }
    if (is_special(m, "[vdso]")) {
        return true;
    }
    const bool file = m.path[0] == '/';
    if (file && m.shared) {
        return false; // a shared file mapping is the file
    }
    return !file || m.write || m.written;
}

/// Narrows [dump_start, dump_end) to its first and last resident pages,
/// so that a stack's untouched reserve takes no room.
void trim_to_resident(Mapping& m) noexcept
{
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    bool any = false;
    for (std::uint64_t at = m.start; at < m.end;) {
        const std::uint64_t chunk =
            std::min<std::uint64_t>(m.end - at, sizeof scratch.residence * page);
        if (mincore(reinterpret_cast<void*>(at), chunk, scratch.residence) != 0) {
            // No answer: keep it all.
            m.dump_start = m.start;
            m.dump_end = m.end;
            return;
        }
        for (std::uint64_t p = 0; p < (chunk + page - 1) / page; ++p) {
            if ((scratch.residence[p] & 1) != 0) {
                if (!any) {
                    first = at + p * page;
                    any = true;
                }
                last = at + (p + 1) * page;
            }
        }
        at += chunk;
    }
    m.dump_start = any ? first : m.start;
    m.dump_end = any ? std::min(last, m.end) : m.start;
}

/// Appends notes to scratch.notes.
class Notes {
public:
    void add(std::uint32_t type, const void* data, std::size_t size) noexcept
    {
        const char name[8] = "CORE";
        const Elf64_Nhdr header{5, static_cast<Elf64_Word>(size), type};
        const std::size_t need = sizeof header + 8 + ((size + 3) & ~std::size_t{3});
        if (size_ + need > notes_size) {
            return;
        }
        put(&header, sizeof header);
        put(name, 8);
        put(data, size);
        size_ = (size_ + 3) & ~std::size_t{3};
    }
    std::size_t size() const noexcept { return size_; }

private:
    void put(const void* data, std::size_t size) noexcept
    {
        std::memcpy(scratch.notes + size_, data, size);
        size_ += size;
    }
    std::size_t size_ = 0;
};

/// The registers of the interrupted thread, as a core's NT_PRSTATUS holds them.
void general_registers(const void* context, elf_gregset_t& out) noexcept
{
    const auto* uc = static_cast<const ucontext_t*>(context);
    user_regs_struct regs{};
#if defined(__x86_64__)
    const auto* g = uc->uc_mcontext.gregs;
    const auto u = [](greg_t value) { return static_cast<unsigned long long>(value); };
    regs.r8 = u(g[REG_R8]);
    regs.r9 = u(g[REG_R9]);
    regs.r10 = u(g[REG_R10]);
    regs.r11 = u(g[REG_R11]);
    regs.r12 = u(g[REG_R12]);
    regs.r13 = u(g[REG_R13]);
    regs.r14 = u(g[REG_R14]);
    regs.r15 = u(g[REG_R15]);
    regs.rdi = u(g[REG_RDI]);
    regs.rsi = u(g[REG_RSI]);
    regs.rbp = u(g[REG_RBP]);
    regs.rbx = u(g[REG_RBX]);
    regs.rdx = u(g[REG_RDX]);
    regs.rax = u(g[REG_RAX]);
    regs.rcx = u(g[REG_RCX]);
    regs.rsp = u(g[REG_RSP]);
    regs.rip = u(g[REG_RIP]);
    regs.eflags = u(g[REG_EFL]);
    regs.orig_rax = ~0ULL;
    const auto segments = u(g[REG_CSGSFS]);
    regs.cs = segments & 0xffff;
    regs.gs = (segments >> 16) & 0xffff;
    regs.fs = (segments >> 32) & 0xffff;
    regs.ss = (segments >> 48) & 0xffff;
    unsigned long long base = 0;
    if (syscall(SYS_arch_prctl, 0x1003 /* ARCH_GET_FS */, &base) == 0) {
        regs.fs_base = base;
    }
#else
    for (int i = 0; i < 31; ++i) {
        regs.regs[i] = uc->uc_mcontext.regs[i];
    }
    regs.sp = uc->uc_mcontext.sp;
    regs.pc = uc->uc_mcontext.pc;
    regs.pstate = uc->uc_mcontext.pstate;
#endif
    static_assert(sizeof regs == sizeof out, "the core's registers are user_regs_struct");
    std::memcpy(&out, &regs, sizeof out);
}

/// The floating-point registers of the interrupted thread, as NT_PRFPREG
/// holds them; false where the context has none.
bool float_registers(const void* context, Float_Registers& out) noexcept
{
    const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    if (uc->uc_mcontext.fpregs == nullptr) {
        return false;
    }
    static_assert(sizeof out == sizeof *uc->uc_mcontext.fpregs, "fxsave's layout");
    std::memcpy(&out, uc->uc_mcontext.fpregs, sizeof out);
    return true;
#else
    // The kernel's records follow one another in __reserved, each with its
    // magic and size; the floating-point one is FPSIMD_MAGIC.
    const auto* reserved = reinterpret_cast<const unsigned char*>(uc->uc_mcontext.__reserved);
    for (std::size_t at = 0; at + sizeof(_aarch64_ctx) <= sizeof uc->uc_mcontext.__reserved;) {
        _aarch64_ctx header{};
        std::memcpy(&header, reserved + at, sizeof header);
        if (header.magic == 0 || header.size < sizeof header) {
            return false;
        }
        if (header.magic == FPSIMD_MAGIC &&
            at + sizeof(fpsimd_context) <= sizeof uc->uc_mcontext.__reserved) {
            fpsimd_context fp{};
            std::memcpy(&fp, reserved + at, sizeof fp);
            out = {};
            std::memcpy(out.vregs, fp.vregs, sizeof out.vregs);
            out.fpsr = fp.fpsr;
            out.fpcr = fp.fpcr;
            return true;
        }
        at += header.size;
    }
    return false;
#endif
}

void write_at(int fd, const void* data, std::size_t size, std::uint64_t offset) noexcept
{
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // The system call itself: a sanitizer's pwrite would check the
        // memory being dumped against its own shadow, and fault on a redzone.
        const auto done = static_cast<ssize_t>(
            syscall(SYS_pwrite64, fd, bytes, size, static_cast<off_t>(offset)));
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return; // unreadable memory (EFAULT) stays a hole: zeros
        }
        bytes += done;
        size -= static_cast<std::size_t>(done);
        offset += static_cast<std::uint64_t>(done);
    }
}

/// The file-backed mappings, as NT_FILE lists them for gdb.
void file_note(Notes& notes, std::size_t count) noexcept
{
    // count, page size, then (start, end, offset in pages) per mapping,
    // then the paths: built in place behind the other notes' room.
    static char note[notes_size / 2];
    std::uint64_t files = 0;
    for (std::size_t i = 0; i < count; ++i) {
        files += scratch.mappings[i].path[0] == '/' ? 1 : 0;
    }
    std::size_t at = 16 + files * 24;
    if (at > sizeof note) {
        return;
    }
    const std::uint64_t head[2] = {files, page};
    std::memcpy(note, head, sizeof head);
    std::size_t entry = 16;
    std::uint64_t listed = 0;
    for (std::size_t i = 0; i < count && listed < files; ++i) {
        const Mapping& m = scratch.mappings[i];
        if (m.path[0] != '/') {
            continue;
        }
        const std::size_t length = std::strlen(m.path) + 1;
        if (at + length > sizeof note) {
            break;
        }
        const std::uint64_t triple[3] = {m.start, m.end, m.offset / page};
        std::memcpy(note + entry, triple, sizeof triple);
        entry += sizeof triple;
        std::memcpy(note + at, m.path, length);
        at += length;
        ++listed;
    }
    if (listed != files) { // the paths did not all fit: list those that did
        std::memmove(note + 16 + listed * 24, note + 16 + files * 24, at - (16 + files * 24));
        at -= (files - listed) * 24;
        const std::uint64_t fitted[1] = {listed};
        std::memcpy(note, fitted, sizeof fitted);
    }
    notes.add(NT_FILE, note, at);
}

/// The notes: the crashed thread's status and registers, the process's,
/// the signal, the auxiliary vector, and the files mapped.
void add_notes(Notes& notes, const siginfo_t& info, const void* context, std::size_t count) noexcept
{
    elf_prstatus status{};
    status.pr_info.si_signo = info.si_signo;
    status.pr_info.si_code = info.si_code;
    status.pr_info.si_errno = info.si_errno;
    status.pr_cursig = static_cast<short>(info.si_signo);
    status.pr_pid = static_cast<pid_t>(syscall(SYS_gettid));
    status.pr_ppid = getppid();
    status.pr_pgrp = getpgrp();
    status.pr_sid = getsid(0);
    general_registers(context, status.pr_reg);
    Float_Registers float_state{};
    status.pr_fpvalid = float_registers(context, float_state) ? 1 : 0;
    notes.add(NT_PRSTATUS, &status, sizeof status);
    elf_prpsinfo process{};
    process.pr_pid = static_cast<int>(syscall(SYS_getpid));
    process.pr_ppid = status.pr_ppid;
    process.pr_pgrp = status.pr_pgrp;
    process.pr_sid = status.pr_sid;
    process.pr_sname = 'R';
    std::memcpy(process.pr_fname, "handler-inspect", 15);
    std::memcpy(process.pr_psargs, "handler-inspect (loader)", 24);
    notes.add(NT_PRPSINFO, &process, sizeof process);
    notes.add(NT_SIGINFO, &info, sizeof info);
    const std::size_t auxv = read_file("/proc/self/auxv", scratch.auxv, sizeof scratch.auxv);
    if (auxv > 0) {
        notes.add(NT_AUXV, scratch.auxv, auxv);
    }
    if (status.pr_fpvalid != 0) {
        notes.add(NT_PRFPREG, &float_state, sizeof float_state);
    }
    file_note(notes, count);
}

/// What each mapping gives, within `room` bytes: the crashed thread's stack
/// (the mapping that holds `sp`) first, then the rest in address order.
void choose_contents(std::size_t count, std::uint64_t room, std::uint64_t sp) noexcept
{
    std::size_t stack = count;
    for (std::size_t i = 0; i < count; ++i) {
        Mapping& m = scratch.mappings[i];
        m.dump_start = m.dump_end = m.start;
        if (wanted(m) && m.end - m.start <= max_searched) {
            trim_to_resident(m);
        }
        if (sp >= m.start && sp < m.end) {
            stack = i;
        }
    }
    if (stack < count) {
        // Of the stack, what lies above the stack pointer matters.
        Mapping& m = scratch.mappings[stack];
        m.dump_start = std::min(std::max(m.dump_start, sp / page * page), m.dump_end);
    }
    for (const bool stack_pass : {true, false}) {
        for (std::size_t i = 0; i < count; ++i) {
            Mapping& m = scratch.mappings[i];
            if (stack_pass != (i == stack)) {
                continue;
            }
            std::uint64_t size = m.dump_end - m.dump_start;
            if (size > room) {
                m.dump_end = m.dump_start; // declared, without contents
                size = 0;
            }
            room -= size;
        }
    }
}

/// The ELF header and the program headers (in scratch.headers).
Elf64_Ehdr lay_out(std::size_t count, std::size_t header_size, std::size_t notes_bytes,
                   std::uint64_t data_start) noexcept
{
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_CORE;
    header.e_machine = machine;
    header.e_version = EV_CURRENT;
    header.e_phoff = sizeof(Elf64_Ehdr);
    header.e_ehsize = sizeof(Elf64_Ehdr);
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = static_cast<Elf64_Half>(count + 1);
    Elf64_Phdr& note_header = scratch.headers[0];
    note_header = {};
    note_header.p_type = PT_NOTE;
    note_header.p_offset = header_size;
    note_header.p_filesz = notes_bytes;
    std::uint64_t offset = data_start;
    for (std::size_t i = 0; i < count; ++i) {
        const Mapping& m = scratch.mappings[i];
        Elf64_Phdr& load = scratch.headers[i + 1];
        load = {};
        load.p_type = PT_LOAD;
        load.p_flags = (m.read ? PF_R : 0U) | (m.write ? PF_W : 0U) | (m.execute ? PF_X : 0U);
        load.p_align = page;
        const std::uint64_t size = m.dump_end - m.dump_start;
        // A mapping the core holds nothing of is declared whole, for gdb to
        // read from its file where it has one; of the others, the part held.
        load.p_vaddr = size > 0 ? m.dump_start : m.start;
        load.p_memsz = size > 0 ? size : m.end - m.start;
        load.p_filesz = size;
        load.p_offset = offset;
        offset += size;
    }
    return header;
}

/// The contents of each piece, page by page, so that pages never touched
/// stay holes.
void dump_contents(int sink, std::size_t count) noexcept
{
    for (std::size_t i = 0; i < count; ++i) {
        const Elf64_Phdr& load = scratch.headers[i + 1];
        for (std::uint64_t at = 0; at < load.p_filesz; at += page) {
            const std::uint64_t address = load.p_vaddr + at;
            const std::uint64_t chunk = std::min<std::uint64_t>(page, load.p_filesz - at);
            unsigned char resident = 1;
            mincore(reinterpret_cast<void*>(address & ~(page - 1)), 1, &resident);
            if ((resident & 1) != 0) {
                write_at(sink, reinterpret_cast<const void*>(address), chunk, load.p_offset + at);
            }
        }
    }
}

} // namespace

void write(int sink, std::size_t limit, const siginfo_t& info, const void* context) noexcept
{
    std::size_t maps = read_file("/proc/self/smaps", scratch.maps, sizeof scratch.maps);
    if (maps == 0) {
        maps = read_file("/proc/self/maps", scratch.maps, sizeof scratch.maps);
    }
    const std::size_t count = parse_maps(maps);
    if (count == 0) {
        return; // without the mappings there is nothing gdb could use
    }
    Notes notes;
    add_notes(notes, info, context, count);
    const std::size_t header_size = sizeof(Elf64_Ehdr) + (count + 1) * sizeof(Elf64_Phdr);
    const std::uint64_t data_start = (header_size + notes.size() + page - 1) / page * page;
    const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    const auto sp = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
#else
    const std::uint64_t sp = uc->uc_mcontext.sp;
#endif
    choose_contents(count, limit > data_start ? limit - data_start : 0, sp);
    const Elf64_Ehdr header = lay_out(count, header_size, notes.size(), data_start);
    write_at(sink, &header, sizeof header, 0);
    write_at(sink, scratch.headers, (count + 1) * sizeof(Elf64_Phdr), sizeof header);
    write_at(sink, scratch.notes, notes.size(), header_size);
    dump_contents(sink, count);
}

// NOLINTEND(cppcoreguidelines-pro-bounds-constant-array-index,performance-no-int-to-ptr)

int make_sink(std::size_t limit) noexcept
{
#ifdef SYS_memfd_create
    const int fd = static_cast<int>(
        syscall(SYS_memfd_create, "handler-inspect-core", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (fd < 0) {
        return -1;
    }
    if (ftruncate(fd, static_cast<off_t>(limit)) != 0 ||
        fcntl(fd, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
#else
    (void)limit;
    errno = ENOSYS;
    return -1;
#endif
}

namespace {

/// Where the core in `sink` ends, within `limit`: 0 when the child wrote
/// none; throws std::runtime_error when what it wrote is no core of ours.
std::uint64_t end_of_core(int sink, std::size_t limit)
{
    Elf64_Ehdr header{};
    if (pread(sink, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
        return 0;
    }
    if (header.e_type != ET_CORE || header.e_machine != machine ||
        header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phoff != sizeof header ||
        header.e_phnum == 0 || header.e_phnum > max_mappings + 1) {
        throw std::runtime_error("the core is malformed");
    }
    std::vector<Elf64_Phdr> headers(header.e_phnum);
    const std::size_t table = headers.size() * sizeof(Elf64_Phdr);
    if (pread(sink, headers.data(), table, sizeof header) != static_cast<ssize_t>(table)) {
        throw std::runtime_error("the core is malformed");
    }
    std::uint64_t end = sizeof header + table;
    for (const auto& piece : headers) {
        if (piece.p_offset > limit || piece.p_filesz > limit - piece.p_offset) {
            throw std::runtime_error("the core is malformed");
        }
        end = std::max<std::uint64_t>(end, piece.p_offset + piece.p_filesz);
    }
    return end;
}

/// Copies [from, to) of `sink` to `out` at the same offsets.
void copy_range(int sink, int out, off_t from, off_t to, std::vector<char>& buffer)
{
    while (from < to) {
        const auto want =
            static_cast<std::size_t>(std::min<off_t>(to - from, static_cast<off_t>(buffer.size())));
        const ssize_t got = pread(sink, buffer.data(), want, from);
        if (got <= 0) {
            throw std::runtime_error("cannot read the core");
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t written = pwrite(out, buffer.data() + done,
                                           static_cast<std::size_t>(got - done), from + done);
            if (written <= 0) {
                throw std::runtime_error(std::strerror(errno));
            }
            done += written;
        }
        from += got;
    }
}

/// Copies the first `end` bytes of `sink` to `out`, skipping its holes.
void copy_core(int sink, int out, std::uint64_t end)
{
    std::vector<char> buffer(std::size_t{64} << 10);
    const auto last = static_cast<off_t>(end);
    for (off_t at = 0; at < last;) {
        off_t data = lseek(sink, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO) {
            break; // nothing but a hole to the end
        }
        data = data < 0 ? at : data; // no SEEK_DATA: copy it all
        if (data >= last) {
            break;
        }
        off_t hole = lseek(sink, data, SEEK_HOLE);
        hole = hole < 0 || hole > last ? last : hole;
        copy_range(sink, out, data, hole, buffer);
        at = hole;
    }
    if (ftruncate(out, last) != 0) {
        throw std::runtime_error(std::strerror(errno));
    }
}

} // namespace

std::string keep(int sink, std::size_t limit, const std::string& path)
{
    std::uint64_t end = 0;
    try {
        end = end_of_core(sink, limit);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    if (end == 0) {
        return "no core";
    }
    // Written beside the target and renamed over it, so that a core of an
    // earlier run is replaced whole and a link planted there is not followed.
    const std::string part = path + ".part" + std::to_string(getpid());
    const int out = open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        return "cannot create " + part + ": " + std::strerror(errno);
    }
    std::string error;
    try {
        copy_core(sink, out, end);
    } catch (const std::runtime_error& failure) {
        error = "cannot write " + path + ": " + failure.what();
    }
    if (close(out) != 0 && error.empty()) {
        error = "cannot write " + path + ": " + std::strerror(errno);
    }
    if (error.empty() && rename(part.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
    }
    if (!error.empty()) {
        unlink(part.c_str());
    }
    return error;
}

} // namespace handler_inspect::core_file
