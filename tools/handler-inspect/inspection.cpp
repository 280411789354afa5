#include "inspection.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "agent/instance/instance.h"
#include "agent/instance/instance_handler.h"
#include "loaded_library.h"
#include "record_json.h"
#include "report/renderer.h"
#include "text.h"

namespace handler_inspect {

namespace {

std::string field(const nlohmann::json& record, const char* name)
{
    const auto it = record.find(name);
    return it != record.end() && it->is_string() ? one_line(it->get<std::string>())
                                                 : "(" + std::string(name) + " missing)";
}

[[noreturn]] void malformed(const std::string& why)
{
    throw std::runtime_error("the report from the child is malformed: " + why);
}

/// Whether `object` has `name` as a member of the kind `is_kind` checks.
template <class Check>
bool has(const nlohmann::json& object, const char* name, Check is_kind)
{
    const auto it = object.find(name);
    return it != object.end() && is_kind(*it);
}

} // namespace

void inspect_in_child(const std::string& library_path, const std::string& factory_name,
                      const Channel& channel)
{
    nlohmann::json report;
    // Records stay alive until the process ends: releasing them runs the
    // library's code, and the report is complete without that.
    static auto* table = new Instance_Handler::instances_type;
    try {
        channel.step(Call::load);
        Loaded_Library library(library_path);
        const Factory factory = library.factory(factory_name);
        channel.step(Call::factory);
        Handler handler(factory, factory_name);

        report["library"] = library_path;
        report["factory"] = factory_name;
#ifdef HANDLER_INSPECT_STAND_IN
        const char* type_name = handler->type_name();
        report["type_name"] = type_name == nullptr ? nlohmann::json() : nlohmann::json(type_name);
#else
        report["type_name"] = nullptr; // the agent's base does not tell
#endif
        channel.step(Call::probe_instances);
        report["probe_instances"] =
            ask("probe_instances", [&] { return handler->probe_instances(*table); });
        auto instances = nlohmann::json::array();
        for (const auto& [key, record] : *table) {
            const char* name = key.c_str(); // structured bindings cannot be captured in C++17
            nlohmann::json entry;
            entry["key"] = key;
            entry["record"] = record ? to_json(*record) : nlohmann::json();
            std::string state;
            channel.step(Call::get_state);
            ask("get_state", [&] { return &handler->get_state(name, state); });
            entry["state"] = state;
            channel.step(Call::logon);
            entry["logon"] =
                ask("logon", [&] { return handler->logon(name, nullptr, nullptr, nullptr); });
            instances.push_back(std::move(entry));
        }
        report["instances"] = std::move(instances);
        channel.step(Call::exterminator);
        handler.destroy();
        channel.step(Call::unload);
        library.close();
    } catch (const std::exception& error) {
        report = {{"error", message_of(error.what())}};
    }
    channel.report(compact(report));
}

std::string checked_inspection(const nlohmann::json& report)
{
    if (!report.is_object()) {
        malformed("not an object");
    }
    if (report.contains("error")) {
        if (!report["error"].is_string()) {
            malformed("an error that is not a string");
        }
        return report["error"].get<std::string>();
    }
    const auto is_string = [](const nlohmann::json& value) { return value.is_string(); };
    if (!has(report, "library", is_string) || !has(report, "factory", is_string) ||
        !has(report, "type_name",
             [](const nlohmann::json& v) { return v.is_string() || v.is_null(); }) ||
        !has(report, "probe_instances",
             [](const nlohmann::json& v) { return v.is_number_integer(); }) ||
        !has(report, "instances", [](const nlohmann::json& v) { return v.is_array(); })) {
        malformed("a member is missing or of the wrong kind");
    }
    for (const auto& entry : report["instances"]) {
        if (!entry.is_object() || !has(entry, "key", is_string) ||
            !has(entry, "state", is_string) ||
            !has(entry, "record",
                 [](const nlohmann::json& v) { return v.is_object() || v.is_null(); }) ||
            !has(entry, "logon", [](const nlohmann::json& v) { return v.is_number_integer(); })) {
            malformed("an instance is missing a member or has one of the wrong kind");
        }
    }
    return "";
}

std::string inspection_text(const nlohmann::json& report, bool show_output)
{
    std::string text;
    const auto line = [&text](const std::string& content) { text += content + '\n'; };
    const auto& type_name = report["type_name"];
    line("Library:          " + field(report, "library"));
    line("Factory:          " + field(report, "factory"));
    line("Type name:        " + (type_name.is_string() ? one_line(type_name.get<std::string>())
                                                       : std::string("(not known)")));
    std::string needs;
    const nlohmann::json families = report.value("needs", nlohmann::json::object());
    for (const auto& [family, version] : families.items()) {
        needs += (needs.empty() ? "" : ", ") + one_line(version.get<std::string>());
    }
    line("Needs:            " + (needs.empty() ? std::string("no versioned symbol") : needs));
    line("Containment:      " + field(report, "containment"));
    line("probe_instances:  " + compact(report["probe_instances"]));
    line("Instances:        " + std::to_string(report["instances"].size()));
    for (const auto& entry : report["instances"]) {
        line("");
        line("Instance \"" + field(entry, "key") + "\"");
        const auto& record = entry["record"];
        if (!record.is_object()) {
            line("  (null record)");
        } else {
            line("  type:           " + field(record, "type"));
            line("  name:           " + field(record, "name"));
            line("  uuid:           " + field(record, "uuid"));
            line("  options:        " + compact(record.value("options", nlohmann::json())));
            line("  logon options:  " + compact(record.value("logon_options", nlohmann::json())));
        }
        line("  get_state:      " + field(entry, "state"));
        line("  logon:          " + compact(entry["logon"]));
    }
    if (report.contains("library_output")) {
        const std::string output = report["library_output"].get<std::string>();
        const bool cut = report.value("library_output_cut", false);
        line("");
        if (show_output) {
            line("Library output:");
            text += indented_output(output, cut, "    | ");
        } else {
            line("Library output:   " + one_line(output) + (cut ? " (cut)" : ""));
        }
    }
    return text;
}

} // namespace handler_inspect
