// The fallback, where namespaces are refused: the guard is a subreaper in a
// session of its own, and the loader installs a seccomp filter that its
// descendants inherit. When the loader ends, the guard kills the loader's
// process group and every child left to it, and reaps them all.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "containment/paths.h"
#include "containment/process.h"
#include "containment/seccomp_filter.h"
#include "crash_recorder.h"
#include "text.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace handler_inspect::contain {

namespace {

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

std::uint32_t word(pid_t pid)
{
    return static_cast<std::uint32_t>(pid);
}

/// The filter of the loader `loader` and all it starts: no signal to any
/// process but the loader itself and, with `group`, its own group (not to
/// the guard, the tool, its ancestors, nor another library's loader, which a
/// namespace would have hidden), by a call or by a descriptor's owner; no
/// tracing at all; no limits, priority or scheduling of another process; no
/// way out of that group; no input pushed into a terminal; and no reading or
/// writing of other processes' memory or descriptors; no socket (unless the
/// network is allowed), keyring, System V or POSIX queue, shared memory or
/// performance event. A refused call fails with EPERM.
std::vector<seccomp::Rule> loader_rules(pid_t loader, pid_t guard,
                                        const std::vector<pid_t>& ancestors, bool group = true)
{
    using seccomp::Action;
    std::vector<seccomp::Argument_Test> signal_targets = {
        {0, word(loader), Action::allow}, // the loader itself
    };
    if (group) {
        signal_targets.push_back({0, 0, Action::allow});             // its own group
        signal_targets.push_back({0, word(-loader), Action::allow}); // the same, by its number
    }
    const std::vector<seccomp::Argument_Test> thread_targets = {
        {0, word(loader), Action::allow}, // a thread of the loader
        {0, 0, Action::allow},            // no process: the kernel's own EINVAL
    };
    // A call whose first argument names the process it changes.
    const std::vector<seccomp::Argument_Test> itself = {
        {0, 0, Action::allow},            // the caller
        {0, word(loader), Action::allow}, // the loader, by its number
    };
    // setpriority() and ioprio_set() on a group's or a user's every process,
    // which is not the caller's alone, are refused.
    const std::vector<seccomp::Argument_Test> priority_of_itself = {
        {0, PRIO_PGRP, Action::deny},
        {0, PRIO_USER, Action::deny},
        {1, 0, Action::allow},            // the caller
        {1, word(loader), Action::allow}, // the loader, by its number
    };
    constexpr std::uint32_t io_of_group = 2; // IOPRIO_WHO_PGRP
    constexpr std::uint32_t io_of_user = 3;  // IOPRIO_WHO_USER
    const std::vector<seccomp::Argument_Test> io_priority_of_itself = {
        {0, io_of_group, Action::deny},
        {0, io_of_user, Action::deny},
        {1, 0, Action::allow},
        {1, word(loader), Action::allow},
    };
    // An owner of a descriptor is sent SIGIO, or any signal F_SETSIG names,
    // whatever the filter on kill() allows.
    const std::vector<seccomp::Argument_Test> owners = {
        {1, F_SETOWN, Action::deny},
        {1, F_SETOWN_EX, Action::deny},
        {1, F_SETSIG, Action::deny},
    };
    const std::vector<seccomp::Argument_Test> owners_and_terminals = {
        {1, FIOSETOWN, Action::deny}, {1, SIOCSPGRP, Action::deny},
        {1, TIOCSPGRP, Action::deny}, {1, TIOCSTI, Action::deny}, // input pushed into a terminal
        {1, TIOCSCTTY, Action::deny},                             // a terminal taken as its own
    };
    std::vector<seccomp::Argument_Test> tool_pids = {{0, word(guard), Action::deny}};
    for (const pid_t pid : ancestors) {
        tool_pids.push_back({0, word(pid), Action::deny});
    }
    return {
        {SYS_kill, signal_targets, Action::deny},
        {SYS_rt_sigqueueinfo, signal_targets, Action::deny},
        {SYS_tgkill, thread_targets, Action::deny},
        {SYS_rt_tgsigqueueinfo, thread_targets, Action::deny},
        {SYS_fcntl, owners, Action::allow},
        {SYS_ioctl, owners_and_terminals, Action::allow},
        {SYS_ptrace, {}, Action::deny}, // PTRACE_TRACEME too: the guard is no tracer
        {SYS_prlimit64, itself, Action::deny},
        {SYS_sched_setparam, itself, Action::deny},
        {SYS_sched_setscheduler, itself, Action::deny},
        {SYS_sched_setaffinity, itself, Action::deny},
#ifdef SYS_sched_setattr
        {SYS_sched_setattr, itself, Action::deny},
#endif
        {SYS_migrate_pages, itself, Action::deny},
        {SYS_move_pages, itself, Action::deny},
        {SYS_setpriority, priority_of_itself, Action::deny},
        {SYS_ioprio_set, io_priority_of_itself, Action::deny},
#ifdef SYS_pidfd_open
        {SYS_pidfd_open, tool_pids, Action::allow},
#endif
        {SYS_tkill, {}, Action::deny},
        {SYS_process_vm_readv, {}, Action::deny},
        {SYS_process_vm_writev, {}, Action::deny},
#ifdef SYS_pidfd_send_signal
        {SYS_pidfd_send_signal, {}, Action::deny},
#endif
#ifdef SYS_pidfd_getfd
        {SYS_pidfd_getfd, {}, Action::deny},
#endif
        // No network where no namespace takes it away, and no service of
        // the machine's on either path: no socket of any family (an IP, a
        // packet or a vsock one, nor a unix one, which reaches a service by
        // its path wherever the files are shared, a container's engine
        // among them); a pair of connected unix sockets (socketpair) stays.
        // No io_uring either, whose requests the filter never sees.
        {SYS_socket, {}, network_allowed() ? Action::allow : Action::deny},
#ifdef SYS_io_uring_setup
        {SYS_io_uring_setup, {}, Action::deny},
#endif
        {SYS_setsid, {}, Action::deny},
        {SYS_setpgid, {}, Action::deny},
        // What the job keeps outside files and memory the library could
        // otherwise reach as the same user: the keyrings it inherits (a
        // session's tokens), System V shared memory, queues and semaphores
        // and POSIX message queues (no namespace of their own on either
        // path), and performance events of other processes.
        {SYS_keyctl, {}, Action::deny},
        {SYS_add_key, {}, Action::deny},
        {SYS_request_key, {}, Action::deny},
        {SYS_shmget, {}, Action::deny},
        {SYS_shmat, {}, Action::deny},
        {SYS_shmctl, {}, Action::deny},
        {SYS_msgget, {}, Action::deny},
        {SYS_msgsnd, {}, Action::deny},
        {SYS_msgrcv, {}, Action::deny},
        {SYS_msgctl, {}, Action::deny},
        {SYS_semget, {}, Action::deny},
        {SYS_semop, {}, Action::deny},
        {SYS_semtimedop, {}, Action::deny},
        {SYS_semctl, {}, Action::deny},
        {SYS_mq_open, {}, Action::deny},
        {SYS_perf_event_open, {}, Action::deny},
    };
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

/// A loader whose guard is its subreaper, where the kernel allows one.
class Fallen_Back : public Contained {
public:
    Fallen_Back(pid_t loader, int child_signals, bool subreaper) noexcept
        : loader_(loader), child_signals_(child_signals), subreaper_(subreaper)
    {
    }

    pid_t process() const noexcept override { return loader_; }

    void ask_for_stacks() noexcept override { kill(loader_, crash_recorder::stack_request_signal); }

    void end_now() noexcept override
    {
        kill(-loader_, SIGKILL);
        kill(loader_, SIGKILL);
    }

    int finish(int status, bool /*ended_early*/) override
    {
        end_all(loader_, child_signals_, subreaper_);
        return status;
    }

private:
    pid_t loader_;
    int child_signals_;
    bool subreaper_;
};

class Fallback_Path : public Path {
public:
    Fallback_Path(std::string description, bool seccomp, std::vector<pid_t> ancestors)
        : description_(std::move(description)), seccomp_(seccomp), ancestors_(std::move(ancestors))
    {
    }

    std::string description() const override { return description_; }

    std::unique_ptr<Contained> start(const Work& work, const Guard_Fds& fds,
                                     int child_signals) const override
    {
        const bool subreaper = prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
        const pid_t child = fork();
        if (child == 0) {
            close(child_signals);
            std::vector<Restriction> restrictions;
            if (seccomp_) {
                restrictions.push_back({"cannot install the seccomp filter",
                                        [this] { return loader_filter(ancestors_); }});
            }
            run_loader(work, fds, restrictions);
        }
        if (child < 0) {
            setup_failure(fds.report, "cannot fork");
        }
        return std::make_unique<Fallen_Back>(child, child_signals, subreaper);
    }

private:
    std::string description_;
    bool seccomp_;
    std::vector<pid_t> ancestors_;
};

} // namespace

std::vector<pid_t> tool_and_ancestors()
{
    std::vector<pid_t> pids;
    for (pid_t pid = getpid(); pid > 1 && pids.size() < 32; pid = stat_of(pid).parent) {
        pids.push_back(pid);
    }
    return pids;
}

int loader_filter(const std::vector<pid_t>& ancestors)
{
#if defined(__SANITIZE_ADDRESS__)
    // LeakSanitizer's check at exit traces the process's threads, which the
    // filter refuses: a library that calls exit() would end the loader with
    // LeakSanitizer's failure instead of its own status. Checking now, before
    // the filter, also switches that check off.
    __lsan_do_leak_check();
#endif
    return seccomp::install(loader_rules(getpid(), getppid(), ancestors));
}

int seccomp_allowed()
{
    return in_child([] { return seccomp::install({}); });
}

std::unique_ptr<Path> fallback_path(const std::string& why)
{
    const int subreaper =
        in_child([] { return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0 ? 0 : errno; });
    const int seccomp = seccomp_allowed();
    std::string description =
        "fallback (" + why + "): " +
        (subreaper == 0 ? std::string("a subreaper")
                        : "no subreaper (" + errno_name(subreaper) + ")") +
        ", a session of its own and " +
        (seccomp == 0 ? "a seccomp filter" : "no seccomp filter (" + errno_name(seccomp) + ")") +
        loader_restrictions(seccomp == 0, [](bool landlock, bool filter) {
            std::vector<std::string> open;
            if (network_allowed()) {
                open.emplace_back("the network and the machine's services (--network)");
            } else if (!filter) {
                open.emplace_back("unix sockets");
            } else if (landlock_version() < 6) {
                open.emplace_back("abstract unix sockets");
            }
            open.emplace_back(landlock ? "the system's files its user may read"
                                       : "the job's terminals and files");
            open.emplace_back("/proc of its user");
            return open;
        });
    return std::make_unique<Fallback_Path>(std::move(description), seccomp == 0,
                                           tool_and_ancestors());
}

int confine_to_itself() noexcept
{
    try {
        return seccomp::install(loader_rules(getpid(), getppid(), {}, false));
    } catch (...) { // out of memory
        return ENOMEM;
    }
}

} // namespace handler_inspect::contain
