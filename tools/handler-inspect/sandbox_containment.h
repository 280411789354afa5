// sandbox_containment.h - how a child is kept from its parent. The tool forks
// a guard for each piece of work; the guard contains the loader (a PID
// namespace, or a subreaper, a session and a seccomp filter where namespaces
// are refused), waits for it and everything it started, and ends with the
// loader's own exit status or signal.
#ifndef HANDLER_INSPECT_SANDBOX_CONTAINMENT_H
#define HANDLER_INSPECT_SANDBOX_CONTAINMENT_H

#include <string>

#include "sandbox.h"

namespace handler_inspect::containment_detail {

/// Prepares the tool for its first child and says how children are
/// contained. Decided once: on first use the tool becomes non-dumpable, its
/// descriptors 0 to 2 are made sure to be open, and whether namespaces are
/// allowed is tried in a throw-away child.
struct Mode {
    bool namespaces = false; ///< a PID and mount namespace a child, or the fallback
    bool pidfd = false;      ///< the kernel gives pidfds for the tool's children
    std::string description; ///< what containment() says
};
const Mode& mode();

/// The descriptors a guard keeps: the end of the control pipe (the tool
/// closes its end to have the child ended), and the write ends of the report
/// and output pipes, which pass on to the loader.
struct Guard_Fds {
    int control;
    int report;
    int output;
};

/// In a freshly forked child of the tool: contains `work`, runs it in the
/// loader, ends everything the loader started once it ends or the control
/// pipe closes, and exits as the loader did.
[[noreturn]] void guard(const Work& work, Guard_Fds fds);

} // namespace handler_inspect::containment_detail

#endif // HANDLER_INSPECT_SANDBOX_CONTAINMENT_H
