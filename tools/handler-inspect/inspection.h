// inspection.h - plain inspection of one target: one child asks the handler
// everything (child.h), and its report, checked against its schema, becomes
// an Inspection; so does the one line why there is none.
#ifndef HANDLER_INSPECT_INSPECTION_H
#define HANDLER_INSPECT_INSPECTION_H

#include <cstddef>
#include <memory>

#include "discovery.h"
#include "targets.h"

namespace handler_inspect {

std::unique_ptr<Target_Work> inspect_work(const Target& target);

/// How many children inspect_work(target) runs: one, or none for a target
/// that is not a library with a factory.
std::size_t inspect_children(const Target& target);

} // namespace handler_inspect

#endif // HANDLER_INSPECT_INSPECTION_H
