// output.h - where the report goes: stdout, or a file written whole and then
// renamed into place, so that a run that fails half-way leaves an earlier
// report of the same name as it was. Until then the file has no name (it is
// made with O_TMPFILE), so that nothing a library starts can find it, write
// into it or put a link in its place; it is named only once the last child
// has ended, in the folder opened at the start.
#ifndef HANDLER_INSPECT_REPORT_OUTPUT_H
#define HANDLER_INSPECT_REPORT_OUTPUT_H

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "report/renderer.h"

namespace handler_inspect {

/// The report could not be written: "cannot write the report: ...".
class Write_Error : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Output : public Sink {
public:
    /// To `path`, or to stdout when it is empty. Opens its folder and the
    /// file without a name at once, so that a folder that does not exist is
    /// told before any work is done; throws Write_Error.
    explicit Output(std::string path);
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    /// Drops the file unless commit() named it.
    ~Output() override;

    void write(std::string_view text) override;
    void flush() override;
    /// Writes what is left and, for a file, gives it its name, in place of
    /// whatever has that name (a link included), in the folder opened at the
    /// start. Call it once no child runs.
    void commit();

    /// Called before anything reaches the terminal, to clear a progress line.
    void before_writing(std::function<void()> clear) { before_writing_ = std::move(clear); }

private:
    /// A new name in the folder for the file, whose content is written or
    /// linked there by `make`; throws Write_Error.
    template <class Make>
    std::string named_file(Make make);

    std::string path_;
    std::string name_;      ///< the file's name in its folder
    int folder_ = -1;       ///< the folder, opened once
    bool unnamed_ = false;  ///< the file is open and has no name: to commit
    bool linkable_ = false; ///< made with O_TMPFILE, so it can be linked
    int fd_ = -1;
    std::string buffer_;
    std::function<void()> before_writing_;
};

/// Writes `text` to stdout in full; throws Write_Error.
void write_stdout(std::string_view text);

} // namespace handler_inspect

#endif // HANDLER_INSPECT_REPORT_OUTPUT_H
