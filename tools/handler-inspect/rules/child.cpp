/*
 * Supplies the helpers that rules running in a child share: records built with a type marker and
 * planted into tables, tables kept alive in a static deque, and calls of the factory and the
 * handler that first announce their step through subject.step. try_factory arms alloc_hooks only
 * after that announcement, disarms it after the call, and records errno and any thrown message.
 * answers_of samples probe_instances, then get_state for the first key that probe found, then
 * logon, and turns each answer or throw into text that differing compares in that same order.
 */
#include "rules/child.h"

#include <cerrno>
#include <deque>
#include <exception>

#include "alloc_hooks.h"
#include "record_json.h"
#include "thrown.h"

namespace handler_inspect {

std::string in_quotes(const std::string& key)
{
    return "\"" + key + "\"";
}

json_spirit::Object snapshot(const Instance& record)
{
    json_spirit::Object object;
    record.dump(object);
    return object;
}

std::shared_ptr<Instance> make_record(const std::string& name, const std::string& type)
{
    auto record = std::make_shared<Instance>();
    record->name = name;
    record->type = type;
    // Every record of one type gets the same uuid: type "x" gives "handler-inspect-x".
    record->uuid = "handler-inspect-" + type;
    record->options["handler_inspect_marker"] = json_spirit::Value(type);
    record->logon_options["handler_inspect_marker"]["by"] = json_spirit::Value(type);
    return record;
}

Table& kept_table()
{
    // A deque, not a vector, because emplace_back on a deque leaves references to earlier elements
    // valid, so a table handed to one rule stays usable while later rules add theirs.
    static std::deque<Table> tables;
    return tables.emplace_back();
}

Planted plant(Table& table, const std::vector<std::string>& keys, const std::string& type)
{
    Planted planted;
    for (const auto& key : keys) {
        auto record = make_record(key, type);
        // The snapshot is taken before the record enters the table, so it holds the content as
        // planted; a key repeated in `keys` overwrites its earlier entry in both maps.
        planted[key] = {record, snapshot(*record)};
        table[key] = record;
    }
    return planted;
}

Handler new_handler(Subject& subject)
{
    subject.step(Call::factory);
    return {subject.factory, subject.factory_name};
}

int probe(const Subject& subject, Instance_Handler* handler, Table& table)
{
    subject.step(Call::probe_instances);
    return ask("probe_instances", [&] { return handler->probe_instances(table); });
}

std::vector<std::string> owned_keys(const Subject& subject, Instance_Handler* handler)
{
    // A kept table rather than a local one, so the records the handler put in it are never
    // released here.
    Table& table = kept_table();
    probe(subject, handler, table);
    std::vector<std::string> keys;
    for (const auto& entry : table) {
        keys.push_back(entry.first);
    }
    return keys;
}

Factory_Call try_factory(Subject& subject, int errno_before, bool null_out, long fail_at)
{
    subject.step(Call::factory);
    Factory_Call call;
    Instance_Handler_Exterminator* out = null_out ? nullptr : &call.gobbler;
    // Set just before the call, so the rule can tell whether the factory changed it.
    errno = errno_before;
    if (fail_at >= 0) {
        alloc_hooks::fail_allocation(fail_at);
    }
    try {
        call.handler = subject.factory(out);
    } catch (...) {
        call.thrown = thrown_exception();
    }
    // Read right after the call and before disarm, so the recorded value is the one the factory
    // left.
    call.error = errno;
    alloc_hooks::disarm();
    return call;
}

namespace {

/// Runs `call` and gives its answer, or what it threw, as text.
template <class Call>
std::string answer(Call&& call)
{
    try {
        return call();
    } catch (...) {
        return "threw " + thrown_exception();
    }
}

} // namespace

Answers answers_of(Instance_Handler* handler)
{
    Answers answers;
    std::string first_key;
    answers.probe = answer([&] {
        Table table;
        const int status = handler->probe_instances(table);
        answers.records = table.size();
        nlohmann::json records = nlohmann::json::object();
        for (const auto& [key, record] : table) {
            // The first key in the table's iteration order; the get_state sample below asks for
            // it, so the probe sample has to run first.
            if (first_key.empty()) {
                first_key = key;
            }
            // A null record becomes JSON null, and only an object has its uuid erased, so the uuid
            // never takes part in a comparison.
            nlohmann::json shown = record ? to_json(*record) : nlohmann::json();
            if (shown.is_object()) {
                shown.erase("uuid");
            }
            records[key] = std::move(shown);
        }
        return std::to_string(status) + " " + compact(records);
    });
    answers.state = answer([&] {
        std::string state = "handler-inspect: not yet answered";
        // With no key the name is null; the preset text shows whether get_state replaced the
        // string.
        handler->get_state(first_key.empty() ? nullptr : first_key.c_str(), state);
        return state;
    });
    answers.logon =
        answer([&] { return std::to_string(handler->logon(nullptr, nullptr, nullptr, nullptr)); });
    return answers;
}

std::string differing(const Answers& a, const Answers& b)
{
    if (a.probe != b.probe) {
        return "probe_instances";
    }
    if (a.state != b.state) {
        return "get_state";
    }
    if (a.logon != b.logon) {
        return "logon";
    }
    return "";
}

} // namespace handler_inspect
