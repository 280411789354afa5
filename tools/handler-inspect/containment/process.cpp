#include "containment/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

/// What grant_files() was given: what every loader of the run may use.
landlock::Grants& run_grants()
{
    static landlock::Grants granted;
    return granted;
}

/// In a guard: what its loader may use, and its private folder.
struct Loader_Files {
    landlock::Grants grants;
    std::string folder; ///< the loader's HOME and TMPDIR; empty: none could be made
};

Loader_Files& loader_files()
{
    static Loader_Files files;
    return files;
}

/// A new folder of mode 0700 in the job's TMPDIR (or /tmp); empty where
/// none can be made (a full disk, a folder not writable), which leaves the
/// loader without one: HOME names no folder and TMPDIR is not set.
std::string make_private_folder()
{
    const char* temporary = std::getenv("TMPDIR");
    std::string pattern =
        std::string(temporary != nullptr && *temporary == '/' ? temporary : "/tmp") +
        "/handler-inspect-loader.XXXXXX";
    return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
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
/// paths): the loader keeps kept_variables, its private folder as HOME and
/// TMPDIR (or a HOME of no folder where it has none) and what --env
/// passes, and the block the tool started with, which /proc/self/environ
/// shows and clearenv() would leave in place, is overwritten.
void clean_environment() noexcept
{
    std::vector<std::pair<std::string, std::string>> kept;
    for (const char* name : kept_variables) {
        if (const char* value = std::getenv(name)) {
            kept.emplace_back(name, value);
        }
    }
    const std::string& folder = loader_files().folder;
    kept.emplace_back("HOME", folder.empty() ? "/nonexistent" : folder);
    if (!folder.empty()) {
        kept.emplace_back("TMPDIR", folder);
    }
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

void grant_files(const landlock::Grants& files)
{
    const auto add = [](std::vector<std::string>& to, const std::vector<std::string>& paths) {
        for (const std::string& path : paths) {
            if (std::find(to.begin(), to.end(), path) == to.end()) {
                to.push_back(path);
            }
        }
    };
    add(run_grants().read, files.read);
    add(run_grants().write, files.write);
}

void revoke_files(const landlock::Grants& files)
{
    const auto remove = [](std::vector<std::string>& from, const std::vector<std::string>& paths) {
        for (const std::string& path : paths) {
            from.erase(std::remove(from.begin(), from.end(), path), from.end());
        }
    };
    remove(run_grants().read, files.read);
    remove(run_grants().write, files.write);
}

namespace {
bool network = false;
} // namespace

void allow_network()
{
    network = true;
}

bool network_allowed() noexcept
{
    return network;
}

int landlock_version(int* error) noexcept
{
    static int why = 0;
    static const int version = landlock::abi(why);
    if (error != nullptr) {
        *error = why;
    }
    return version;
}

std::string
loader_restrictions(bool filter,
                    const std::function<std::vector<std::string>(bool landlock, bool filter)>& open)
{
    int error = 0;
    const int version = landlock_version(&error);
    const std::vector<std::string> items = open(version > 0, filter);
    std::string said;
    for (std::size_t i = 0; i < items.size(); ++i) {
        said += (i == 0                  ? ""
                 : i + 1 == items.size() ? (i == 1 ? " and " : ", and ")
                                         : ", ") +
                items[i];
    }
    return "; the library gets no capability, no_new_privs, a clean environment and " +
           (version > 0 ? landlock::description(version, network_allowed())
                        : "no Landlock (" + errno_name(error) + ")") +
           "; open to it: " + said;
}

void prepare_loader_files(const landlock::Grants& files)
{
    Loader_Files& prepared = loader_files();
    prepared.grants = run_grants();
    prepared.grants.read.insert(prepared.grants.read.end(), files.read.begin(), files.read.end());
    prepared.grants.write.insert(prepared.grants.write.end(), files.write.begin(),
                                 files.write.end());
    // The folders the job told the dynamic loader to search: a dependency
    // found there is what the job meant the library to load.
    if (const char* search = std::getenv("LD_LIBRARY_PATH")) {
        for (const std::string& folder : split(search, ':')) {
            if (!folder.empty() && folder[0] == '/') {
                prepared.grants.read.push_back(folder);
            }
        }
    }
    prepared.folder = make_private_folder();
    if (!prepared.folder.empty()) {
        prepared.grants.write.push_back(prepared.folder);
    }
}

void remove_private_folder() noexcept
{
    const std::string& folder = loader_files().folder;
    if (folder.empty()) {
        return;
    }
    // What the library left may have taken its own rights away: a walk
    // opens every folder to its owner, and starts again from the top when it
    // met one it could not read before (the walk does not go into it), until
    // none is left; then the tree goes, deepest first, links as links.
    for (int pass = 0; pass < 1024; ++pass) {
        const int stopped = nftw(
            folder.c_str(),
            [](const char* path, const struct stat* info, int kind, FTW* /*at*/) {
                if (kind == FTW_D || kind == FTW_DNR) {
                    chmod(path, (info->st_mode & 07777) | S_IRWXU);
                }
                return kind == FTW_DNR ? 1 : 0;
            },
            16, FTW_PHYS | FTW_MOUNT);
        if (stopped != 1) {
            break;
        }
    }
    nftw(
        folder.c_str(),
        [](const char* path, const struct stat* /*info*/, int kind, FTW* /*at*/) {
            if (kind == FTW_DP) {
                rmdir(path);
            } else {
                unlink(path);
            }
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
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
    remove_private_folder();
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
    if (const int version = landlock_version(); version > 0) {
        errno = landlock::confine(version, loader_files().grants, network_allowed());
        if (errno != 0) {
            setup_failure(fds.report, "cannot confine its files with Landlock");
        }
    }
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
