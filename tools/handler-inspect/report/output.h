// output.h - where the report goes: stdout, or a file written whole and then
// renamed into place, so that a run that fails half-way leaves an earlier
// report of the same name as it was.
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
    /// To `path`, or to stdout when it is empty. Opens the file's temporary
    /// sibling at once, so that a folder that does not exist is told before
    /// any work is done; throws Write_Error.
    explicit Output(std::string path);
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    /// Removes the temporary file unless commit() renamed it.
    ~Output() override;

    void write(std::string_view text) override;
    void flush() override;
    /// Writes what is left and, for a file, renames it into place.
    void commit();

    /// Called before anything reaches the terminal, to clear a progress line.
    void before_writing(std::function<void()> clear) { before_writing_ = std::move(clear); }

private:
    std::string path_;
    std::string temporary_;
    int fd_ = -1;
    std::string buffer_;
    std::function<void()> before_writing_;
};

/// Writes `text` to stdout in full; throws Write_Error.
void write_stdout(std::string_view text);

} // namespace handler_inspect

#endif // HANDLER_INSPECT_REPORT_OUTPUT_H
