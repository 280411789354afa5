// containment/paths.h - the two paths a loader is contained along, each in a
// file of its own: namespaces.cpp and fallback.cpp.
#ifndef HANDLER_INSPECT_CONTAINMENT_PATHS_H
#define HANDLER_INSPECT_CONTAINMENT_PATHS_H

#include <memory>
#include <string>

#include "containment/containment.h"

namespace handler_inspect::contain {

/// The namespace path, if this kernel allows it to the tool (tried in a
/// throw-away child); otherwise null, with the error number in `error`.
std::unique_ptr<Path> namespace_path(int& error);

/// The fallback, for the reason `why` the namespaces are not used.
std::unique_ptr<Path> fallback_path(const std::string& why);

} // namespace handler_inspect::contain

#endif // HANDLER_INSPECT_CONTAINMENT_PATHS_H
