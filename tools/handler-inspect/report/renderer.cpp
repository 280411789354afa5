// What every renderer shares, and the format table.
#include "report/renderer.h"

#include <algorithm>
#include <stdexcept>

#include "text.h"

namespace handler_inspect {

// Each renderer's file defines its maker.
std::unique_ptr<Renderer> make_text_renderer(Sink& sink, const Style& style);
std::unique_ptr<Renderer> make_json_renderer(Sink& sink, const Style& style);
std::unique_ptr<Renderer> make_junit_renderer(Sink& sink, const Style& style);
std::unique_ptr<Renderer> make_tap_renderer(Sink& sink, const Style& style);
std::string json_failure_document(const std::string& line);

// The table is built once on first use, and find_format hands out pointers into it that stay valid
// for the program's life.
const std::vector<Format>& formats()
{
    // One row per format: its name, whether it shows --check's verdicts
    // alone, its renderer, and what stdout gets when --output's report fails.
    static const std::vector<Format> table = {
        {"text", false, make_text_renderer, nullptr},
        {"json", false, make_json_renderer, json_failure_document},
        {"junit", true, make_junit_renderer, nullptr},
        {"tap", true, make_tap_renderer, nullptr},
    };
    return table;
}

const Format* find_format(std::string_view name)
{
    for (const auto& format : formats()) {
        // The match is exact and case-sensitive; an unknown name gives nullptr.
        if (name == format.name) {
            return &format;
        }
    }
    return nullptr;
}

void Renderer::inspection(const Inspection& /*inspection*/)
{
    // A renderer that does not override this throws here when an inspection reaches it.
    throw std::logic_error("this format shows --check's verdicts alone");
}

std::string closing_line(const Run_Summary& summary)
{
    std::string line =
        std::to_string(summary.passed) + " passed, " + std::to_string(summary.failed) + " failed";
    // The skip part appears only when there are skips: under --strict, 3, 1 and 2 give "3 passed,
    // 1 failed, 2 skipped (--strict: a skip fails the run)".
    if (summary.skipped > 0) {
        line += ", " + std::to_string(summary.skipped) + " skipped";
        if (summary.strict) {
            line += " (--strict: a skip fails the run)";
        }
    }
    return line;
}

std::string target_name(const Library_Report& report)
{
    // A library with no factory is shown alone; otherwise the name is "LIBRARY (FACTORY)".
    return report.factory.empty() ? report.library : report.library + " (" + report.factory + ")";
}

std::string indented_output(std::string_view output, bool cut, const std::string& indent)
{
    std::string text;
    std::size_t at = 0;
    while (at < output.size()) {
        // find gives npos on a last line with no newline, and min clamps it to the end. "a\nb"
        // gives two lines, and a trailing newline adds no empty one. Empty output gives only the
        // cut note, when cut is set.
        const std::size_t end = std::min(output.find('\n', at), output.size());
        text += indent + one_line(output.substr(at, end - at)) + "\n";
        at = end + 1;
    }
    if (cut) {
        text += indent + "(cut: the library printed more)\n";
    }
    return text;
}

} // namespace handler_inspect
