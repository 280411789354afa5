#include "child.h"

#include <cstddef>
#include <exception>
#include <utility>

#include "agent/instance/instance.h"
#include "agent/instance/instance_handler.h"
#include "frame.h"
#include "loaded_library.h"
#include "record_json.h"
#include "rules/rule.h"
#include "thrown.h"

namespace handler_inspect {

namespace {

/// The handler's answers to everything the agent asks of it.
nlohmann::json inspection(const Child_Task& task, const Channel& channel)
{
    nlohmann::json report;
    // Records stay alive until the process ends: releasing them runs the
    // library's code, and the report is complete without that.
    static auto* table = new Instance_Handler::instances_type;
    channel.step(Call::load);
    Loaded_Library library(task.library);
    const Factory factory = library.factory(task.factory);
    channel.step(Call::factory);
    Handler handler(factory, task.factory);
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
    // The instances fill at most half a report; past that they are counted,
    // not shown, so that a handler with very many still has its report.
    constexpr std::size_t shown_bound = frame::max_report_size / 2;
    std::size_t shown_bytes = 0;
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
        shown_bytes += compact(entry).size();
        if (shown_bytes > shown_bound) {
            break;
        }
        instances.push_back(std::move(entry));
    }
    if (instances.size() < table->size()) {
        report["instances_total"] = table->size();
    }
    report["instances"] = std::move(instances);
    channel.step(Call::exterminator);
    handler.destroy();
    channel.step(Call::unload);
    library.close();
    return report;
}

/// The rule's judgement of the library.
nlohmann::json judgement(const Child_Task& task, const Rule& rule, const Channel& channel)
{
    channel.step(Call::load);
    Loaded_Library loaded(task.library);
    const Factory resolved = loaded.factory(task.factory);
    Subject subject{loaded, resolved, task.factory, channel, rule.calls, task.sequences};
    const Judgement found = rule.in_child(subject);
    return {{"result", result_word(found.result)}, {"why", found.why}, {"type", found.type}};
}

} // namespace

void run_child_task(const Child_Task& task, const Channel& channel)
{
    nlohmann::json report;
    if (task.rule.empty()) {
        try {
            report = inspection(task, channel);
        } catch (const std::exception& error) {
            report = {{"error", message_of(error.what())}};
        }
    } else {
        try {
            report = judgement(task, *find_rule(task.rule), channel);
        } catch (const std::exception& error) {
            report = {{"result", "FAIL"}, {"why", message_of(error.what())}, {"type", ""}};
        }
    }
    channel.report(compact(report));
}

Work work_of(Child_Task task)
{
    return [task = std::move(task)](const Channel& channel) { run_child_task(task, channel); };
}

} // namespace handler_inspect
