// What every renderer shares, and the choice of one by format.
#include "report/renderer.h"

#include <algorithm>

#include "text.h"

namespace handler_inspect {

std::unique_ptr<Renderer> make_text_renderer(Sink& sink, const Style& style);
std::unique_ptr<Renderer> make_json_renderer(Sink& sink, const Style& style);
std::unique_ptr<Renderer> make_junit_renderer(Sink& sink, const Style& style);
std::unique_ptr<Renderer> make_tap_renderer(Sink& sink, const Style& style);

std::unique_ptr<Renderer> make_renderer(Format format, Sink& sink, const Style& style)
{
    switch (format) {
    case Format::text: return make_text_renderer(sink, style);
    case Format::json: return make_json_renderer(sink, style);
    case Format::junit: return make_junit_renderer(sink, style);
    case Format::tap: return make_tap_renderer(sink, style);
    }
    return make_text_renderer(sink, style);
}

std::string closing_line(const Run_Summary& summary)
{
    std::string line =
        std::to_string(summary.passed) + " passed, " + std::to_string(summary.failed) + " failed";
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
    return report.factory.empty() ? report.library : report.library + " (" + report.factory + ")";
}

std::string indented_output(std::string_view output, bool cut, const std::string& indent)
{
    std::string text;
    std::size_t at = 0;
    while (at < output.size()) {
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
