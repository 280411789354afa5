// containment/paths.h - the two paths a loader is contained along, each in a
// file of its own: namespaces.cpp and fallback.cpp.
#ifndef HANDLER_INSPECT_CONTAINMENT_PATHS_H
#define HANDLER_INSPECT_CONTAINMENT_PATHS_H

#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "containment/containment.h"

namespace handler_inspect::contain {

/// The namespace path, if this kernel allows it to the tool (tried in a
/// throw-away child); otherwise null, with the error number in `error`.
std::unique_ptr<Path> namespace_path(int& error);

/// The fallback, for the reason `why` the namespaces are not used.
std::unique_ptr<Path> fallback_path(const std::string& why);

/// The pids a library must not signal, stop or trace in the fallback: the
/// tool and its ancestors.
std::vector<pid_t> tool_and_ancestors();

/// In the loader: installs the seccomp filter that keeps it and all it starts
/// from every process but its own group (signals, tracing, limits,
/// scheduling, memory), `ancestors` named among those it must not reach; 0
/// or the error number.
int loader_filter(const std::vector<pid_t>& ancestors);

/// Whether this kernel lets the tool install a seccomp filter: 0 or the error
/// number, tried in a throw-away child.
int seccomp_allowed();

} // namespace handler_inspect::contain

#endif // HANDLER_INSPECT_CONTAINMENT_PATHS_H
