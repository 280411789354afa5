// targets.h - the one runner of targets, for both modes: each target (one
// factory of one library) becomes a Target_Work of its mode (check.h,
// inspection.h), whose children run through one Runner, at most --jobs at a
// time; a window of targets is worked on at once, and each result is handed
// on in the targets' order, whatever the order in which children end.
#ifndef HANDLER_INSPECT_TARGETS_H
#define HANDLER_INSPECT_TARGETS_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "discovery.h"
#include "options.h"
#include "progress.h"
#include "results.h"
#include "sandbox.h"

namespace handler_inspect {

/// What came of one target.
using Target_Result = std::variant<Library_Report, Inspection>;

/// Where a target's work starts its children: each is `work` within the
/// run's limits, told to progress as `what` (a rule, or "inspection"); `done`
/// gets its outcome. Both may be called from a `done`.
class Children {
public:
    Children() = default;
    Children(const Children&) = delete;
    Children& operator=(const Children&) = delete;
    virtual ~Children() = default;
    /// Queues `work`, named `what`, with the time-out plus `more_seconds`.
    virtual Runner::Id submit(Work work, const std::string& what, double more_seconds,
                              Runner::Done done) = 0;
    virtual void cancel(Runner::Id id) = 0;
};

/// The work of one mode on one target.
class Target_Work {
public:
    Target_Work() = default;
    Target_Work(const Target_Work&) = delete;
    Target_Work& operator=(const Target_Work&) = delete;
    virtual ~Target_Work() = default;
    /// Starts it: what needs no child is done at once, the rest submitted.
    virtual void start(Children& children) = 0;
    /// Whether its result is known.
    virtual bool done() const = 0;
    /// Its result, once done; called once.
    virtual Target_Result result() = 0;
};

/// Runs the work of `options`' mode on every target and passes each result
/// to `emit`, in the targets' order. Throws Interrupted when SIGINT or
/// SIGTERM came, once every child has ended.
void run_targets(const std::vector<Target>& targets, const Options& options, Progress& progress,
                 const std::function<void(Target_Result&&)>& emit);

/// What the children may print, per child: 4 KiB, or 64 KiB with --show-output.
std::size_t output_limit(const Options& options);

/// How many targets are worked on at once at most, so that the results
/// waiting for an earlier target stay few, whatever the number of targets.
std::size_t target_window(const Options& options);

} // namespace handler_inspect

#endif // HANDLER_INSPECT_TARGETS_H
