// The report as TAP version 14: a subtest per library and factory, a test
// point per rule, a SKIP as "# SKIP" (as "not ok" under --strict), a FAIL's
// reason, where the library crashed, the command that runs the rule again and
// the library's output as YAML diagnostics.
#include <nlohmann/json.hpp>

#include "report/renderer.h"
#include "text.h"

namespace handler_inspect {

namespace {

/// A test point's description: one line, without a '#' that would start a
/// directive.
std::string description(std::string_view text)
{
    // Folds the text to one line and turns each '#' into "\#", so a rule name such as "a#b"
    // becomes "a\#b" and cannot open a directive like "# SKIP" in the middle of a test point.
    std::string out;
    for (const char c : one_line(text)) {
        out += c == '#' ? std::string("\\#") : std::string(1, c);
    }
    return out;
}

/// A YAML scalar: a JSON string is one.
std::string scalar(std::string_view text)
{
    // Makes the text valid UTF-8 and dumps it as a JSON string on one line, with bytes it cannot
    // encode replaced rather than thrown on, before yaml_scalar takes the quoted result.
    return yaml_scalar(nlohmann::json(valid_utf8(text))
                           .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

class Tap_Renderer : public Renderer {
public:
    Tap_Renderer(Sink& sink, const Style& style) : sink_(sink), style_(style) {}

    void begin(const Run_Summary& summary) override
    {
        // The top-level plan "1..N" is written by end() after the last subtest, once count_ is
        // final.
        sink_.write("TAP version 14\n# handler-inspect " HANDLER_INSPECT_VERSION ", containment: " +
                    one_line(summary.containment) + "\n");
    }

    void library(const Library_Report& report) override
    {
        const std::string name = description(target_name(report));
        // A subtest's lines are indented four spaces and open with its own plan, the number of
        // verdicts in the report.
        std::string text =
            "# Subtest: " + name + "\n    1.." + std::to_string(report.verdicts.size()) + "\n";
        bool passes = true;
        int number = 0;
        for (const auto& verdict : report.verdicts) {
            // Under --strict a SKIP is written as "not ok" with a note instead of a "# SKIP"
            // directive, so a TAP reader counts it as failing.
            const bool counts_as_failure =
                verdict.result == Result::fail || (verdict.result == Result::skip && style_.strict);
            // Once any point fails, passes stays false and the subtest's own summary line becomes
            // "not ok".
            passes = passes && !counts_as_failure;
            text += std::string("    ") + (counts_as_failure ? "not ok " : "ok ") +
                    std::to_string(++number) + " - " + description(verdict.rule);
            if (verdict.result == Result::skip && !style_.strict) {
                text += " # SKIP " + description(verdict.why);
            } else if (verdict.result == Result::skip) {
                text += " - skipped, which --strict counts as a failure";
            }
            text += "\n";
            const bool with_output = style_.show_output && !verdict.output.empty();
            // A YAML block between "---" and "..." follows a point that failed, or any point whose
            // rule printed output when show_output is set.
            if (counts_as_failure || with_output) {
                text += "      ---\n";
                if (counts_as_failure) {
                    text += "      message: " + scalar(verdict.why) + "\n";
                    const auto account = fault_account(report, verdict);
                    if (!account.empty()) {
                        text += "      frames:\n";
                        for (const auto& line : account) {
                            text += "        - " + scalar(line) + "\n";
                        }
                    }
                    if (!verdict.rerun.empty()) {
                        text += "      rerun: " + scalar(verdict.rerun) + "\n";
                    }
                    if (!core_text(verdict).empty()) {
                        text += "      core: " + scalar(core_text(verdict)) + "\n";
                    }
                }
                if (with_output) {
                    text += "      output: " + scalar(verdict.output) + "\n";
                }
                text += "      ...\n";
            }
        }
        // count_ numbers subtests across calls: the third library reported gives "ok 3 - NAME" or
        // "not ok 3 - NAME".
        text += std::string(passes ? "ok " : "not ok ") + std::to_string(++count_) + " - " + name +
                "\n";
        sink_.write(text);
        // Flushing after each library shows its results before the next target is run.
        sink_.flush();
    }

    void end(const Run_Summary& summary) override
    {
        sink_.write("1.." + std::to_string(count_) + "\n# " + closing_line(summary) + "\n");
    }

private:
    Sink& sink_;
    Style style_;
    int count_ = 0;
};

} // namespace

std::unique_ptr<Renderer> make_tap_renderer(Sink& sink, const Style& style)
{
    return std::make_unique<Tap_Renderer>(sink, style);
}

} // namespace handler_inspect
