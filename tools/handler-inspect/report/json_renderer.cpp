// The report as one JSON document. --check, written a library at a time:
//   {"schema": 3, "tool": "handler-inspect", "version": ..., "containment": ...,
//    "strict": false, "libraries": [{"library", "factory", "type", "needs",
//    "rules": [{"rule", "result", "why", "output", "output_cut", "fault",
//    "rerun", "core", "core_missing"}, ...], "faults": [{"kind", "signal", "cause", "where",
//    "threads":
//    [{"thread", "work", "frames": [{"function", "file", "line", "module",
//    "offset", "in_library", "inlined"}]}], "missing"}, ...],
//    "passed", "failed", "skipped"}, ...], "passed", "failed", "skipped",
//    "files_skipped", "passes"}
// Plain inspection of one library: {"schema", "tool", "version", "library",
// "factory", "type_name", "probe_instances", "instances": [{"key", "record",
// "state", "logon"}, ...], "instances_total" (where the report shows only
// the first instances), "needs", "containment", "library_output",
// "library_output_cut"}, or {"schema", "tool", "version", "library",
// "factory", "error"}; of several: {"schema", "tool", "version",
// "containment", "libraries": [each of those, without the first three],
// "error": the first error}. Members in the order of their names.
#include <nlohmann/json.hpp>

#include "report/renderer.h"
#include "text.h"

namespace handler_inspect {

namespace {

std::string dumped(const nlohmann::json& value, const std::string& indent)
{
    const std::string text = escape_terminal_controls(
        value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
    std::string out = indent;
    for (const char c : text) {
        out += c;
        if (c == '\n') {
            out += indent;
        }
    }
    return out;
}

/// `document` with the members every report begins with.
nlohmann::json with_head(const nlohmann::json& document)
{
    nlohmann::json head = {
        {"schema", json_schema}, {"tool", "handler-inspect"}, {"version", HANDLER_INSPECT_VERSION}};
    head.update(document);
    return head;
}

std::string document(const nlohmann::json& value)
{
    return escape_terminal_controls(
               value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)) +
           "\n";
}

/// A plain inspection as a JSON object.
nlohmann::json inspection_json(const Inspection& inspection)
{
    if (!inspection.error.empty()) {
        return {{"library", inspection.library},
                {"factory", inspection.factory},
                {"error", one_line(inspection.error)}};
    }
    auto instances = nlohmann::json::array();
    for (const auto& instance : inspection.instances) {
        instances.push_back({{"key", instance.key},
                             {"record", instance.record.value_or(nullptr)},
                             {"state", instance.state},
                             {"logon", instance.logon}});
    }
    nlohmann::json object = {
        {"library", inspection.library},
        {"factory", inspection.factory},
        {"type_name", inspection.type_name ? nlohmann::json(*inspection.type_name) : nullptr},
        {"probe_instances", inspection.probe_result},
        {"instances", std::move(instances)},
        {"needs", inspection.needs},
        {"containment", inspection.containment},
    };
    if (inspection.instances.size() < inspection.instances_total) {
        object["instances_total"] = inspection.instances_total;
    }
    if (!inspection.output.empty()) {
        object["library_output"] = valid_utf8(inspection.output);
        object["library_output_cut"] = inspection.output_cut;
    }
    return object;
}

/// Where the library failed, as data: a crash, hang or exception, a crash's
/// signal and its cause, the phrase
/// a verdict tells, and each thread's frames, innermost first.
nlohmann::json fault_json(const Fault& fault)
{
    auto threads = nlohmann::json::array();
    for (const auto& thread : fault.threads) {
        auto frames = nlohmann::json::array();
        for (const auto& frame : thread.frames) {
            nlohmann::json shown = {{"function", valid_utf8(frame.function)},
                                    {"module", valid_utf8(frame.module)},
                                    {"offset", frame.offset},
                                    {"in_library", frame.in_library}};
            if (!frame.file.empty()) {
                shown["file"] = valid_utf8(frame.file);
                shown["line"] = frame.line;
            }
            if (frame.inlined) {
                shown["inlined"] = true;
            }
            frames.push_back(std::move(shown));
        }
        threads.push_back({{"thread", thread.id}, {"work", thread.work}, {"frames", frames}});
    }
    auto missing = nlohmann::json::array();
    for (const auto& what : fault.missing) {
        missing.push_back(valid_utf8(what));
    }
    const char* kind = fault.kind == Fault::Kind::crash  ? "crash"
                       : fault.kind == Fault::Kind::hang ? "hang"
                                                         : "exception";
    return {{"kind", kind},
            {"signal", fault.kind == Fault::Kind::crash ? nlohmann::json(signal_name(fault.signal))
                                                        : nlohmann::json()},
            {"cause", valid_utf8(fault.cause)},
            {"where", valid_utf8(fault.where())},
            {"threads", std::move(threads)},
            {"missing", std::move(missing)}};
}

class Json_Renderer : public Renderer {
public:
    explicit Json_Renderer(Sink& sink) : sink_(sink) {}

    void begin(const Run_Summary& summary) override
    {
        several_ = summary.targets > 1;
        if (!summary.check) {
            return; // written whole: its members are in the order of their names
        }
        sink_.write("{\n  \"schema\": " + std::to_string(json_schema) +
                    ",\n  \"tool\": \"handler-inspect\",\n  \"version\": \"" HANDLER_INSPECT_VERSION
                    "\",\n  \"containment\": " +
                    nlohmann::json(summary.containment).dump() + ",\n  \"strict\": " +
                    (summary.strict ? "true" : "false") + ",\n  \"libraries\": [");
    }

    void library(const Library_Report& report) override
    {
        Run_Summary counts;
        counts.count(report);
        auto rules = nlohmann::json::array();
        for (const auto& verdict : report.verdicts) {
            nlohmann::json rule = {{"rule", verdict.rule},
                                   {"result", result_word(verdict.result)},
                                   {"why", verdict.why}};
            if (!verdict.output.empty()) {
                rule["output"] = valid_utf8(verdict.output);
                rule["output_cut"] = verdict.output_cut;
            }
            if (verdict.fault) {
                rule["fault"] = *verdict.fault;
            }
            if (!verdict.rerun.empty()) {
                rule["rerun"] = verdict.rerun;
            }
            if (!verdict.core.empty()) {
                rule["core"] = valid_utf8(verdict.core);
            } else if (!verdict.core_missing.empty()) {
                rule["core_missing"] = valid_utf8(verdict.core_missing);
            }
            rules.push_back(std::move(rule));
        }
        auto faults = nlohmann::json::array();
        for (const auto& fault : report.faults) {
            faults.push_back(fault_json(fault));
        }
        const nlohmann::json entry = {
            {"library", report.library}, {"factory", report.factory}, {"type", report.type},
            {"needs", report.needs},     {"rules", std::move(rules)}, {"passed", counts.passed},
            {"failed", counts.failed},   {"skipped", counts.skipped}, {"faults", std::move(faults)},
        };
        sink_.write((first_ ? "\n" : ",\n") + dumped(entry, "    "));
        first_ = false;
        sink_.flush();
    }

    void inspection(const Inspection& inspection) override
    {
        if (several_) {
            inspections_.push_back(inspection_json(inspection));
        } else {
            sink_.write(document(with_head(inspection_json(inspection))));
        }
    }

    void end(const Run_Summary& summary) override
    {
        if (!summary.check) {
            if (several_) {
                nlohmann::json all = {{"containment", summary.containment},
                                      {"libraries", std::move(inspections_)}};
                if (!summary.first_error.empty()) {
                    all["error"] = one_line(summary.first_error);
                }
                sink_.write(document(with_head(all)));
            }
            return;
        }
        sink_.write(std::string(first_ ? "" : "\n  ") +
                    "],\n  \"passed\": " + std::to_string(summary.passed) +
                    ",\n  \"failed\": " + std::to_string(summary.failed) +
                    ",\n  \"skipped\": " + std::to_string(summary.skipped) +
                    ",\n  \"files_skipped\": " + std::to_string(summary.files_skipped) +
                    ",\n  \"passes\": " + (summary.passes() ? "true" : "false") + "\n}\n");
    }

private:
    Sink& sink_;
    bool first_ = true;
    bool several_ = false;
    nlohmann::json inspections_ = nlohmann::json::array(); ///< of several, until the end
};

} // namespace

std::string json_failure_document(const std::string& line)
{
    return with_head({{"error", one_line(line)}}).dump(2) + "\n";
}

std::unique_ptr<Renderer> make_json_renderer(Sink& sink, const Style& /*style*/)
{
    return std::make_unique<Json_Renderer>(sink);
}

} // namespace handler_inspect
