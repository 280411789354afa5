// containment/landlock.h - the loader's files, network and scope through
// Landlock, which any process may put on itself once it has no_new_privs:
// it reads the system's folders and what it is granted, writes only where it
// is granted, connects and binds no TCP port, and signals or reaches an
// abstract unix socket of no process outside its own domain. The kernel's
// interface is defined here, so that a tool built against older headers
// (Debian 11's, for arm64) still uses what the running kernel offers.
#ifndef HANDLER_INSPECT_CONTAINMENT_LANDLOCK_H
#define HANDLER_INSPECT_CONTAINMENT_LANDLOCK_H

#include <string>
#include <vector>

namespace handler_inspect::contain::landlock {

/// The files a loader may use beyond the system's folders and devices.
struct Grants {
    std::vector<std::string> read;  ///< files and folders it may read and run
    std::vector<std::string> write; ///< folders it may also change, create and remove in
};

/// The Landlock ABI version this kernel offers (1 and up), or 0 with the
/// error number in `error` (ENOSYS, EOPNOTSUPP where it is switched off).
int abi(int& error) noexcept;

/// What the report says of a process confined at `abi`: its files, and at
/// the versions that have them, its TCP ports and abstract unix sockets
/// (unless `network`) and its signals.
std::string description(int abi, bool network);

/// Confines this process and everything it starts at `abi` (stacked on any
/// domain before): the system's folders and `grants.read` to read, the
/// device files every program uses, `grants.write` to change; a path of
/// either that does not exist is left out; no TCP port and no abstract unix
/// socket of another domain unless `network`.
/// 0, or the error number.
int confine(int abi, const Grants& grants, bool network) noexcept;

} // namespace handler_inspect::contain::landlock

#endif // HANDLER_INSPECT_CONTAINMENT_LANDLOCK_H
