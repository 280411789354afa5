// The report as one JSON document, written a library at a time:
//   {"schema": 1, "tool": "handler-inspect", "version": ..., "containment": ...,
//    "strict": false, "libraries": [{"library", "factory", "type", "needs",
//    "rules": [{"rule", "result", "why", "output", "output_cut"}, ...],
//    "passed", "failed", "skipped"}, ...], "passed", "failed", "skipped",
//    "files_skipped", "passes"}
#include <nlohmann/json.hpp>

#include "report/renderer.h"
#include "text.h"

namespace handler_inspect {

namespace {

std::string dumped(const nlohmann::json& value, const std::string& indent)
{
    const std::string text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out = indent;
    for (const char c : text) {
        out += c;
        if (c == '\n') {
            out += indent;
        }
    }
    return out;
}

class Json_Renderer : public Renderer {
public:
    explicit Json_Renderer(Sink& sink) : sink_(sink) {}

    void begin(const Run_Summary& summary) override
    {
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
            rules.push_back(std::move(rule));
        }
        const nlohmann::json entry = {
            {"library", report.library}, {"factory", report.factory}, {"type", report.type},
            {"needs", report.needs},     {"rules", std::move(rules)}, {"passed", counts.passed},
            {"failed", counts.failed},   {"skipped", counts.skipped},
        };
        sink_.write((first_ ? "\n" : ",\n") + dumped(entry, "    "));
        first_ = false;
        sink_.flush();
    }

    void end(const Run_Summary& summary) override
    {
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
};

} // namespace

std::unique_ptr<Renderer> make_json_renderer(Sink& sink, const Style& /*style*/)
{
    return std::make_unique<Json_Renderer>(sink);
}

} // namespace handler_inspect
