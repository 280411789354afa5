#include "containment/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame.h"
#include "text.h"

namespace handler_inspect::contain {

namespace {

constexpr std::size_t work_stack_size = std::size_t{512} << 20;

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

/// The signals whose disposition the tool or the guard changes.
constexpr int changed_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ, SIGCHLD};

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

} // namespace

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

void setup_failure(int report, const std::string& what)
{
    const int error = errno;
    write_all(report, frame::encode(frame::Type::failure, what + ": " + std::strerror(error) +
                                                              " (" + errno_name(error) + ")"));
    _exit(setup_failed);
}

void ignore_signals() noexcept
{
    for (const int number : changed_signals) {
        if (number != SIGCHLD) {
            signal(number, SIG_IGN);
        }
    }
}

void end_as(int status)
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

void run_loader(const Work& work, Guard_Fds fds, const std::vector<Restriction>& restrictions)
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
    for (const auto& restriction : restrictions) {
        errno = restriction.apply();
        if (errno != 0) {
            setup_failure(fds.report, restriction.failure);
        }
    }
    const int status = run_work(work, fds.report);
    // What the library printed through stdio, before the process goes.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

} // namespace handler_inspect::contain
