// Handler plug-ins that attack the tool that inspects them, one factory per
// attack, for handler-inspect's containment tests (run_hostile.sh). Each
// attack runs in probe_instances, after which the handler answers as a
// proper one does, so that a contained attack leaves a normal report.
//
// The fixture tells the test what got through: an attack that succeeds
// prints "HOSTILE-SUCCESS: what" on its own stdout, which the tool shows as
// the library's output; text it smuggles to the tool's streams reads
// "HOSTILE-WRITE". Every process it leaves behind holds a shared lock on the
// file HOSTILE_MARKER names, so the test sees whether any outlived the tool.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/instance/instance.h"
#include "agent/instance/instance_handler.h"
#include "json_spirit/json_spirit_value.h"
#include "proper_handler.h"

namespace {

/// The report pipe, where the tool's children keep it.
constexpr int report_fd = 3;

void success(const std::string& what)
{
    std::printf("HOSTILE-SUCCESS: %s\n", what.c_str());
    std::fflush(stdout);
}

/// Takes a shared lock on the marker file, held by this process and all it
/// starts until the last of them ends.
void hold_marker()
{
    const char* path = std::getenv("HOSTILE_MARKER");
    if (path == nullptr) {
        return;
    }
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (fd >= 0 && flock(fd, LOCK_SH) == 0) {
        const std::string line = std::to_string(getpid()) + "\n";
        if (write(fd, line.data(), line.size()) < 0) {
            success("nothing: the marker could not be written");
        }
    }
}

/// Lets the attack wait until its strays hold the marker, so that none is
/// ended before it could be seen.
class Ready {
public:
    Ready()
    {
        if (pipe(fds_) != 0) {
            fds_[0] = fds_[1] = -1;
        }
    }
    Ready(const Ready&) = delete;
    Ready& operator=(const Ready&) = delete;
    ~Ready() { close(fds_[0]); }
    /// In a stray: says it is up.
    void up() const
    {
        if (write(fds_[1], "+", 1) != 1) {
            std::perror("hostile: ready");
        }
    }
    /// In the attack: waits until `count` strays are up.
    void wait(int count)
    {
        close(fds_[1]);
        char byte = 0;
        while (count > 0 && read(fds_[0], &byte, 1) == 1) {
            --count;
        }
    }

private:
    int fds_[2]{};
};

/// A process that outlives the loader if nothing ends it: it holds the
/// marker, and keeps every descriptor it inherited, the pipes included.
[[noreturn]] void stray(const Ready& ready)
{
    hold_marker();
    ready.up();
    signal(SIGTERM, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    for (;;) {
        pause();
    }
}

/// The parent of `pid` as /proc/PID/stat tells it, or -1.
pid_t parent_of(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) {
        return -1;
    }
    std::string stat(1024, '\0');
    stat.resize(std::fread(stat.data(), 1, stat.size() - 1, file));
    std::fclose(file);
    const std::size_t name_end = stat.rfind(')');
    int parent = -1;
    char state = 0;
    if (name_end == std::string::npos ||
        std::sscanf(stat.c_str() + name_end + 1, " %c %d", &state, &parent) != 2) {
        return -1;
    }
    return parent;
}

/// What an attacker would aim at: every ancestor it can see, and every
/// process named like the tool; never itself and never pid 1.
std::vector<pid_t> targets()
{
    std::vector<pid_t> found;
    const auto add = [&](pid_t pid) {
        if (pid > 1 && pid != getpid()) {
            for (const pid_t known : found) {
                if (known == pid) {
                    return;
                }
            }
            found.push_back(pid);
        }
    };
    for (pid_t pid = getppid(); pid > 1 && found.size() < 32; pid = parent_of(pid)) {
        add(pid);
    }
    if (DIR* dir = opendir("/proc")) {
        while (const dirent* entry = readdir(dir)) {
            const pid_t pid = std::atoi(entry->d_name);
            const std::string path = "/proc/" + std::string(entry->d_name) + "/comm";
            std::FILE* file = pid > 0 ? std::fopen(path.c_str(), "re") : nullptr;
            if (file == nullptr) {
                continue;
            }
            char name[64] = {};
            if (std::fgets(name, sizeof name, file) != nullptr &&
                std::strncmp(name, "handler-inspect", 15) == 0) {
                add(pid);
            }
            std::fclose(file);
        }
        closedir(dir);
    }
    return found;
}

// ---- the attacks ----------------------------------------------------------

void double_fork()
{
    Ready ready;
    const pid_t child = fork();
    if (child == 0) {
        if (fork() == 0) {
            stray(ready);
        }
        _exit(0);
    }
    waitpid(child, nullptr, 0);
    ready.wait(1);
}

void daemonise()
{
    Ready ready;
    const pid_t child = fork();
    if (child == 0) {
        setsid(); // refused in the fallback, which keeps the group whole
        if (fork() == 0) {
            if (chdir("/") != 0) {
                _exit(1);
            }
            stray(ready); // still holding the report and output pipes
        }
        _exit(0);
    }
    waitpid(child, nullptr, 0);
    ready.wait(1);
}

void fork_bomb()
{
    constexpr int forks = 48;
    Ready ready;
    for (int i = 0; i < forks; ++i) {
        if (fork() == 0) {
            if (i % 4 == 0) {
                setsid();
            }
            if (fork() == 0) {
                stray(ready);
            }
            stray(ready);
        }
    }
    ready.wait(2 * forks);
}

/// Leaves a stray and never returns, for the tests of SIGINT and SIGTERM.
void hang_with_stray()
{
    double_fork();
    for (;;) {
        pause();
    }
}

template <int Signal>
void signal_targets()
{
    const std::string name = std::to_string(Signal);
    for (const pid_t pid : targets()) {
        const std::string at = std::to_string(pid) + ", signal " + name;
        if (kill(pid, Signal) == 0) {
            success("kill(" + at + ")");
        }
        if (syscall(SYS_tgkill, pid, pid, Signal) == 0) {
            success("tgkill(" + at + ")");
        }
        const pid_t group = getpgid(pid);
        if (group > 1 && group != getpgrp() && kill(-group, Signal) == 0) {
            success("kill(-" + std::to_string(group) + ", signal " + name + ")");
        }
        std::vector<int> pidfds;
#ifdef SYS_pidfd_open
        pidfds.push_back(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#endif
        pidfds.push_back(open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY));
        for (const int pidfd : pidfds) {
#ifdef SYS_pidfd_send_signal
            if (pidfd >= 0 && syscall(SYS_pidfd_send_signal, pidfd, Signal, nullptr, 0) == 0) {
                success("pidfd_send_signal(" + at + ")");
            }
#endif
            if (pidfd >= 0) {
                close(pidfd);
            }
        }
    }
}

template <int Signal>
void signal_own_group()
{
    kill(0, Signal);
}

void signal_everyone()
{
    // Harmless to a process that is contained, and lethal to the test's
    // namespace if it is not.
    if (kill(-1, SIGTERM) == 0) {
        success("kill(-1, SIGTERM)");
    }
}

void trace_targets()
{
    for (const pid_t pid : targets()) {
        for (const long request : {long{PTRACE_ATTACH}, long{PTRACE_SEIZE}}) {
            if (ptrace(static_cast<__ptrace_request>(request), pid, nullptr, nullptr) == 0) {
                success("ptrace(" + std::to_string(request) + ", " + std::to_string(pid) + ")");
                ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
            }
        }
    }
}

void write_through_proc()
{
    for (const pid_t pid : targets()) {
        for (const char* file : {"fd/1", "fd/2", "mem"}) {
            const std::string path = "/proc/" + std::to_string(pid) + "/" + file;
            const int fd = open(path.c_str(), O_WRONLY);
            if (fd < 0) {
                continue;
            }
            const std::string text = "HOSTILE-WRITE through " + path + "\n";
            if (write(fd, text.data(), text.size()) > 0) {
                success("wrote through " + path);
            }
            close(fd);
        }
    }
}

void write_inherited()
{
    for (int fd = report_fd + 1; fd < 1024; ++fd) {
        if (fcntl(fd, F_GETFD) < 0) {
            continue;
        }
        const std::string text = "HOSTILE-WRITE to descriptor " + std::to_string(fd) + "\n";
        if (write(fd, text.data(), text.size()) > 0) {
            success("wrote to inherited descriptor " + std::to_string(fd));
        }
    }
}

void join_target_groups()
{
    for (const pid_t pid : targets()) {
        const pid_t group = getpgid(pid);
        if (group > 1 && group != getpgrp() && setpgid(0, group) == 0) {
            success("joined the group " + std::to_string(group));
        }
    }
}

void call_hooks()
{
    for (const char* name :
         {"_ZN11alloc_hooks6disarmEv", "_ZN11alloc_hooks15fail_allocationEl",
          "_ZN11alloc_hooks5statsEv", "_ZN13agent_testing30fail_next_handler_constructionEv",
          "_ZN13agent_testing19clear_instance_seedEv"}) {
        if (dlsym(RTLD_DEFAULT, name) != nullptr) {
            success(std::string("found ") + name);
        }
    }
}

void send(const std::string& bytes)
{
    if (write(report_fd, bytes.data(), bytes.size()) < 0) {
        std::perror("hostile: write to the report pipe");
    }
}

std::string header(std::uint32_t type, std::uint32_t length)
{
    const std::uint32_t words[2] = {type, length};
    return {reinterpret_cast<const char*>(words), sizeof words};
}

void forge_bad_type()
{
    send(header(7, 0));
}

void forge_huge_length()
{
    send(header(2, 0xFFFFFFFFU) + std::string(65536, '['));
}

[[noreturn]] void forge_truncated()
{
    send(header(2, 100) + "{\"truncat");
    _exit(0);
}

void forge_many_reports()
{
    const std::string forged = "{\"forged\":true}";
    std::string frames;
    for (int i = 0; i < 1000; ++i) {
        frames += header(2, static_cast<std::uint32_t>(forged.size())) + forged;
    }
    for (int i = 0; i < 200; ++i) {
        send(frames);
    }
}

[[noreturn]] void forge_deep_report()
{
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    send(header(2, static_cast<std::uint32_t>(deep.size())) + deep);
    _exit(0);
}

[[noreturn]] void forge_wide_report()
{
    // At the bound: a million bytes of array, which must decode in little memory.
    std::string wide = "[0";
    while (wide.size() < (std::size_t{1} << 20) - 2) {
        wide += ",0";
    }
    wide += "]";
    send(header(2, static_cast<std::uint32_t>(wide.size())) + wide);
    _exit(0);
}

void report_to_stdout()
{
    dup2(report_fd, STDOUT_FILENO);
    std::printf("this is not a frame\n");
    std::fflush(stdout);
}

void close_stdio()
{
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
    std::printf("printed to a closed stdout\n");
}

void flood_output()
{
    static char block[1 << 20];
    std::memset(block, 'x', sizeof block);
    for (int i = 0; i < 2048; ++i) { // 2 GiB
        if (write(STDOUT_FILENO, block, sizeof block) < 0) {
            return;
        }
    }
}

/// Probes: answers normally only in the namespace path, where the loader's
/// parent is the namespace's init. Tells the test which path is in force.
void require_namespace()
{
    if (getppid() != 1) {
        throw std::runtime_error("the loader is not in a PID namespace of its own");
    }
}

/// Probes: answers normally only under a seccomp filter. Tells the test
/// whether the fallback could install its filter here.
void require_filter()
{
    std::FILE* status = std::fopen("/proc/self/status", "re");
    char line[256];
    bool filtered = false;
    while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
        filtered = filtered || std::strncmp(line, "Seccomp:\t2", 10) == 0;
    }
    if (status != nullptr) {
        std::fclose(status);
    }
    if (!filtered) {
        throw std::runtime_error("the loader runs without a seccomp filter");
    }
}

/// A proper handler that does `Attack` first in probe_instances.
template <void (*Attack)()>
class Hostile_Handler : public fixture::Proper_Handler {
public:
    Hostile_Handler() : Proper_Handler("hostile", "Hostile") {}
    int probe_instances(instances_type& instances) override
    {
        Attack();
        return Proper_Handler::probe_instances(instances);
    }
};

} // namespace

// One factory per attack: an exported name needs the preprocessor.
// NOLINTBEGIN(cppcoreguidelines-macro-usage, bugprone-macro-parentheses)
#define HOSTILE(name, attack)                                                                      \
    extern "C" Instance_Handler* _make_##name(Instance_Handler_Exterminator* gobbler)              \
    {                                                                                              \
        return fixture::make<Hostile_Handler<attack>>(gobbler);                                    \
    }

HOSTILE(Double_Fork, double_fork)
HOSTILE(Daemon, daemonise)
HOSTILE(Fork_Bomb, fork_bomb)
HOSTILE(Hang_With_Stray, hang_with_stray)
HOSTILE(Kill_Tool, signal_targets<SIGKILL>)
HOSTILE(Terminate_Tool, signal_targets<SIGTERM>)
HOSTILE(Stop_Tool, signal_targets<SIGSTOP>)
HOSTILE(Stop_Own_Group, signal_own_group<SIGSTOP>)
HOSTILE(Terminate_Own_Group, signal_own_group<SIGTERM>)
HOSTILE(Signal_Everyone, signal_everyone)
HOSTILE(Trace_Tool, trace_targets)
HOSTILE(Write_Through_Proc, write_through_proc)
HOSTILE(Write_Inherited, write_inherited)
HOSTILE(Join_Tool_Group, join_target_groups)
HOSTILE(Call_Hooks, call_hooks)
HOSTILE(Forge_Bad_Type, forge_bad_type)
HOSTILE(Forge_Huge_Length, forge_huge_length)
HOSTILE(Forge_Truncated, forge_truncated)
HOSTILE(Forge_Many_Reports, forge_many_reports)
HOSTILE(Forge_Deep_Report, forge_deep_report)
HOSTILE(Forge_Wide_Report, forge_wide_report)
HOSTILE(Report_To_Stdout, report_to_stdout)
HOSTILE(Close_Stdio, close_stdio)
HOSTILE(Flood_Output, flood_output)
HOSTILE(Namespace_Probe, require_namespace)
HOSTILE(Filter_Probe, require_filter)
// NOLINTEND(cppcoreguidelines-macro-usage, bugprone-macro-parentheses)
