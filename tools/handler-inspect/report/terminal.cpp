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
    current_ = one_line(library) + ": " + what;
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
    std::string line =
        "[" + std::to_string(done_) + "/" + std::to_string(total_) + " done] " + current_;
    const std::size_t most = width() - 1;
    if (line.size() > most) {
        line = line.substr(0, most - 3) + "...";
    }
    put("\r\x1b[K" + line);
    shown_ = true;
}

} // namespace handler_inspect
