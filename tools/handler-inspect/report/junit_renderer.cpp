// The report as JUnit XML, as CI servers read it: a <testsuite> per library
// and factory, a <testcase> per rule, a FAIL as <failure>, a SKIP as
// <skipped> (as <failure> under --strict), and the library's output in
// <system-out>. A failure's text holds where the library crashed and the
// command that runs the rule again.
#include "report/renderer.h"
#include "text.h"

namespace handler_inspect {

namespace {

/// ` NAME="VALUE"`, the value one line and escaped.
std::string attribute(const char* name, std::string_view value)
{
    constexpr char quote = '"';
    // The value goes through one_line before xml_text, so a newline, quote or ampersand in a rule
    // name or reason cannot break the attribute.
    return std::string(" ") + name + "=" + quote + xml_text(one_line(value)) + quote;
}

std::string property(const char* name, std::string_view value)
{
    // Six spaces of indent sit it inside the suite's <properties> element.
    return "      <property" + attribute("name", name) + attribute("value", value) + "/>\n";
}

class Junit_Renderer : public Renderer {
public:
    Junit_Renderer(Sink& sink, const Style& style) : sink_(sink), style_(style) {}

    void begin(const Run_Summary& summary) override
    {
        // Library reports do not carry the containment, so it is kept from begin and repeated as a
        // property of each suite.
        containment_ = summary.containment;
        sink_.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<testsuites name=\"handler-inspect\">\n");
    }

    void library(const Library_Report& report) override
    {
        Run_Summary counts;
        counts.strict = style_.strict;
        counts.count(report);
        // Counts are recomputed for each library. Under --strict, skips move into failures: 2
        // failed and 1 skipped give failures 3 and skipped 0, and without it 2 and 1. The errors
        // attribute is always 0.
        const int failures = counts.failed + (style_.strict ? counts.skipped : 0);
        const int skipped = style_.strict ? 0 : counts.skipped;
        // The same name serves as the suite's name and as each testcase's classname.
        const std::string name = target_name(report);
        std::string text =
            "  <testsuite" + attribute("name", name) +
            attribute("tests", std::to_string(report.verdicts.size())) +
            attribute("failures", std::to_string(failures)) + attribute("errors", "0") +
            attribute("skipped", std::to_string(skipped)) + ">\n    <properties>\n" +
            property("library", report.library) + property("factory", report.factory) +
            property("containment", containment_);
        if (!report.type.empty()) {
            text += property("type", report.type);
        }
        text += "    </properties>\n";
        for (const auto& verdict : report.verdicts) {
            text +=
                "    <testcase" + attribute("name", verdict.rule) + attribute("classname", name);
            std::string body;
            // The failure's text holds the fault account, then the rerun command and the core.
            // When all three are empty, the failure element closes itself and carries only its
            // message.
            if (verdict.result == Result::fail) {
                std::string account;
                for (const auto& line : fault_account(report, verdict)) {
                    account += line + "\n";
                }
                if (!verdict.rerun.empty()) {
                    account += "rerun: " + verdict.rerun + "\n";
                }
                if (!core_text(verdict).empty()) {
                    account += "core: " + core_text(verdict) + "\n";
                }
                body +=
                    "      <failure" + attribute("message", verdict.why) +
                    (account.empty() ? "/>\n" : ">\n" + xml_text(account) + "      </failure>\n");
            } else if (verdict.result == Result::skip && style_.strict) {
                body += "      <failure" +
                        attribute("message",
                                  "skipped, which --strict counts as a failure: " + verdict.why) +
                        attribute("type", "skipped") + "/>\n";
            } else if (verdict.result == Result::skip) {
                body += "      <skipped" + attribute("message", verdict.why) + "/>\n";
            }
            // Output is attached whatever the result, including a pass, followed by a note when it
            // was cut.
            if (!verdict.output.empty()) {
                body += "      <system-out>" + xml_text(verdict.output) +
                        (verdict.output_cut ? "\n(cut: the library printed more)" : "") +
                        "</system-out>\n";
            }
            // A testcase with no body, a pass with no output, closes itself.
            text += body.empty() ? "/>\n" : ">\n" + body + "    </testcase>\n";
        }
        // Each suite is written and flushed as soon as its library is done, not held until end().
        sink_.write(text + "  </testsuite>\n");
        sink_.flush();
    }

    // The totals live in each suite's attributes, so the closing tag is all that end() adds.
    void end(const Run_Summary& /*summary*/) override { sink_.write("</testsuites>\n"); }

private:
    Sink& sink_;
    Style style_;
    std::string containment_;
};

} // namespace

std::unique_ptr<Renderer> make_junit_renderer(Sink& sink, const Style& style)
{
    return std::make_unique<Junit_Renderer>(sink, style);
}

} // namespace handler_inspect
