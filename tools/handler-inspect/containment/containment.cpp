// The choice of a path, once for the run, and the guard that both paths
// share: it waits for the loader, ends it and all it started when the tool
// closes the control pipe, and ends as the loader did.
#include "containment/containment.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "containment/paths.h"
#include "containment/process.h"
#include "text.h"

namespace handler_inspect::contain {

namespace {

constexpr const char* forcing_variable = "HANDLER_INSPECT_CONTAINMENT";

struct Decision {
    std::unique_ptr<Path> path;
    bool pidfds = false;
};

Decision decide()
{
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
    Decision made;
#ifdef SYS_pidfd_open
    const long pidfd = syscall(SYS_pidfd_open, getpid(), 0);
    made.pidfds = pidfd >= 0;
    if (pidfd >= 0) {
        close(static_cast<int>(pidfd));
    }
#endif
    std::string reason;
    const char* forced = std::getenv(forcing_variable);
    if (forced != nullptr && std::strcmp(forced, "fallback") == 0) {
        reason = std::string("forced by ") + forcing_variable;
    } else {
        int error = 0;
        made.path = namespace_path(error);
        if (made.path) {
            return made;
        }
        reason = "namespaces refused: " + errno_name(error);
    }
    made.path = fallback_path(reason);
    return made;
}

const Decision& decision()
{
    static const Decision decided = decide();
    return decided;
}

} // namespace

const Path& chosen()
{
    return *decision().path;
}

bool pidfds()
{
    return decision().pidfds;
}

void guard(const Work& work, Guard_Fds fds, const landlock::Grants& files)
{
    const Path& path = chosen();
    keep_only({&fds.control, &fds.report, &fds.output, &fds.core});
    null_stdio(false);
    setsid();
    ignore_signals(); // the tool ends its children when it is told to end
    sigset_t child_ended;
    sigemptyset(&child_ended);
    sigaddset(&child_ended, SIGCHLD);
    sigprocmask(SIG_SETMASK, &child_ended, nullptr);
    const int child_signals = signalfd(-1, &child_ended, SFD_CLOEXEC | SFD_NONBLOCK);

    prepare_loader_files(files);
    const auto loader = path.start(work, fds, child_signals);
    close(fds.report);
    close(fds.output);
    if (fds.core >= 0) {
        close(fds.core);
    }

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
            if (reaped == loader->process()) {
                ended = true;
                status = child_status;
            }
        }
        if (!ended && !ending && wake[1].revents != 0) {
            // A byte asks for the loader's stacks (it ran out of time); the
            // end of the pipe says the tool is done with this child: end it
            // and all it started.
            char request = 0;
            const ssize_t got = read(fds.control, &request, 1);
            if (got == 1) {
                loader->ask_for_stacks();
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                ending = true;
                loader->end_now();
            }
        }
    }
    status = loader->finish(status, ending);
    remove_private_folder();
    end_as(status);
}

} // namespace handler_inspect::contain
