#include "sandbox_containment.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "frame.h"
#include "text.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace handler_inspect::containment_detail {

namespace {

constexpr std::size_t work_stack_size = std::size_t{512} << 20;
/// The guard's exit status when it could not contain the child (it says why
/// in a failure frame first).
constexpr int setup_failed = 125;
constexpr const char* forcing_variable = "HANDLER_INSPECT_CONTAINMENT";

// ---- descriptors ----------------------------------------------------------

/// Closes every descriptor from `first` up.
void close_from(int first) noexcept
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) {
        return;
    }
#endif
    std::vector<int> open;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(dir)) {
            const int fd = std::atoi(entry->d_name);
            if (fd >= first && fd != dirfd(dir)) {
                open.push_back(fd);
            }
        }
        closedir(dir);
    } else {
        for (long fd = first, last = sysconf(_SC_OPEN_MAX); fd < last; ++fd) {
            open.push_back(static_cast<int>(fd));
        }
    }
    for (const int fd : open) {
        close(fd);
    }
}

/// Moves the descriptors to 3, 4, ... in the order given and closes every
/// other descriptor from 3 up. Each must be 3 or above.
void keep_only(std::initializer_list<int*> fds) noexcept
{
    int top = 2;
    for (const int* fd : fds) {
        top = std::max(top, *fd);
    }
    std::vector<int> copies;
    for (const int* fd : fds) {
        copies.push_back(fcntl(*fd, F_DUPFD, top + 1));
    }
    int next = 3;
    auto copy = copies.begin();
    for (int* fd : fds) {
        dup2(*copy++, next);
        *fd = next++;
    }
    close_from(next);
}

/// Points descriptors 0 to 2 at /dev/null, or stdin alone when `stdin_only`.
void null_stdio(bool stdin_only) noexcept
{
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) {
        return;
    }
    for (int fd = 0; fd <= (stdin_only ? 0 : 2); ++fd) {
        dup2(null, fd);
    }
    if (null > 2) {
        close(null);
    }
}

void write_all(int fd, const std::string& data) noexcept
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t written = write(fd, data.data() + done, data.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        done += static_cast<std::size_t>(written);
    }
}

/// Says on the report pipe why the child could not be contained, and ends.
[[noreturn]] void setup_failure(int report, const std::string& what)
{
    const int error = errno;
    write_all(report, frame::encode(frame::Type::failure, what + ": " + std::strerror(error) +
                                                              " (" + errno_name(error) + ")"));
    _exit(setup_failed);
}

// ---- processes ------------------------------------------------------------

/// What /proc/PID/stat tells of a process: its state, parent and group.
struct Process_Stat {
    char state = 0;
    pid_t parent = 0;
    pid_t group = 0;
};

/// The stat of `pid`, or a state of 0 where it cannot be read.
Process_Stat stat_of(pid_t pid)
{
    Process_Stat found;
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) {
        return found;
    }
    std::string stat(1024, '\0');
    stat.resize(std::fread(stat.data(), 1, stat.size() - 1, file));
    std::fclose(file);
    // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses.
    const std::size_t end_of_name = stat.rfind(')');
    int parent = 0;
    int group = 0;
    if (end_of_name == std::string::npos || std::sscanf(stat.c_str() + end_of_name + 1, " %c %d %d",
                                                        &found.state, &parent, &group) != 3) {
        return {};
    }
    found.parent = parent;
    found.group = group;
    return found;
}

/// The parent of `pid` as /proc tells it, or 0.
pid_t parent_of(pid_t pid)
{
    return stat_of(pid).parent;
}

/// The pids of /proc, each with its stat, for as long as `visit` returns
/// false; whether it returned true for one.
template <class Visit>
bool any_process(Visit visit)
{
    bool found = false;
    if (DIR* dir = opendir("/proc")) {
        while (!found) {
            const dirent* entry = readdir(dir);
            if (entry == nullptr) {
                break;
            }
            const pid_t pid = std::atoi(entry->d_name);
            found = pid > 0 && visit(pid, stat_of(pid));
        }
        closedir(dir);
    }
    return found;
}

/// SIGKILL to every child of this process that /proc shows.
void kill_children() noexcept
{
    const pid_t self = getpid();
    std::vector<pid_t> children;
    any_process([&](pid_t pid, const Process_Stat& stat) {
        if (stat.parent == self) {
            children.push_back(pid);
        }
        return false;
    });
    for (const pid_t child : children) {
        kill(child, SIGKILL);
    }
}

/// Kills the process group `group` until none of it is left but zombies,
/// for two seconds at most. Where the guard could not be their subreaper
/// (qemu-user refuses it), the group's strays are not its children, and it
/// cannot reap them: this keeps their end from trailing the tool's.
void await_group_end(pid_t group) noexcept
{
    for (int round = 0; round < 200; ++round) {
        const bool alive = any_process([group](pid_t /*pid*/, const Process_Stat& stat) {
            return stat.group == group && stat.state != 'Z' && stat.state != 'X';
        });
        if (!alive) {
            return;
        }
        kill(-group, SIGKILL);
        usleep(10000);
    }
}

/// The pids a library must not signal, stop or trace in the fallback: the
/// tool and its ancestors.
std::vector<pid_t> tool_and_ancestors()
{
    std::vector<pid_t> pids;
    for (pid_t pid = getpid(); pid > 1 && pids.size() < 32; pid = parent_of(pid)) {
        pids.push_back(pid);
    }
    return pids;
}

// ---- the seccomp filter of the fallback ------------------------------------

#if defined(__x86_64__)
constexpr std::uint32_t audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t audit_arch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this target"
#endif

constexpr std::uint32_t allow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t deny = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
constexpr std::uint32_t arg0 = offsetof(seccomp_data, args); // the low word, little-endian

/// A test of the first argument: jump to allow or deny when it holds.
struct Test {
    std::uint16_t op; // BPF_JEQ or BPF_JSET
    std::uint32_t value;
    bool allows;
};

class Filter {
public:
    void statement(std::uint16_t code, std::uint32_t k) { program_.push_back(BPF_STMT(code, k)); }
    void jump(std::uint16_t code, std::uint32_t k, std::size_t when_true, std::size_t when_false)
    {
        program_.push_back(BPF_JUMP(code, k, static_cast<std::uint8_t>(when_true),
                                    static_cast<std::uint8_t>(when_false)));
    }
    /// For the system call `number`: the tests on its first argument in
    /// order, then allow.
    void on_first_argument(long number, const std::vector<Test>& tests)
    {
        const std::size_t block = tests.size() + 3; // load, tests, allow, deny
        jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, block);
        statement(BPF_LD | BPF_W | BPF_ABS, arg0);
        for (std::size_t i = 0; i < tests.size(); ++i) {
            const std::size_t to_allow = tests.size() - i - 1;
            jump(BPF_JMP | tests[i].op | BPF_K, tests[i].value,
                 tests[i].allows ? to_allow : to_allow + 1, 0);
        }
        statement(BPF_RET | BPF_K, allow);
        statement(BPF_RET | BPF_K, deny);
    }
    void refuse(long number)
    {
        jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 1);
        statement(BPF_RET | BPF_K, deny);
    }
    /// Installs the filter on this thread and every child it starts.
    int install()
    {
        statement(BPF_RET | BPF_K, allow);
        const sock_fprog program{static_cast<unsigned short>(program_.size()), program_.data()};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            return errno;
        }
        return 0;
    }

private:
    std::vector<sock_filter> program_;
};

std::uint32_t word(pid_t pid)
{
    return static_cast<std::uint32_t>(pid);
}

/// The fallback's filter for the loader `loader` and all it starts: no
/// signal to any process but the loader itself and its own group (not to the
/// guard, the tool, its ancestors, nor another library's loader, which a
/// namespace would have hidden), no stop or trace of another process, no way
/// out of that group, and no reading or writing of other processes' memory
/// or descriptors. A refused call fails with EPERM.
int install_filter(pid_t loader, pid_t guard, const std::vector<pid_t>& ancestors)
{
    constexpr std::uint32_t any = 0xFFFFFFFFU; // a JSET on it: any number but 0
    const std::vector<Test> kill_tests = {
        {BPF_JEQ, 0, true},             // the loader's own group
        {BPF_JEQ, word(-loader), true}, // the same, by its number
        {BPF_JEQ, word(loader), true},  // the loader itself
        {BPF_JSET, any, false},         // any other process or group, or every process
    };
    const std::vector<Test> thread_tests = {
        {BPF_JEQ, word(loader), true}, // a thread of the loader
        {BPF_JSET, any, false},
    };
    std::vector<Test> pid_tests = {{BPF_JEQ, word(guard), false}};
    for (const pid_t pid : ancestors) {
        pid_tests.push_back({BPF_JEQ, word(pid), false});
    }
    Filter filter;
    filter.statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
    filter.jump(BPF_JMP | BPF_JEQ | BPF_K, audit_arch, 1, 0);
    filter.statement(BPF_RET | BPF_K, deny); // another architecture's calls
    filter.statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
#if defined(__x86_64__)
    filter.jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000U, 0, 1); // the x32 calls
    filter.statement(BPF_RET | BPF_K, deny);
#endif
    filter.on_first_argument(SYS_kill, kill_tests);
    filter.on_first_argument(SYS_rt_sigqueueinfo, kill_tests);
    filter.on_first_argument(SYS_tgkill, thread_tests);
    filter.on_first_argument(SYS_rt_tgsigqueueinfo, thread_tests);
    filter.on_first_argument(SYS_ptrace,
                             {{BPF_JEQ, PTRACE_ATTACH, false}, {BPF_JEQ, PTRACE_SEIZE, false}});
#ifdef SYS_pidfd_open
    filter.on_first_argument(SYS_pidfd_open, pid_tests);
#endif
    filter.refuse(SYS_tkill);
    filter.refuse(SYS_process_vm_readv);
    filter.refuse(SYS_process_vm_writev);
#ifdef SYS_pidfd_send_signal
    filter.refuse(SYS_pidfd_send_signal);
#endif
#ifdef SYS_pidfd_getfd
    filter.refuse(SYS_pidfd_getfd);
#endif
    filter.refuse(SYS_setsid);
    filter.refuse(SYS_setpgid);
    return filter.install();
}

/// Takes CAP_SYS_PTRACE away from this process and all it starts, so that
/// even as root it cannot trace or read the non-dumpable tool and guard.
void drop_ptrace_capability() noexcept
{
    prctl(PR_CAPBSET_DROP, CAP_SYS_PTRACE, 0, 0, 0);
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &header, data) != 0) {
        return;
    }
    const auto bit = static_cast<std::uint32_t>(CAP_TO_MASK(CAP_SYS_PTRACE));
    auto& set = data[CAP_TO_INDEX(CAP_SYS_PTRACE)];
    set.effective &= ~bit;
    set.permitted &= ~bit;
    set.inheritable &= ~bit;
    syscall(SYS_capset, &header, data);
}

// ---- signals --------------------------------------------------------------

/// The signals whose disposition the tool or the guard changes.
constexpr int changed_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ, SIGCHLD};

void set_dispositions(void (*handler)(int)) noexcept
{
    for (const int number : changed_signals) {
        if (number != SIGCHLD) {
            signal(number, handler);
        }
    }
}

/// The loader's signals as a fresh process has them.
void default_signals() noexcept
{
    for (const int number : changed_signals) {
        signal(number, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

/// Ends this process as `status` says the loader ended: with its exit
/// status, or by its signal.
[[noreturn]] void end_as(int status)
{
    if (WIFEXITED(status)) {
        _exit(WEXITSTATUS(status));
    }
    const int number = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    signal(number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    kill(getpid(), number);
    _exit(128 + number); // a signal that does not end a process
}

// ---- the loader -----------------------------------------------------------

/// Runs `work` on a thread with a large stack, so that a deeply nested
/// record that the library's own code copies or destroys recursively does
/// not overflow it; gives the loader's exit status.
int run_work(const Work& work, int report)
{
    struct Task { // NOLINT(cppcoreguidelines-pro-type-member-init): an aggregate
        const Work& work;
        Channel channel;
        int status;
    } task{work, Channel(report), 0};
    const auto run = [](void* argument) -> void* {
        auto& t = *static_cast<Task*>(argument);
        try {
            t.work(t.channel);
        } catch (...) {
            t.status = 3; // no report: the parent says how the child ended
        }
        return nullptr;
    };
    pthread_attr_t attributes;
    pthread_t thread{};
    if (pthread_attr_init(&attributes) == 0 &&
        pthread_attr_setstacksize(&attributes, work_stack_size) == 0 &&
        pthread_create(&thread, &attributes, run, &task) == 0) {
        pthread_join(thread, nullptr);
    } else {
        run(&task);
    }
    return task.status;
}

/// The process that loads the library: a group of its own, the default
/// signals, no descriptor but its pipes, and in the fallback the filter.
[[noreturn]] void loader(const Work& work, Guard_Fds fds, bool filtered,
                         const std::vector<pid_t>& ancestors)
{
    setpgid(0, 0);
    default_signals();
    keep_only({&fds.report, &fds.output});
    fcntl(fds.report, F_SETFD, FD_CLOEXEC); // a program the library runs has no report to forge
    dup2(fds.output, STDOUT_FILENO);
    dup2(fds.output, STDERR_FILENO);
    close(fds.output);
    null_stdio(true);
    drop_ptrace_capability();
    if (filtered) {
#if defined(__SANITIZE_ADDRESS__)
        // LeakSanitizer's check at exit traces the process's threads, which
        // the filter refuses: a library that calls exit() would end the
        // loader with LeakSanitizer's failure instead of its own status.
        // Checking now, before the filter, also switches that check off.
        __lsan_do_leak_check();
#endif
        errno = install_filter(getpid(), getppid(), ancestors);
        if (errno != 0) {
            setup_failure(fds.report, "cannot install the seccomp filter");
        }
    }
    const int status = run_work(work, fds.report);
    // What the library printed through stdio, before the process goes.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

// ---- the namespace path ---------------------------------------------------

/// The namespaces a child gets, with or without a user namespace.
int namespace_flags(bool user_namespace)
{
    return CLONE_NEWPID | CLONE_NEWNS | (user_namespace ? CLONE_NEWUSER : 0);
}

bool write_file(const char* path, const std::string& text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

/// After unshare: maps the tool's own user and group into the new user
/// namespace, so that the library runs as the same user.
bool map_ids(uid_t uid, gid_t gid)
{
    return write_file("/proc/self/setgroups", "deny") &&
           write_file("/proc/self/uid_map",
                      std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
           write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

/// Enters new namespaces; 0 or the error number.
int enter_namespaces(bool user_namespace, uid_t uid, gid_t gid)
{
    if (unshare(namespace_flags(user_namespace)) != 0) {
        return errno;
    }
    if (user_namespace && !map_ids(uid, gid)) {
        return errno != 0 ? errno : EPERM;
    }
    return 0;
}

/// In the namespace's first process: a /proc of the namespace's own, so that
/// nothing outside it can be seen; 0 or the error number.
int private_proc()
{
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        return errno;
    }
    return 0;
}

/// The namespace's init: forks the loader (a process that is not init still
/// dies of its own abort()), reaps whatever is orphaned to it, and once the
/// loader has ended passes on its status and exits, which ends everything
/// left in the namespace.
[[noreturn]] void reaper(const Work& work, Guard_Fds fds, int status_out)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (private_proc() != 0) {
        setup_failure(fds.report, "cannot mount a private /proc");
    }
    const pid_t child = fork();
    if (child < 0) {
        setup_failure(fds.report, "cannot fork the loader");
    }
    if (child == 0) {
        close(status_out);
        loader(work, fds, false, {});
    }
    close(fds.report);
    close(fds.output);
    int status = 0;
    for (;;) {
        const pid_t ended = waitpid(-1, &status, 0);
        if (ended == child) {
            break;
        }
        if (ended < 0 && errno != EINTR) {
            status = W_EXITCODE(setup_failed, 0);
            break;
        }
    }
    write_all(status_out, std::string(reinterpret_cast<const char*>(&status), sizeof status));
    _exit(0);
}

// ---- the decision ---------------------------------------------------------

/// Runs `probe` in a throw-away child; its exit status, or EINVAL when it
/// was ended by a signal.
template <class Probe>
int in_child(Probe probe)
{
    const pid_t child = fork();
    if (child < 0) {
        return errno;
    }
    if (child == 0) {
        _exit(probe());
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : EINVAL;
}

/// Whether namespaces, and which, are allowed: 0 or the error number.
int try_namespaces(bool user_namespace)
{
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    return in_child([&] {
        const int error = enter_namespaces(user_namespace, uid, gid);
        if (error != 0) {
            return error;
        }
        return in_child(private_proc);
    });
}

int try_seccomp()
{
    return in_child([] {
        Filter filter;
        return filter.install();
    });
}

struct Decision {
    Mode mode;
    bool user_namespace = false;
    bool seccomp = false;
    std::vector<pid_t> ancestors;
    uid_t uid = 0;
    gid_t gid = 0;
};

Decision decide()
{
    Decision made;
    // A tool started with a standard descriptor closed would hand it to a
    // pipe, and a child would inherit what it must not.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0) {
            null_stdio(false);
            break;
        }
    }
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); // no tracing and no /proc/PID/mem of the tool
    signal(SIGCHLD, SIG_DFL);           // an inherited SIG_IGN would reap the children
    made.uid = getuid();
    made.gid = getgid();
    made.ancestors = tool_and_ancestors();
    Mode& found = made.mode;
#ifdef SYS_pidfd_open
    const long pidfd = syscall(SYS_pidfd_open, getpid(), 0);
    found.pidfd = pidfd >= 0;
    if (pidfd >= 0) {
        close(static_cast<int>(pidfd));
    }
#endif
    std::string reason;
    const char* forced = std::getenv(forcing_variable);
    if (forced != nullptr && std::strcmp(forced, "fallback") == 0) {
        reason = std::string("forced by ") + forcing_variable;
    } else {
        int error = EPERM;
        for (const bool user_namespace : {geteuid() != 0, true}) {
            error = try_namespaces(user_namespace);
            if (error == 0) {
                found.namespaces = true;
                made.user_namespace = user_namespace;
                found.description = std::string("a PID namespace of its own") +
                                    (user_namespace ? " in a user namespace" : "") +
                                    ", with a private /proc";
                return made;
            }
        }
        reason = "namespaces refused: " + errno_name(error);
    }
    const int subreaper =
        in_child([] { return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0 ? 0 : errno; });
    const int error = try_seccomp();
    made.seccomp = error == 0;
    found.description =
        "fallback (" + reason + "): " +
        (subreaper == 0 ? std::string("a subreaper")
                        : "no subreaper (" + errno_name(subreaper) + ")") +
        ", a session of its own and " +
        (error == 0 ? "a seccomp filter" : "no seccomp filter (" + errno_name(error) + ")");
    return made;
}

const Decision& decision()
{
    static const Decision decided = decide();
    return decided;
}

/// Ends every process in the loader's group and every child of the guard's,
/// and reaps them all. Without the filter a stray may have left the group;
/// as the guard is their subreaper, they are its children. Without a
/// subreaper, the group's strays are not, and are awaited in /proc.
void end_all(pid_t loader, int child_signals, bool subreaper)
{
    for (;;) {
        kill(-loader, SIGKILL);
        int status = 0;
        pid_t ended = 0;
        while ((ended = waitpid(-1, &status, WNOHANG)) > 0) {
        }
        if (ended < 0) { // no child is left
            if (!subreaper) {
                await_group_end(loader);
            }
            return;
        }
        kill_children();
        pollfd wake{child_signals, POLLIN, 0};
        if (poll(&wake, 1, 100) > 0) {
            signalfd_siginfo info{};
            while (read(child_signals, &info, sizeof info) > 0) {
            }
        }
    }
}

} // namespace

const Mode& mode()
{
    return decision().mode;
}

[[noreturn]] void guard(const Work& work, Guard_Fds fds)
{
    const Decision& decided = decision();
    keep_only({&fds.control, &fds.report, &fds.output});
    null_stdio(false);
    setsid();
    set_dispositions(SIG_IGN); // the tool ends its children when it is told to end
    sigset_t child_ended;
    sigemptyset(&child_ended);
    sigaddset(&child_ended, SIGCHLD);
    sigprocmask(SIG_SETMASK, &child_ended, nullptr);
    const int child_signals = signalfd(-1, &child_ended, SFD_CLOEXEC | SFD_NONBLOCK);

    int status_pipe[2] = {-1, -1};
    pid_t child = -1;
    bool subreaper = false;
    if (decided.mode.namespaces) {
        errno = enter_namespaces(decided.user_namespace, decided.uid, decided.gid);
        if (errno != 0) {
            setup_failure(fds.report, "cannot enter new namespaces");
        }
        if (pipe2(status_pipe, O_CLOEXEC) != 0) {
            setup_failure(fds.report, "cannot make a pipe");
        }
        child = fork();
        if (child == 0) {
            close(status_pipe[0]);
            close(child_signals);
            reaper(work, fds, status_pipe[1]);
        }
        close(status_pipe[1]);
    } else {
        subreaper = prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
        child = fork();
        if (child == 0) {
            close(child_signals);
            loader(work, fds, decided.seccomp, decided.ancestors);
        }
    }
    if (child < 0) {
        setup_failure(fds.report, "cannot fork");
    }
    close(fds.report);
    close(fds.output);

    int status = W_EXITCODE(0, SIGKILL);
    bool ended = false;
    bool ending = false;
    while (!ended) {
        pollfd wake[2] = {{child_signals, POLLIN, 0}, {fds.control, POLLIN, 0}};
        if (poll(wake, ending ? 1 : 2, -1) < 0 && errno != EINTR) {
            break;
        }
        signalfd_siginfo info{};
        while (read(child_signals, &info, sizeof info) > 0) {
        }
        int child_status = 0;
        pid_t reaped = 0;
        while (!ended && (reaped = waitpid(-1, &child_status, WNOHANG)) > 0) {
            if (reaped == child) {
                ended = true;
                status = child_status;
            }
        }
        if (!ended && !ending && wake[1].revents != 0) {
            // The tool is done with this child: end it and all it started.
            ending = true;
            if (!decided.mode.namespaces) {
                kill(-child, SIGKILL);
            }
            kill(child, SIGKILL);
        }
    }
    if (decided.mode.namespaces) {
        int loader_status = 0;
        if (!ending && read(status_pipe[0], &loader_status, sizeof loader_status) ==
                           static_cast<ssize_t>(sizeof loader_status)) {
            status = loader_status;
        }
    } else {
        end_all(child, child_signals, subreaper);
    }
    end_as(status);
}

} // namespace handler_inspect::containment_detail
