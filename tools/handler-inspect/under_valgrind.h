// under_valgrind.h - --memcheck: a rule's child begins as the tool executed
// again under valgrind, in a child mode that runs the same Child_Task and
// sends the same one report on the same channel as a fork would; the
// containment is the fork's, since the exec happens in the contained loader.
// What valgrind's XML shows then decides the rule's verdict with it.
#ifndef HANDLER_INSPECT_UNDER_VALGRIND_H
#define HANDLER_INSPECT_UNDER_VALGRIND_H

#include <string>
#include <vector>

#include "child.h"
#include "memcheck/plan.h"
#include "rules/rule.h"

namespace handler_inspect::memcheck {

/// The first word of the tool's child mode; not an option, never in --help.
constexpr const char* child_mode = "--memcheck-child";

/// How many times longer a rule's child may take for each valgrind run: the
/// plug-in's slowest rule, sequences, takes about 20 times as long per run
/// (docs/performance.md), and a loaded machine more.
constexpr double slowdown = 30;

/// What the rule `rule` does that valgrind's runs depend on.
Rule_Needs needs_of(const std::string& rule);

/// The runs of one rule's child under valgrind, and the private folder
/// their XML goes to, removed with what it holds when this goes.
class Rule_Runs {
public:
    /// Throws std::runtime_error when the folder cannot be made.
    Rule_Runs(std::string valgrind, std::string tool, const std::string& rule);
    Rule_Runs(const Rule_Runs&) = delete;
    Rule_Runs& operator=(const Rule_Runs&) = delete;
    ~Rule_Runs();

    /// The child's work: in the contained loader, each run in turn, the last
    /// one in place of the loader (exec), an earlier one that fails ending
    /// the loader as it ended.
    Work work(const Child_Task& task) const;

    /// The seconds the child may take, for `seconds` without valgrind.
    double seconds(double seconds) const;

    /// The rule's verdict once valgrind's XML is read: a FAIL naming the
    /// first error and counting the rest, or one saying that the XML is
    /// malformed, cut short or missing; else `own`, whose PASS says what the
    /// runs could not see.
    Judgement judge(Judgement own, const std::string& library) const;

private:
    std::string valgrind_;
    std::string tool_;
    std::string folder_;
    std::vector<Valgrind_Run> runs_;
};

/// What Rule_Runs::judge does, for the runs `runs` whose XML lies in
/// `folder` ("TOOL.PID.xml"), the library under test being `library`.
Judgement judge_runs(Judgement own, const std::vector<Valgrind_Run>& runs,
                     const std::string& folder, const std::string& library);

/// The tool's own path, for its child mode; "" when it cannot be read.
std::string tool_path();

/// The child mode, given the words after child_mode: the report's
/// descriptor and the task. Gives the exit status.
int child_main(const std::vector<std::string>& arguments);

} // namespace handler_inspect::memcheck

#endif // HANDLER_INSPECT_UNDER_VALGRIND_H
