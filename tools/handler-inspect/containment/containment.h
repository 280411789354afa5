// containment/containment.h - how a child is kept from the tool. The tool
// forks a guard for each piece of work; the guard contains the loader along
// one of two paths, chosen once for the run: namespaces (namespaces.cpp), or
// where they are refused, the fallback (fallback.cpp). It waits for the
// loader and everything it started, and ends with the loader's own exit
// status or signal. What both paths share is in process.h.
#ifndef HANDLER_INSPECT_CONTAINMENT_CONTAINMENT_H
#define HANDLER_INSPECT_CONTAINMENT_CONTAINMENT_H

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "containment/landlock.h"
#include "sandbox.h"

namespace handler_inspect::contain {

/// The descriptors a guard keeps: the end of the control pipe (the tool
/// closes its end to have the child ended), and the write ends of the report
/// and output pipes, which pass on to the loader.
struct Guard_Fds {
    int control = -1;
    int report = -1;
    int output = -1;
    int core = -1;              ///< where a crash writes its core file; -1: nowhere
    std::size_t core_limit = 0; ///< at most this much of it
};

/// One loader, contained, as its guard sees it.
class Contained {
public:
    Contained() = default;
    Contained(const Contained&) = delete;
    Contained& operator=(const Contained&) = delete;
    virtual ~Contained() = default;

    /// The process the guard waits for: the loader, or what stands above it.
    virtual pid_t process() const noexcept = 0;
    /// Asks the loader for every thread's frames (the crash recorder's stack
    /// request), before it is ended for running out of time.
    virtual void ask_for_stacks() noexcept = 0;
    /// The tool is done with the child before it ended: ends the loader and
    /// everything it started, at once.
    virtual void end_now() noexcept = 0;
    /// The process ended with `status` (after end_now() when `ended_early`):
    /// ends and reaps whatever is left, and gives how the loader ended, as a
    /// wait status.
    virtual int finish(int status, bool ended_early) = 0;
};

/// A way to contain loaders, chosen once for the run.
class Path {
public:
    Path() = default;
    Path(const Path&) = delete;
    Path& operator=(const Path&) = delete;
    virtual ~Path() = default;

    /// What the report says of it, e.g. "a PID namespace of its own, with a
    /// private /proc".
    virtual std::string description() const = 0;
    /// In a guard: starts the loader, which runs `work`, with `fds`. The
    /// guard is told of its children's ends on `child_signals` (a signalfd).
    /// Where the loader cannot be contained, says so on the report pipe and
    /// ends the guard.
    virtual std::unique_ptr<Contained> start(const Work& work, const Guard_Fds& fds,
                                             int child_signals) const = 0;
};

/// The path in force, decided on first use: the tool becomes non-dumpable
/// (no tracing, no /proc/PID/mem), its descriptors 0 to 2 are made sure to
/// be open, and whether namespaces are allowed is tried in a throw-away
/// child. HANDLER_INSPECT_CONTAINMENT=fallback forces the fallback, for tests.
const Path& chosen();

/// Whether the kernel gives pidfds for the tool's children; decided with chosen().
bool pidfds();

/// Before the first child: the variables each loader gets beside PATH, the
/// locale, TZ and HOME, each NAME (with the tool's own value, if it has one)
/// or NAME=VALUE.
void pass_environment(std::vector<std::string> passed);

/// Before the first child: what every loader of the run may use of the
/// job's files beyond the system's, its library and its private folder
/// (what a rule run under valgrind needs: the tool, valgrind, a folder for
/// its reports). Landlock holds a loader to these, where the kernel has it.
void grant_files(const landlock::Grants& files);
/// Before the first child and the choice of a path: lets every loader of
/// the run reach the network and the machine's services (--network): no
/// network namespace, sockets of every family, TCP through Landlock.
void allow_network();

/// Whether allow_network() was called.
bool network_allowed() noexcept;

/// Takes back what grant_files() gave, for the loaders that start after.
void revoke_files(const landlock::Grants& files);

/// In a process a loader started to run the library's code in: the
/// loader's filter again, for this process alone (no signal, limit or
/// priority for any process but itself, its parent the loader included);
/// 0, or the error number where the kernel (or qemu-user) has no filter.
int confine_to_itself() noexcept;

/// In a freshly forked child of the tool: contains `work` along the chosen
/// path, runs it in the loader, which may read `files` too (its library and
/// the libraries it needs beside it), ends everything the loader started
/// once it ends or the control pipe closes, removes the loader's private
/// folder, and exits as the loader did.
[[noreturn]] void guard(const Work& work, Guard_Fds fds, const landlock::Grants& files);

} // namespace handler_inspect::contain

#endif // HANDLER_INSPECT_CONTAINMENT_CONTAINMENT_H
