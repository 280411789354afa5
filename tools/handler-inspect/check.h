// check.h - --check: each target's rules, those judged from the file in the
// parent and the others each in a child through the Runner, turned into one
// report per target, handed on in the targets' order whatever the order in
// which the children end.
#ifndef HANDLER_INSPECT_CHECK_H
#define HANDLER_INSPECT_CHECK_H

#include <functional>
#include <string>
#include <vector>

#include "discovery.h"
#include "options.h"
#include "report/verdict.h"

namespace handler_inspect {

/// Told of the work as it goes, for signs of life on a terminal.
class Progress {
public:
    Progress() = default;
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    virtual ~Progress() = default;
    /// `total` pieces of work are to be done.
    virtual void begin(std::size_t total) = 0;
    /// A piece of work on `library` (a rule, or "inspection") began.
    virtual void started(const std::string& library, const std::string& what) = 0;
    /// A piece of work ended.
    virtual void finished() = 0;
};

/// Runs the rules of `options.rules` on every target and passes each
/// target's report to `emit`, in the targets' order.
void check_targets(const std::vector<Target>& targets, const Options& options, Progress& progress,
                   const std::function<void(Library_Report&&)>& emit);

/// What the children may print, per child: 4 KiB, or 64 KiB with --show-output.
std::size_t output_limit(const Options& options);

/// How many targets are worked on at once at most, so that the reports
/// waiting for an earlier target stay few, whatever the number of targets.
std::size_t target_window(const Options& options);

} // namespace handler_inspect

#endif // HANDLER_INSPECT_CHECK_H
