// check_floor - the least a --check run can cost: for each library, once per
// rule, fork a child that loads the library as the agent does, resolves its
// factory and exits; at most JOBS children at once. handler-inspect's
// --check does this and its rules' work, so its time over this floor is
// what the tool itself adds.
//   check_floor [-j JOBS] [--rules N] [--factory NAME] LIBRARY...
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void load_and_exit(const char* library, const char* factory)
{
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    _exit(handle != nullptr && dlsym(handle, factory) != nullptr ? 0 : 1);
}

double seconds(const timeval& time)
{
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    unsigned jobs = 2;
    int rules = 16; // the rules of --check that run in a child
    std::string factory = "_make_Nutanix_Instance_Handler";
    std::vector<const char*> libraries;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-j" && i + 1 < argc) {
            jobs = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--rules" && i + 1 < argc) {
            rules = std::atoi(argv[++i]);
        } else if (arg == "--factory" && i + 1 < argc) {
            factory = argv[++i];
        } else {
            libraries.push_back(argv[i]);
        }
    }
    if (libraries.empty() || jobs == 0 || rules <= 0) {
        std::fputs("usage: check_floor [-j JOBS] [--rules N] [--factory NAME] LIBRARY...\n",
                   stderr);
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    unsigned running = 0;
    int failed = 0;
    const auto reap_one = [&] {
        int status = 0;
        if (wait(&status) > 0) {
            --running;
            failed += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
        }
    };
    for (const char* library : libraries) {
        for (int rule = 0; rule < rules; ++rule) {
            if (running == jobs) {
                reap_one();
            }
            const pid_t child = fork();
            if (child == 0) {
                load_and_exit(library, factory.c_str());
            }
            if (child < 0) {
                std::perror("check_floor: fork");
                return 1;
            }
            ++running;
        }
    }
    while (running > 0) {
        reap_one();
    }
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    const double cpu = seconds(children.ru_utime) + seconds(children.ru_stime) +
                       seconds(self.ru_utime) + seconds(self.ru_stime);
    std::printf("floor: %zu libraries x %d rules on %u workers: %.3f s wall, %.3f s CPU\n",
                libraries.size(), rules, jobs, wall.count(), cpu);
    if (failed > 0) {
        std::fprintf(stderr, "check_floor: %d children could not load their library\n", failed);
        return 1;
    }
    return 0;
}
