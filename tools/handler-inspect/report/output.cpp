#include "report/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace handler_inspect {

namespace {

void write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            throw Write_Error(std::string("cannot write the report: ") +
                              std::strerror(written < 0 ? errno : EIO));
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

constexpr std::size_t buffer_size = std::size_t{64} << 10;

} // namespace

void write_stdout(std::string_view text)
{
    write_all(STDOUT_FILENO, text);
}

Output::Output(std::string path) : path_(std::move(path))
{
    if (path_.empty()) {
        fd_ = STDOUT_FILENO;
        return;
    }
    std::vector<char> name(path_.begin(), path_.end());
    const std::string suffix = ".XXXXXX";
    name.insert(name.end(), suffix.begin(), suffix.end());
    name.push_back('\0');
    fd_ = mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) {
        throw Write_Error("cannot write the report: " + path_ + ": " + std::strerror(errno));
    }
    temporary_ = name.data();
    // Readable as an ordinary new file would be, not only by its owner.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd_, 0666 & ~mask);
}

Output::~Output()
{
    if (!temporary_.empty()) {
        close(fd_);
        unlink(temporary_.c_str());
    }
}

void Output::write(std::string_view text)
{
    buffer_ += text;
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
    const std::string text = std::move(buffer_);
    buffer_.clear();
    write_all(fd_, text);
}

void Output::commit()
{
    flush();
    if (temporary_.empty()) {
        return;
    }
    if (fsync(fd_) != 0 && errno != EINVAL) {
        throw Write_Error("cannot write the report: " + path_ + ": " + std::strerror(errno));
    }
    if (close(fd_) != 0) {
        fd_ = -1;
        throw Write_Error("cannot write the report: " + path_ + ": " + std::strerror(errno));
    }
    fd_ = -1;
    if (rename(temporary_.c_str(), path_.c_str()) != 0) {
        throw Write_Error("cannot write the report: " + path_ + ": " + std::strerror(errno));
    }
    temporary_.clear();
}

} // namespace handler_inspect
