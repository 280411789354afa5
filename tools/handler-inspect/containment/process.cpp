#include "containment/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "crash_recorder.h"
#include "frame.h"
#include "text.h"
#include "write_all.h"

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

/// Takes every capability away from this process and all it starts, the
/// bounding set and the ambient set included, and sets no_new_privs: even
/// as root it cannot trace or read the non-dumpable tool and guard, mount,
/// change another user's process, or gain a privilege through a set-user-ID
/// program it runs.
void drop_capabilities() noexcept
{
    for (int capability = 0; prctl(PR_CAPBSET_READ, capability, 0, 0, 0) >= 0; ++capability) {
        prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
    }
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
    syscall(SYS_capset, &header, none);
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
}

/// The variables the loader keeps of the tool's environment: the search
/// path, the locale and the time zone.
constexpr const char* kept_variables[] = {"PATH", "LANG", "LC_ALL", "LC_CTYPE", "TZ"};

/// What pass_environment() was given.
std::vector<std::string>& passed_variables()
{
    static std::vector<std::string> passed;
    return passed;
}

/// The first and last address of the environment block the process started
/// with, from /proc/self/stat; 0 and 0 where they cannot be read.
std::pair<std::uintptr_t, std::uintptr_t> environment_block()
{
    std::FILE* file = std::fopen("/proc/self/stat", "re");
    if (file == nullptr) {
        return {0, 0};
    }
    std::string stat(4096, '\0');
    stat.resize(std::fread(stat.data(), 1, stat.size() - 1, file));
    std::fclose(file);
    // After "pid (comm)", the state is field 3; env_start and env_end are 50
    // and 51.
    const std::size_t end_of_name = stat.rfind(')');
    if (end_of_name == std::string::npos) {
        return {0, 0};
    }
    const std::vector<std::string> fields = split(stat.substr(end_of_name + 2), ' ');
    if (fields.size() < 49) {
        return {0, 0};
    }
    const auto start = std::strtoull(fields[47].c_str(), nullptr, 10);
    const auto end = std::strtoull(fields[48].c_str(), nullptr, 10);
    return end > start ? std::pair<std::uintptr_t, std::uintptr_t>(start, end)
                       : std::pair<std::uintptr_t, std::uintptr_t>(0, 0);
}

/// Gives the library nothing of the job's environment (its tokens, its
/// paths): the loader keeps kept_variables, a HOME of no folder and what
/// --env passes, and the block the tool started with, which
/// /proc/self/environ shows and clearenv() would leave in place, is
/// overwritten.
void clean_environment() noexcept
{
    std::vector<std::pair<std::string, std::string>> kept;
    for (const char* name : kept_variables) {
        if (const char* value = std::getenv(name)) {
            kept.emplace_back(name, value);
        }
    }
    kept.emplace_back("HOME", "/nonexistent");
    for (const std::string& passed : passed_variables()) {
        const std::size_t equals = passed.find('=');
        if (equals != std::string::npos) {
            kept.emplace_back(passed.substr(0, equals), passed.substr(equals + 1));
        } else if (const char* value = std::getenv(passed.c_str())) {
            kept.emplace_back(passed, value);
        }
    }
    const auto [start, end] = environment_block();
    // Blanked only where environ's strings lie in it: under valgrind they
    // are a copy elsewhere, and the kernel's block is not the process's own.
    bool ours = false;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-pointer-arithmetic): environ's own shape
    for (char** entry = environ; start != 0 && entry != nullptr && *entry != nullptr; ++entry) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): an address, compared
        const auto at = reinterpret_cast<std::uintptr_t>(*entry);
        ours = ours || (at >= start && at < end);
    }
    clearenv();
    if (ours) {
        // The kernel gives the block as addresses.
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        std::memset(reinterpret_cast<void*>(start), 0, end - start);
    }
    for (const auto& [name, value] : kept) {
        setenv(name.c_str(), value.c_str(), 1);
    }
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
        crash_recorder::work_thread_begins();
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

void pass_environment(std::vector<std::string> passed)
{
    passed_variables() = std::move(passed);
}

void keep_only(std::initializer_list<int*> fds) noexcept
{
    int top = 2;
    for (const int* fd : fds) {
        top = std::max(top, *fd);
    }
    std::vector<int> copies;
    for (const int* fd : fds) {
        copies.push_back(*fd < 0 ? -1 : fcntl(*fd, F_DUPFD, top + 1));
    }
    int next = 3;
    auto copy = copies.begin();
    for (int* fd : fds) {
        const int from = *copy++;
        if (from >= 0) {
            dup2(from, next);
            *fd = next++;
        }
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
    keep_only({&fds.report, &fds.output, &fds.core});
    fcntl(fds.report, F_SETFD, FD_CLOEXEC); // a program the library runs has no report to forge
    if (fds.core >= 0) {
        fcntl(fds.core, F_SETFD, FD_CLOEXEC);
    }
    dup2(fds.output, STDOUT_FILENO);
    dup2(fds.output, STDERR_FILENO);
    close(fds.output);
    null_stdio(true);
    clean_environment();
    drop_capabilities();
    for (const auto& restriction : restrictions) {
        errno = restriction.apply();
        if (errno != 0) {
            setup_failure(fds.report, restriction.failure);
        }
    }
    // A crash is recorded here and symbolized in the tool: its frames, as
    // raw addresses, travel on the report's pipe.
    crash_recorder::install({fds.report, fds.core, fds.core_limit});
    const int status = run_work(work, fds.report);
    // What the library printed through stdio, before the process goes.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

} // namespace handler_inspect::contain
