/*
 * Sends the report either to stdout or to a file that has no name until commit(). The constructor
 * opens the target's folder and an O_TMPFILE file in it. On file systems without O_TMPFILE, it
 * makes a randomly named file and unlinks it at once. write() buffers text, and flush() sends it.
 * commit() flushes, syncs, gives the content a random temporary name (by link, or by a copy made
 * through named_file), and renames that over the target. The destructor closes a file still
 * unnamed, so a run that never commits leaves nothing behind.
 */
#include "report/output.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>
#include <vector>

#include "text.h"
#include "write_all.h"

namespace handler_inspect {

namespace {

void write_or_throw(int fd, std::string_view text)
{
    if (const int error = write_all(fd, text)) {
        throw Write_Error(std::string("cannot write the report: ") + std::strerror(error));
    }
}

// 64 << 10 is 65536 bytes.
constexpr std::size_t buffer_size = std::size_t{64} << 10;

} // namespace

void write_stdout(std::string_view text)
{
    write_or_throw(STDOUT_FILENO, text);
}

namespace {

[[noreturn]] void cannot_write(const std::string& path, int error)
{
    throw Write_Error("cannot write the report: " + path + ": " + std::strerror(error));
}

/// Six letters and digits for a file's name, from the kernel's random bytes.
std::string random_suffix()
{
    static constexpr std::string_view letters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::array<unsigned char, 6> bytes{};
    // When getrandom gives fewer than six bytes, a seed of pid xor time is used, and byte i takes
    // the seed shifted right by 5i bits (0 to 25).
    if (getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        const auto seed =
            static_cast<unsigned long>(getpid()) ^ static_cast<unsigned long>(std::time(nullptr));
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes.at(i) = static_cast<unsigned char>(seed >> (i * 5));
        }
    }
    std::string suffix;
    for (const unsigned char byte : bytes) {
        suffix += letters[byte % letters.size()];
    }
    return suffix;
}

/// Copies all of `from`, from its start, to `to`; 0 or the error number.
int copy_all(int from, int to)
{
    char buffer[std::size_t{64} << 10];
    for (off_t at = 0;;) {
        // pread reads from an explicit offset, so the copy starts at 0 even though the writes left
        // the file position at the end.
        const ssize_t got = pread(from, buffer, sizeof buffer, at);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) {
                continue;
            }
            return got < 0 ? errno : 0;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t written =
                ::write(to, buffer + done, static_cast<std::size_t>(got - done));
            if (written < 0 && errno == EINTR) {
                continue;
            }
            // A write of zero bytes would loop forever, so it is reported as EIO.
            if (written <= 0) {
                return written < 0 ? errno : EIO;
            }
            done += written;
        }
        at += got;
    }
}

} // namespace

Output::Output(std::string path) : path_(std::move(path))
{
    // With stdout, unnamed_ stays false, so commit() only flushes and the destructor never closes
    // descriptor 1.
    if (path_.empty()) {
        fd_ = STDOUT_FILENO;
        return;
    }
    const std::size_t slash = path_.rfind('/');
    name_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    folder_ = open(folder_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0) {
        cannot_write(path_, errno);
    }
    // A path ending in '/' leaves an empty name, refused as EISDIR once the folder is open.
    if (name_.empty()) {
        close(folder_);
        cannot_write(path_, EISDIR);
    }
    // Readable as an ordinary new file would be, not only by its owner.
    fd_ = openat(folder_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    linkable_ = fd_ >= 0;
    // These errors mean O_TMPFILE is unsupported there, which leads to the fallback; any other
    // error fails at once.
    if (fd_ < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        const int error = errno;
        close(folder_);
        cannot_write(path_, error);
    }
    if (fd_ < 0) {
        // A file system without O_TMPFILE: a file made and unlinked at
        // once, copied to its name in the end.
        try {
            // named_file closes its descriptor after make, so the lambda keeps a close-on-exec
            // duplicate in fd_.
            const std::string made = named_file([this](int fd) {
                fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 0);
                return fd_ >= 0 ? 0 : errno;
            });
            // Once the name is removed, fd_ is the file's only reference; linkable_ stays false,
            // so commit() copies.
            unlinkat(folder_, made.c_str(), 0);
        } catch (...) {
            close(folder_);
            throw;
        }
    }
    unnamed_ = true;
}

template <class Make>
std::string Output::named_file(Make make)
{
    // Up to 100 random names are tried. EEXIST tries another, and any other error throws at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = name_ + "." + random_suffix();
        const int fd =
            openat(folder_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST) {
            continue;
        }
        if (fd < 0) {
            cannot_write(path_, errno);
        }
        const int error = make(fd);
        // A close error counts only when make succeeded; either failure removes the new name so no
        // partial file stays.
        if (close(fd) != 0 && error == 0) {
            const int closing = errno;
            unlinkat(folder_, name.c_str(), 0);
            cannot_write(path_, closing);
        }
        if (error != 0) {
            unlinkat(folder_, name.c_str(), 0);
            cannot_write(path_, error);
        }
        return name;
    }
    cannot_write(path_, EEXIST);
}

Output::~Output()
{
    if (unnamed_) {
        close(fd_);
    }
    if (folder_ >= 0) {
        close(folder_);
    }
}

void Output::write(std::string_view text)
{
    buffer_ += text;
    // Text is held until 64 KiB: three 30 KiB writes flush together on the third, as 90 KiB.
    if (buffer_.size() >= buffer_size) {
        flush();
    }
}

void Output::flush()
{
    if (buffer_.empty()) {
        return;
    }
    if (fd_ == STDOUT_FILENO && before_writing_) {
        before_writing_();
    }
    // The buffer is emptied before writing, so after a Write_Error the same text is not sent again
    // by a later flush.
    const std::string text = std::move(buffer_);
    buffer_.clear();
    write_or_throw(fd_, text);
}

void Output::commit()
{
    flush();
    if (!unnamed_) {
        return;
    }
    // EINVAL means the descriptor does not support syncing, which is accepted.
    if (fsync(fd_) != 0 && errno != EINVAL) {
        cannot_write(path_, errno);
    }
    // A link to the file where /proc is mounted, or as root without it; a
    // copy otherwise, and of a file made without O_TMPFILE.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    std::string name;
    // Linking is tried only for an O_TMPFILE file. A name already taken tries another; any other
    // error ends the loop, and the copy takes over.
    for (int attempt = 0; linkable_ && name.empty() && attempt < 100; ++attempt) {
        const std::string candidate = name_ + "." + random_suffix();
        if (linkat(AT_FDCWD, self.c_str(), folder_, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
            linkat(fd_, "", folder_, candidate.c_str(), AT_EMPTY_PATH) == 0) {
            name = candidate;
        } else if (errno != EEXIST) {
            break;
        }
    }
    if (name.empty()) {
        name = named_file([this](int fd) {
            const int error = copy_all(fd_, fd);
            return error != 0 ? error : fsync(fd) != 0 && errno != EINVAL ? errno : 0;
        });
    }
    const int closed = close(fd_);
    const int closing = errno;
    // Cleared before the close result is checked, so the destructor never closes fd_ a second
    // time.
    unnamed_ = false;
    if (closed != 0) {
        unlinkat(folder_, name.c_str(), 0);
        cannot_write(path_, closing);
    }
    // Within one folder, the rename replaces whatever holds name_ (a link included) in one step.
    if (renameat(folder_, name.c_str(), folder_, name_.c_str()) != 0) {
        const int error = errno;
        unlinkat(folder_, name.c_str(), 0);
        cannot_write(path_, error);
    }
}

} // namespace handler_inspect
