// The report as text. --check: a header per library, a line per verdict,
// then the containment and the counts. Plain inspection: each handler's
// answers, a line each, libraries apart by an empty line.
#include <nlohmann/json.hpp>

#include "report/renderer.h"
#include "text.h"

namespace handler_inspect {

namespace {

// Green, red and yellow escape codes; the caller resets with "\x1b[0m" after the word.
const char* colour_of(Result result)
{
    switch (result) {
    case Result::pass: return "\x1b[32m";
    case Result::fail: return "\x1b[31m";
    case Result::skip: return "\x1b[33m";
    }
    return "";
}

/// A JSON value as one line, as the child's report held it, safe to show.
std::string compact(const nlohmann::json& value)
{
    // The replace handler puts a replacement character where a string holds invalid UTF-8, so the
    // dump does not throw, and terminal control characters are then escaped.
    return escape_terminal_controls(
        value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

/// The member `name` of a record, one line, or "(name missing)".
std::string field(const nlohmann::json& record, const char* name)
{
    const auto it = record.find(name);
    // A member that exists but is not a string also shows as "(name missing)".
    return it != record.end() && it->is_string() ? one_line(it->get<std::string>())
                                                 : "(" + std::string(name) + " missing)";
}

std::string inspection_text(const Inspection& inspection, bool show_output)
{
    std::string text;
    const auto line = [&text](const std::string& content) { text += content + '\n'; };
    line("Library:          " + one_line(inspection.library));
    line("Factory:          " + one_line(inspection.factory));
    line("Type name:        " +
         (inspection.type_name ? one_line(*inspection.type_name) : std::string("(not known)")));
    std::string needs;
    // Only the versions are listed, comma-separated; the family keys of the map are not shown.
    for (const auto& [family, version] : inspection.needs) {
        needs += (needs.empty() ? "" : ", ") + one_line(version);
    }
    line("Needs:            " + (needs.empty() ? std::string("no versioned symbol") : needs));
    line("Containment:      " + one_line(inspection.containment));
    line("probe_instances:  " + std::to_string(inspection.probe_result));
    // With 1000 entries of which 300 were kept, this reads "1000 (the first 300 shown: ...)"; with
    // all kept, just the count.
    line("Instances:        " + std::to_string(inspection.instances_total) +
         (inspection.instances.size() < inspection.instances_total
              ? " (the first " + std::to_string(inspection.instances.size()) +
                    " shown: a report has room for 512 KiB of instances)"
              : std::string()));
    for (const auto& instance : inspection.instances) {
        line("");
        line("Instance \"" + one_line(instance.key) + "\"");
        if (!instance.record) {
            line("  (null record)");
        } else {
            const auto& record = *instance.record;
            line("  type:           " + field(record, "type"));
            line("  name:           " + field(record, "name"));
            line("  uuid:           " + field(record, "uuid"));
            // A missing member falls back to a null JSON value and so shows as "null".
            line("  options:        " + compact(record.value("options", nlohmann::json())));
            line("  logon options:  " + compact(record.value("logon_options", nlohmann::json())));
        }
        line("  get_state:      " + one_line(instance.state));
        line("  logon:          " + std::to_string(instance.logon));
    }
    if (!inspection.output.empty()) {
        const std::string output = valid_utf8(inspection.output);
        line("");
        // With show_output the whole output follows as lines prefixed "    | "; otherwise it is
        // folded to one line, marked "(cut)" when more was printed than kept.
        if (show_output) {
            line("Library output:");
            text += indented_output(output, inspection.output_cut, "    | ");
        } else {
            line("Library output:   " + one_line(output) + (inspection.output_cut ? " (cut)" : ""));
        }
    }
    return text;
}

class Text_Renderer : public Renderer {
public:
    Text_Renderer(Sink& sink, const Style& style) : sink_(sink), style_(style) {}

    // The text format has no header, so begin writes nothing.
    void begin(const Run_Summary& /*summary*/) override {}

    void library(const Library_Report& report) override
    {
        std::string text = "== " + one_line(target_name(report)) + "\n";
        for (const auto& verdict : report.verdicts) {
            const std::string word = result_word(verdict.result);
            text += style_.colour ? colour_of(verdict.result) + word + "\x1b[0m" : word;
            text += " " + verdict.rule + (verdict.why.empty() ? "" : ": " + verdict.why) + "\n";
            for (const auto& line : fault_account(report, verdict)) {
                text += "    " + line + "\n";
            }
            if (!verdict.rerun.empty()) {
                text += "    rerun: " + verdict.rerun + "\n";
            }
            const std::string core = core_text(verdict);
            if (!core.empty()) {
                text += "    core: " + core + "\n";
            }
            if (style_.show_output && !verdict.output.empty()) {
                text += indented_output(verdict.output, verdict.output_cut, "    | ");
            }
        }
        // The record type is a note after the verdicts, not a verdict of its own.
        if (!report.type.empty()) {
            text += "NOTE the handler's records have the type \"" + one_line(report.type) + "\"\n";
        }
        sink_.write(text);
        sink_.flush();
    }

    void inspection(const Inspection& inspection) override
    {
        // inspections_ counts every inspection, written or not, and an empty line precedes each
        // written one after the first.
        if (inspection.error.empty()) { // the pipeline has said the error on stderr
            sink_.write((inspections_ > 0 ? "\n" : "") +
                        inspection_text(inspection, style_.show_output));
            sink_.flush();
        }
        ++inspections_;
    }

    void end(const Run_Summary& summary) override
    {
        // A plain inspection run ends without a footer; only --check writes the containment, the
        // skipped files and the closing line.
        if (!summary.check) {
            return;
        }
        std::string text = "Containment: " + summary.containment + "\n";
        if (summary.files_skipped > 0) {
            // One file reads "Skipped 1 file ...", three read "Skipped 3 files ...".
            text += "Skipped " + std::to_string(summary.files_skipped) +
                    (summary.files_skipped == 1 ? " file" : " files") +
                    " in folders that are not ELF shared objects\n";
        }
        sink_.write(text + closing_line(summary) + "\n");
    }

private:
    Sink& sink_;
    Style style_;
    std::size_t inspections_ = 0;
};

} // namespace

std::unique_ptr<Renderer> make_text_renderer(Sink& sink, const Style& style)
{
    return std::make_unique<Text_Renderer>(sink, style);
}

} // namespace handler_inspect
