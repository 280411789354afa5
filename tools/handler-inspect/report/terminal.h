// terminal.h - signs of life on a terminal: a progress line on stderr, and
// colour. A pipe or a file gets neither, and so the same bytes as ever.
#ifndef HANDLER_INSPECT_REPORT_TERMINAL_H
#define HANDLER_INSPECT_REPORT_TERMINAL_H

#include <cstddef>
#include <string>

#include "progress.h"

namespace handler_inspect {

/// Whether `fd` is a terminal that wants colour and progress: a tty, with
/// NO_COLOR unset and TERM not "dumb".
bool lively_terminal(int fd);

/// A progress line on stderr ("[3/19 done] probe on lib.so"), redrawn as work
/// begins and ends; does nothing unless enabled.
class Terminal_Progress : public Progress {
public:
    explicit Terminal_Progress(bool enabled) : enabled_(enabled) {}
    Terminal_Progress(const Terminal_Progress&) = delete;
    Terminal_Progress& operator=(const Terminal_Progress&) = delete;
    ~Terminal_Progress() override { clear(); }

    void begin(std::size_t total) override;
    void started(const std::string& library, const std::string& what) override;
    void finished() override;
    /// Removes the line, before anything else is written to the terminal.
    void clear();

private:
    void draw();

    bool enabled_;
    bool shown_ = false;
    std::size_t total_ = 0;
    std::size_t done_ = 0;
    std::string library_;
    std::string what_;
};

} // namespace handler_inspect

#endif // HANDLER_INSPECT_REPORT_TERMINAL_H
