// core_file.h - a crashed loader's core file, for gdb, under any containment.
//
// The kernel's own core dump cannot be relied on: where it goes is the
// machine's core_pattern (often a pipe to systemd-coredump or apport), the
// loader is not dumpable (it is a fork of the tool, which is not), and a
// loader contained under another user, in a root of read-only binds, could
// not write into the folder the user named anyway. Nor can the tool take one
// with ptrace, which the containment forbids. So the loader writes its own:
// the tool makes an anonymous file that cannot grow past the bound and hands
// it to the loader at its start; on a crash, the recorder writes an ELF core
// of the process into it from its signal handler (the crashed thread's
// registers, the memory that is not in any file, and the notes gdb needs to
// find the rest); once the loader has ended, the tool copies what it holds
// into the folder.
#ifndef HANDLER_INSPECT_CORE_FILE_H
#define HANDLER_INSPECT_CORE_FILE_H

#include <csignal>
#include <cstddef>
#include <string>

namespace handler_inspect::core_file {

/// The bound of a core file unless the caller names another.
constexpr std::size_t default_limit = std::size_t{256} << 20;

/// In the tool: an anonymous file that a child may write a core of at most
/// `limit` bytes into, and that cannot grow past it; -1 with errno set if
/// the kernel gives none.
int make_sink(std::size_t limit) noexcept;

/// In the tool, once the child has ended: copies the core that the child
/// wrote into `sink`, if it wrote one, to a new file `path` (mode 0600).
/// Returns "" when the core was kept, "no core" when the child wrote none,
/// or why it could not be kept. A child may have written anything there:
/// what is copied is bounded by `limit`, and only a file that begins as an
/// ELF core is taken.
std::string keep(int sink, std::size_t limit, const std::string& path);

/// In the crashed loader's signal handler: writes an ELF core of this
/// process into `sink`, at most `limit` bytes. Async-signal-safe. The
/// crashed thread's memory and stack come first; what does not fit is
/// declared without its contents.
void write(int sink, std::size_t limit, const siginfo_t& info, const void* context) noexcept;

} // namespace handler_inspect::core_file

#endif // HANDLER_INSPECT_CORE_FILE_H
