/*
 * Draws a progress line on stderr and decides whether a descriptor is a terminal that wants colour
 * and progress. begin() sets the total, started() sets the label, finished() adds one to the done
 * count, and started() and finished() each redraw. Every redraw moves to column one and erases the
 * line before writing the new one, and clear() erases it so that other output starts on a clean
 * line.
 */
#include "report/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "text.h"

namespace handler_inspect {

namespace {

void put(const std::string& text)
{
    // Progress is a courtesy: a terminal that cannot take it loses nothing.
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    (void)written;
}

std::size_t width()
{
    winsize size{};
    // A failed ioctl, as on a pipe, or a width of 10 columns or fewer falls back to 80.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 10) {
        return size.ws_col;
    }
    return 80;
}

} // namespace

bool lively_terminal(int fd)
{
    const char* no_colour = std::getenv("NO_COLOR");
    const char* term = std::getenv("TERM");
    return isatty(fd) == 1 && (no_colour == nullptr || *no_colour == '\0') &&
           (term == nullptr || std::strcmp(term, "dumb") != 0);
}

void Terminal_Progress::begin(std::size_t total)
{
    total_ = total;
    done_ = 0;
}

void Terminal_Progress::started(const std::string& library, const std::string& what)
{
    library_ = one_line(library);
    what_ = what;
    draw();
}

void Terminal_Progress::finished()
{
    ++done_;
    draw();
}

void Terminal_Progress::clear()
{
    if (enabled_ && shown_) {
        put("\r\x1b[K");
        shown_ = false;
    }
}

void Terminal_Progress::draw()
{
    if (!enabled_) {
        return;
    }
    // "[3/19 done] probe on lib.so", the library's path cut from the front
    // to fit the terminal's width.
    std::string line =
        "[" + std::to_string(done_) + "/" + std::to_string(total_) + " done] " + what_ + " on ";
    const std::size_t most = width() - 1;
    // With 80 columns, most is 79; after the 21-character prefix "[3/19 done] probe on " room is
    // 58, so a longer path keeps "..." and its last 55 characters. When the prefix leaves no more
    // than 4 columns, room is still 4.
    const std::size_t room = most > line.size() + 4 ? most - line.size() : 4;
    line +=
        library_.size() <= room ? library_ : "..." + library_.substr(library_.size() - room + 3);
    put("\r\x1b[K" + line);
    shown_ = true;
}

} // namespace handler_inspect
