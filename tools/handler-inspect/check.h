// check.h - --check on one target: its rules in the table's order, those
// judged from the file at once, in the parent, and the others each in a
// child; their verdicts, once all are known, are one Library_Report. A rule
// whose verdict an earlier rule decides (a hang in a call it makes, a
// library that does not load) is a SKIP, and its child is ended. For a
// library built for another machine, the rules that run code are a SKIP
// that names the tool to run them with.
#ifndef HANDLER_INSPECT_CHECK_H
#define HANDLER_INSPECT_CHECK_H

#include <cstddef>
#include <memory>

#include "discovery.h"
#include "options.h"
#include "targets.h"

namespace handler_inspect {

std::unique_ptr<Target_Work> check_work(const Target& target, const Options& options);

/// How many children check_work(target, options) runs.
std::size_t check_children(const Target& target, const Options& options);

} // namespace handler_inspect

#endif // HANDLER_INSPECT_CHECK_H
