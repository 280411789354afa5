// The report as text: a header per library, a line per verdict, then the
// containment and the counts.
#include "report/renderer.h"
#include "text.h"

namespace handler_inspect {

namespace {

const char* colour_of(Result result)
{
    switch (result) {
    case Result::pass: return "\x1b[32m";
    case Result::fail: return "\x1b[31m";
    case Result::skip: return "\x1b[33m";
    }
    return "";
}

class Text_Renderer : public Renderer {
public:
    Text_Renderer(Sink& sink, const Style& style) : sink_(sink), style_(style) {}

    void begin(const Run_Summary& /*summary*/) override {}

    void library(const Library_Report& report) override
    {
        std::string text = "== " + one_line(target_name(report)) + "\n";
        for (const auto& verdict : report.verdicts) {
            const std::string word = result_word(verdict.result);
            text += style_.colour ? colour_of(verdict.result) + word + "\x1b[0m" : word;
            text += " " + verdict.rule + (verdict.why.empty() ? "" : ": " + verdict.why) + "\n";
            if (style_.show_output && !verdict.output.empty()) {
                text += indented_output(verdict.output, verdict.output_cut, "    | ");
            }
        }
        if (!report.type.empty()) {
            text += "NOTE the handler's records have the type \"" + one_line(report.type) + "\"\n";
        }
        sink_.write(text);
        sink_.flush();
    }

    void end(const Run_Summary& summary) override
    {
        std::string text = "Containment: " + summary.containment + "\n";
        if (summary.files_skipped > 0) {
            text += "Skipped " + std::to_string(summary.files_skipped) +
                    (summary.files_skipped == 1 ? " file" : " files") +
                    " in folders that are not ELF shared objects\n";
        }
        sink_.write(text + closing_line(summary) + "\n");
    }

private:
    Sink& sink_;
    Style style_;
};

} // namespace

std::unique_ptr<Renderer> make_text_renderer(Sink& sink, const Style& style)
{
    return std::make_unique<Text_Renderer>(sink, style);
}

} // namespace handler_inspect
