// renderer.h - a run's results as a report: one renderer per format, each a
// row of the format table. A renderer is given each target's result in
// order as it is ready, so that a run over many libraries keeps only what is
// not yet written. It knows nothing of children or rules: only results.h.
#ifndef HANDLER_INSPECT_REPORT_RENDERER_H
#define HANDLER_INSPECT_REPORT_RENDERER_H

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "results.h"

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

/// How to show results.
struct Style {
    bool colour = false;      ///< PASS, FAIL and SKIP in colour (a terminal)
    bool show_output = false; ///< each child's captured output in full
    bool strict = false;      ///< a SKIP fails the run
};

class Renderer {
public:
    Renderer() = default;
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;
    virtual ~Renderer() = default;
    /// The mode, the number of targets, and under --check the containment
    /// and strictness are known.
    virtual void begin(const Run_Summary& summary) = 0;
    /// --check's verdicts on one target.
    virtual void library(const Library_Report& report) = 0;
    /// Plain inspection of one target. A format that shows verdicts alone
    /// (its row's needs_check) is never given one.
    virtual void inspection(const Inspection& inspection);
    /// Every count, and the containment, are known.
    virtual void end(const Run_Summary& summary) = 0;
};

/// An output format: one row each.
struct Format {
    const char* name;
    bool needs_check; ///< it shows --check's verdicts alone, not plain inspection
    std::unique_ptr<Renderer> (*make)(Sink& sink, const Style& style);
    /// The document that stdout gets when the report meant for --output
    /// could not be made, saying why; null for a format without one.
    std::string (*failure_document)(const std::string& line);
};

/// Every format, the default first.
const std::vector<Format>& formats();

/// The format named `name`, or null.
const Format* find_format(std::string_view name);

/// "N passed, M failed[, K skipped]", and what --strict made of the skips.
std::string closing_line(const Run_Summary& summary);

/// The version of the JSON report's layout, its "schema" member.
constexpr int json_schema = 3;

/// A library's name in a report: "PATH (FACTORY)", or "PATH" without one.
std::string target_name(const Library_Report& report);

/// The lines that show `verdict`'s fault, each one line: its frames, under
/// the first verdict of the report that it stopped; none under the others,
/// whose reason points to that one.
std::vector<std::string> fault_account(const Library_Report& report, const Verdict& verdict);

/// What became of a crash's core file under --core, one line: "PATH", or
/// "none kept: WHY"; "" when none was asked for.
std::string core_text(const Verdict& verdict);

/// Captured output as indented lines: valid UTF-8, control characters
/// escaped, line breaks kept; each line starts with `indent`.
std::string indented_output(std::string_view output, bool cut, const std::string& indent);

} // namespace handler_inspect

#endif // HANDLER_INSPECT_REPORT_RENDERER_H
