// child.h - the child's side of every piece of work: the plain inspection of
// one factory of a library, or one rule of --check on it. A task is data, all
// a child needs to know: a fork of the tool runs it now, and a process
// started afresh (the tool in a child mode) could run it from the task alone.
#ifndef HANDLER_INSPECT_CHILD_H
#define HANDLER_INSPECT_CHILD_H

#include <string>

#include "options.h"
#include "sandbox.h"

namespace handler_inspect {

struct Child_Task {
    std::string library;
    std::string factory;
    std::string rule; ///< the rule to judge; empty for the plain inspection
    Sequence_Settings sequences{};
};

/// In the child: loads the library the agent's way, does the task and sends
/// its one report through `channel`. The inspection's report is the
/// handler's answers ({"type_name", "probe_instances", "instances": [{"key",
/// "record", "state", "logon"}]}) or {"error"}; a rule's is its judgement
/// ({"result", "why", "type"}). inspection.h and check.h check them.
void run_child_task(const Child_Task& task, const Channel& channel);

/// The task as the work of a child of the Runner.
Work work_of(Child_Task task);

} // namespace handler_inspect

#endif // HANDLER_INSPECT_CHILD_H
