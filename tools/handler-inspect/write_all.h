// write_all.h - one write of a whole buffer to a descriptor, for the tool and
// for its children alike (the loader's crash handler among them). Inline, so
// that the contract's object library takes it without the tool's.
#ifndef HANDLER_INSPECT_WRITE_ALL_H
#define HANDLER_INSPECT_WRITE_ALL_H

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace handler_inspect {

/// Writes all of `bytes` to `fd`, again after EINTR. Returns 0, or the error
/// that stopped it (EIO for a write that took nothing). Async-signal-safe.
inline int write_all(int fd, std::string_view bytes) noexcept
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return written < 0 ? errno : EIO;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

} // namespace handler_inspect

#endif
