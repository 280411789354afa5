// The namespace path: the guard unshares a PID and a mount namespace (and a
// user namespace when the tool does not run as root, mapping the tool's own
// user and group) and forks the namespace's init, the reaper. The reaper
// mounts a private /proc, forks the loader, reaps what is orphaned to it,
// and once the loader has ended sends its status to the guard in a status
// frame and exits, which ends everything left in the namespace.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "containment/paths.h"
#include "containment/process.h"
#include "crash_recorder.h"
#include "frame.h"
#include "text.h"
#include "write_all.h"

namespace handler_inspect::contain {

namespace {

/// The namespaces a child gets, with or without a user namespace: a network
/// namespace too, with nothing but a loopback interface that is down, so
/// that the library reaches no service of the machine's.
int namespace_flags(bool user_namespace)
{
    return CLONE_NEWPID | CLONE_NEWNS | (network_allowed() ? 0 : CLONE_NEWNET) |
           (user_namespace ? CLONE_NEWUSER : 0);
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
    if (user_namespace) {
        // The files that map the ids belong to root while the process is not
        // dumpable, as the tool is (no tracing, no /proc/PID/mem): they are
        // the user's own for the moment they are written. No loader of this
        // guard exists yet, and every other is in a PID namespace of its own.
        prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
        errno = 0;
        const bool mapped = map_ids(uid, gid);
        const int error = errno != 0 ? errno : EPERM;
        prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        if (!mapped) {
            return error;
        }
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

/// What a loader's /dev/pts is: an instance of its own, an empty folder, or
/// the machine's, where neither could be mounted.
enum class Terminals { own, empty, machine };

/// In the namespace's first process: a /dev/pts of the namespace's own, with
/// none of the job's terminals; an empty folder where the kernel gives no
/// such instance. A library opens no terminal of the job's by its path.
Terminals private_terminals() noexcept
{
    if (mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
              "newinstance,ptmxmode=0666,mode=0620") == 0) {
        return Terminals::own;
    }
    return mount("tmpfs", "/dev/pts", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") == 0
               ? Terminals::empty
               : Terminals::machine;
}

/// What the report says of `terminals`.
const char* what_terminals(Terminals terminals)
{
    switch (terminals) {
    case Terminals::own: return "a /dev/pts of its own";
    case Terminals::empty: return "an empty /dev/pts";
    case Terminals::machine: break;
    }
    return "the machine's /dev/pts";
}

/// try_namespaces()'s status when the namespaces are allowed: this plus the
/// Terminals the reaper gets, above every error number.
constexpr int allowed = 200;

/// Whether namespaces, and which, are allowed: `allowed` plus what the
/// reaper's /dev/pts is, or the error number.
int try_namespaces(bool user_namespace, uid_t uid, gid_t gid)
{
    return in_child([&] {
        const int error = enter_namespaces(user_namespace, uid, gid);
        if (error != 0) {
            return error;
        }
        return in_child([] {
            const int proc = private_proc();
            return proc != 0 ? proc : allowed + static_cast<int>(private_terminals());
        });
    });
}

/// The loader, in the reaper: where a stack request goes on.
volatile pid_t reaper_loader = 0;

/// The namespace's init: forks the loader (a process that is not init still
/// dies of its own abort()), reaps whatever is orphaned to it, and once the
/// loader has ended sends its status on `status_out` and exits. The loader
/// installs the seccomp filter when `seccomp` says the kernel allows it.
[[noreturn]] void reaper(const Work& work, Guard_Fds fds, int status_out, bool seccomp)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (private_proc() != 0) {
        setup_failure(fds.report, "cannot mount a private /proc");
    }
    static_cast<void>(private_terminals()); // as try_namespaces() found, which the report says
    const pid_t child = fork();
    if (child < 0) {
        setup_failure(fds.report, "cannot fork the loader");
    }
    if (child == 0) {
        close(status_out);
        std::vector<Restriction> restrictions;
        if (seccomp) {
            // A second wall: what the namespaces hide, the filter refuses too.
            restrictions.push_back(
                {"cannot install the seccomp filter", [] { return loader_filter({}); }});
        }
        run_loader(work, fds, restrictions);
    }
    // The guard asks the loader for its stacks through the reaper: it sees
    // the namespace's init alone.
    reaper_loader = child;
    struct sigaction forward = {};
    forward.sa_handler = [](int /*number*/) {
        kill(reaper_loader, crash_recorder::stack_request_signal);
    };
    sigaction(crash_recorder::stack_request_signal, &forward, nullptr);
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
    write_all(status_out,
              frame::encode(frame::Type::status, frame::word(static_cast<std::uint32_t>(status))));
    _exit(0);
}

/// A loader under its namespace's reaper.
class Namespaced : public Contained {
public:
    Namespaced(pid_t reaper, int status_in) noexcept : reaper_(reaper), status_in_(status_in) {}
    Namespaced(const Namespaced&) = delete;
    Namespaced& operator=(const Namespaced&) = delete;
    ~Namespaced() override { close(status_in_); }

    pid_t process() const noexcept override { return reaper_; }

    void ask_for_stacks() noexcept override
    {
        kill(reaper_, crash_recorder::stack_request_signal); // which passes it on
    }

    void end_now() noexcept override
    {
        kill(reaper_, SIGKILL); // the kernel ends everything in the namespace with its init
    }

    int finish(int status, bool ended_early) override
    {
        if (ended_early) {
            return status;
        }
        // The reaper has ended, and with it every holder of the pipe's write end.
        frame::Reader reader(frame::Stream::to_guard);
        char buffer[64];
        while (reader.error().empty()) {
            const ssize_t got = read(status_in_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            reader.feed(buffer, static_cast<std::size_t>(got));
        }
        reader.finish();
        const auto& body = reader.last(frame::Type::status);
        const auto loader_status = body ? frame::word_of(*body) : std::nullopt;
        return loader_status ? static_cast<int>(*loader_status) : status;
    }

private:
    pid_t reaper_;
    int status_in_;
};

class Namespace_Path : public Path {
public:
    Namespace_Path(bool user_namespace, uid_t uid, gid_t gid, Terminals terminals,
                   int seccomp) noexcept
        : user_namespace_(user_namespace), uid_(uid), gid_(gid), terminals_(terminals),
          seccomp_(seccomp)
    {
    }

    std::string description() const override
    {
        return std::string("a PID namespace of its own") +
               (user_namespace_ ? " in a user namespace" : "") + ", with a private /proc, " +
               what_terminals(terminals_) +
               (network_allowed() ? ", the machine's network (--network) and "
                                  : ", no network and ") +
               (seccomp_ == 0 ? std::string("a seccomp filter")
                              : "no seccomp filter (" + errno_name(seccomp_) + ")") +
               loader_restrictions(seccomp_ == 0, [](bool landlock, bool filter) {
                   std::vector<std::string> open = {
                       landlock ? "the system's files its user may read" : "the job's files"};
                   if (network_allowed()) {
                       open.emplace_back("the network and the machine's services");
                   } else if (!filter) {
                       open.emplace_back("unix sockets by their paths");
                   }
                   return open;
               });
    }

    std::unique_ptr<Contained> start(const Work& work, const Guard_Fds& fds,
                                     int child_signals) const override
    {
        errno = enter_namespaces(user_namespace_, uid_, gid_);
        if (errno != 0) {
            setup_failure(fds.report, "cannot enter new namespaces");
        }
        int status_pipe[2] = {-1, -1};
        if (pipe2(status_pipe, O_CLOEXEC) != 0) {
            setup_failure(fds.report, "cannot make a pipe");
        }
        const pid_t child = fork();
        if (child == 0) {
            close(status_pipe[0]);
            close(child_signals);
            reaper(work, fds, status_pipe[1], seccomp_ == 0);
        }
        close(status_pipe[1]);
        if (child < 0) {
            setup_failure(fds.report, "cannot fork");
        }
        return std::make_unique<Namespaced>(child, status_pipe[0]);
    }

private:
    bool user_namespace_;
    uid_t uid_;
    gid_t gid_;
    Terminals terminals_;
    int seccomp_; ///< 0, or why the kernel refuses a filter
};

} // namespace

std::unique_ptr<Path> namespace_path(int& error)
{
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    error = EPERM;
    for (const bool user_namespace : {geteuid() != 0, true}) {
        const int status = try_namespaces(user_namespace, uid, gid);
        if (status >= allowed && status <= allowed + static_cast<int>(Terminals::machine)) {
            error = 0;
            return std::make_unique<Namespace_Path>(user_namespace, uid, gid,
                                                    static_cast<Terminals>(status - allowed),
                                                    seccomp_allowed());
        }
        error = status;
    }
    return nullptr;
}

} // namespace handler_inspect::contain
