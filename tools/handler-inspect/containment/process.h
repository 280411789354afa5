// containment/process.h - what both paths of the containment do to a
// process: its descriptors, its signals, how it ends, and the loader, which
// runs the work once its path has restricted it.
#ifndef HANDLER_INSPECT_CONTAINMENT_PROCESS_H
#define HANDLER_INSPECT_CONTAINMENT_PROCESS_H

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "containment/containment.h"
#include "containment/landlock.h"

namespace handler_inspect::contain {

/// The guard's exit status when it could not contain the child (it says why
/// in a failure frame first).
constexpr int setup_failed = 125;

/// What the description of either path says run_loader() takes from the
/// loader on both, and then what stays open to it, as `open` lists it for
/// whether the kernel has Landlock and whether the filter is in force.
std::string loader_restrictions(
    bool filter, const std::function<std::vector<std::string>(bool landlock, bool filter)>& open);

/// The Landlock version loaders are confined at, decided once: 0 where the
/// kernel has none, with the error number in `error`.
int landlock_version(int* error = nullptr) noexcept;

/// In the guard, before its loader starts: the job's files the loader may
/// use (its library, what the run needs of it), and a private folder of its
/// own that becomes its HOME and TMPDIR, made now; empty where none could
/// be made. remove_private_folder() removes it with all it holds.
void prepare_loader_files(const landlock::Grants& files);
void remove_private_folder() noexcept;

/// Moves the descriptors to 3, 4, ... in the order given and closes every
/// other descriptor from 3 up. Each must be 3 or above, or -1 for none,
/// which is left so and takes no place.
void keep_only(std::initializer_list<int*> fds) noexcept;

/// Points descriptors 0 to 2 at /dev/null, or stdin alone when `stdin_only`.
void null_stdio(bool stdin_only) noexcept;

/// Says on the report pipe why the child could not be contained (`what`,
/// then errno's text and name), and ends the process with setup_failed.
[[noreturn]] void setup_failure(int report, const std::string& what);

/// The dispositions that the tool and the guard change: SIG_IGN in the guard
/// (the tool ends its children when it is told to end).
void ignore_signals() noexcept;

/// Ends this process as `status` says the loader ended: with its exit
/// status, or by its signal.
[[noreturn]] void end_as(int status);

/// A restriction of the loader, applied after its descriptors and signals
/// are set and before the work runs.
struct Restriction {
    std::string failure;        ///< what the report says when it fails
    std::function<int()> apply; ///< 0, or the error number it failed with
};

/// The process that loads the library: a group of its own, the default
/// signals, no descriptor but its pipes (the report pipe as descriptor 3,
/// the output pipe as stdout and stderr, /dev/null as stdin), a clean
/// environment, no capability (its bounding set empty) and no_new_privs,
/// its files confined (Landlock, where the kernel has it), then
/// `restrictions` in order; runs `work` and exits.
[[noreturn]] void run_loader(const Work& work, Guard_Fds fds,
                             const std::vector<Restriction>& restrictions);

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

} // namespace handler_inspect::contain

#endif // HANDLER_INSPECT_CONTAINMENT_PROCESS_H
