// renderer.h - a run's verdicts as a report, one renderer per format. A
// renderer is given each library's report in order as it is ready, so that
// a run over many libraries keeps only what is not yet written.
#ifndef HANDLER_INSPECT_REPORT_RENDERER_H
#define HANDLER_INSPECT_REPORT_RENDERER_H

#include <memory>
#include <string>
#include <string_view>

#include "options.h"
#include "report/verdict.h"

namespace handler_inspect {

/// Where a report goes; write() throws Write_Error when it cannot.
class Sink {
public:
    Sink() = default;
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    virtual ~Sink() = default;
    virtual void write(std::string_view text) = 0;
    /// The end of a piece worth showing at once (a library's verdicts).
    virtual void flush() = 0;
};

/// How to show verdicts.
struct Style {
    bool colour = false;      ///< PASS, FAIL and SKIP in colour (a terminal)
    bool show_output = false; ///< each child's captured output under its verdict
    bool strict = false;      ///< a SKIP fails the run
};

class Renderer {
public:
    Renderer() = default;
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;
    virtual ~Renderer() = default;
    virtual void begin(const Run_Summary& summary) = 0; ///< containment and strictness are known
    virtual void library(const Library_Report& report) = 0;
    virtual void end(const Run_Summary& summary) = 0; ///< every count is known
};

std::unique_ptr<Renderer> make_renderer(Format format, Sink& sink, const Style& style);

/// "N passed, M failed[, K skipped]", and what --strict made of the skips.
std::string closing_line(const Run_Summary& summary);

/// The version of the JSON report's layout, its "schema" member.
constexpr int json_schema = 1;

/// A library's name in a report: "PATH (FACTORY)", or "PATH" without one.
std::string target_name(const Library_Report& report);

/// Captured output as indented lines: valid UTF-8, control characters
/// escaped, line breaks kept; each line starts with `indent`.
std::string indented_output(std::string_view output, bool cut, const std::string& indent);

} // namespace handler_inspect

#endif // HANDLER_INSPECT_REPORT_RENDERER_H
