// The rules of probe_instances.
#include <map>

#include "alloc_hooks.h"
#include "rules/child.h"

namespace handler_inspect {

namespace {

/// The records of one probe on an empty table: each named after its key,
/// and all of one non-empty type, `type` (set by the first probe). Empty
/// when they are.
std::string probe_problem(const Table& table, std::string& type)
{
    for (const auto& [key, record] : table) {
        if (check_on("probe.record") && !record) {
            return "the entry " + in_quotes(key) + " holds no record";
        }
        if (!record) {
            continue;
        }
        if (check_on("probe.name-is-key") && record->name != key) {
            return "the record under " + in_quotes(key) + " is named " + in_quotes(record->name);
        }
        if (check_on("probe.type-set") && record->type.empty()) {
            return "the record under " + in_quotes(key) + " has an empty type";
        }
        if (type.empty()) {
            type = record->type;
        } else if (check_on("probe.one-type") && record->type != type) {
            return "the record under " + in_quotes(key) + " has the type " +
                   in_quotes(record->type) + ", and another has " + in_quotes(type);
        }
    }
    return "";
}

} // namespace

Judgement rule_probe(Subject& subject)
{
    Handler handler = new_handler(subject);
    std::string type;
    for (int round = 0; round < 2; ++round) {
        Table& table = kept_table();
        const int status = probe(subject, handler.get(), table);
        if (check_on("probe.status") && status != 0) {
            return fail("probe_instances returned " + std::to_string(status));
        }
        const std::string problem = probe_problem(table, type);
        if (!problem.empty()) {
            return fail(problem);
        }
    }
#ifdef HANDLER_INSPECT_STAND_IN
    // The stand-in framework tells the type name the handler gave its base.
    const char* type_name = handler->type_name();
    if (check_on("probe.type-name") && !type.empty() &&
        (type_name == nullptr || type != type_name)) {
        return fail("the records have the type " + in_quotes(type) +
                    ", not the handler's type name " +
                    (type_name == nullptr ? std::string("(none)") : in_quotes(type_name)));
    }
#endif
    Judgement judgement = pass();
    judgement.type = type;
    return judgement;
}

Judgement rule_probe_keeps_others(Subject& subject)
{
    Handler handler = new_handler(subject);
    Table& table = kept_table();
    const Planted kept =
        plant(table, {"!handler-inspect neighbour", "~handler-inspect neighbour"}, "neighbour");
    for (int round = 0; round < 2; ++round) {
        probe(subject, handler.get(), table);
        for (const auto& [key, expected] : kept) {
            const auto it = table.find(key);
            if (check_on("probe-keeps-others.present") && it == table.end()) {
                return fail("the entry " + in_quotes(key) + " is gone");
            }
            if (it == table.end()) {
                continue;
            }
            if (check_on("probe-keeps-others.same-record") && it->second != expected.first) {
                return fail("the entry " + in_quotes(key) + " holds another record");
            }
            if (check_on("probe-keeps-others.unchanged") && it->second &&
                snapshot(*it->second) != expected.second) {
                return fail("the record under " + in_quotes(key) + " was changed");
            }
        }
    }
    return pass();
}

Judgement rule_probe_replaces(Subject& subject)
{
    Handler handler = new_handler(subject);
    const auto keys = owned_keys(subject, handler.get());
    if (keys.empty()) {
        return skip("the handler probes no instances");
    }
    Table& table = kept_table();
    for (int round = 0; round < 2; ++round) {
        const Planted old = plant(table, keys, "stale");
        probe(subject, handler.get(), table);
        for (const auto& [key, before] : old) {
            const auto it = table.find(key);
            if (check_on("probe-replaces.present") && (it == table.end() || !it->second)) {
                return fail("the entry " + in_quotes(key) + " is gone");
            }
            if (it == table.end() || !it->second) {
                continue;
            }
            if (check_on("probe-replaces.fresh") && it->second == before.first) {
                return fail("the entry " + in_quotes(key) + " still holds the old record");
            }
            const Instance& fresh = *it->second;
            if (check_on("probe-replaces.nothing-merged") && it->second != before.first &&
                (fresh.options.count("handler_inspect_marker") != 0 ||
                 fresh.logon_options.count("handler_inspect_marker") != 0 ||
                 fresh.type == "stale" || fresh.uuid == before.first->uuid)) {
                return fail("the new record under " + in_quotes(key) +
                            " took over the old one's content");
            }
            if (check_on("probe-replaces.old-unchanged") &&
                snapshot(*before.first) != before.second) {
                return fail("the old record under " + in_quotes(key) + " was changed");
            }
        }
    }
    return pass();
}

Judgement rule_probe_keeps_no_reference(Subject& subject)
{
    Handler handler = new_handler(subject);
    Table& table = kept_table();
    probe(subject, handler.get(), table);
    for (int round = 0; round < 2; ++round) {
        std::map<std::string, std::weak_ptr<Instance>> earlier;
        for (const auto& [key, record] : table) {
            earlier[key] = record;
        }
        probe(subject, handler.get(), table);
        for (const auto& [key, record] : earlier) {
            if (check_on("probe-keeps-no-reference.released") && !record.expired() &&
                table[key] != record.lock()) {
                return fail("an earlier probe's record under " + in_quotes(key) +
                            " is still held after a later probe replaced it");
            }
        }
        for (const auto& [key, record] : table) {
            if (check_on("probe-keeps-no-reference.sole-holder") && record &&
                record.use_count() != 1) {
                return fail("the record under " + in_quotes(key) + " has " +
                            std::to_string(record.use_count() - 1) + " holders besides the table");
            }
        }
    }
    return pass();
}

Judgement rule_probe_out_of_memory(Subject& subject)
{
    Handler handler = new_handler(subject);
    const auto keys = owned_keys(subject, handler.get());
    Table& table = kept_table();
    table["!handler-inspect neighbour"] = make_record("!handler-inspect neighbour", "neighbour");
    long injected = 0;
    for (const bool holds_owned : {false, true}) {
        if (holds_owned) {
            for (const auto& key : keys) {
                table[key] = make_record(key, "stale");
            }
        }
        for (long index = 0; index < 10000; ++index) {
            const Table before = table;
            subject.step(Call::probe_instances);
            const alloc_hooks::Scope scope;
            alloc_hooks::fail_allocation(index); // armed right before the call
            bool threw = false;
            try {
                handler->probe_instances(table);
            } catch (...) {
                threw = true;
            }
            alloc_hooks::disarm();
            const auto since = scope.since();
            if (!threw) {
                if (check_on("probe-out-of-memory.noticed") && since.failures != 0) {
                    return fail("allocation " + std::to_string(index) +
                                " failed, and probe_instances returned as if nothing had");
                }
                break;
            }
            ++injected;
            if (check_on("probe-out-of-memory.only-on-failure") && since.failures == 0) {
                return fail("probe_instances threw although no allocation failed");
            }
            if (check_on("probe-out-of-memory.table-kept") && table != before) {
                return fail("with allocation " + std::to_string(index) +
                            " failing, the table changed");
            }
            if (check_on("probe-out-of-memory.no-leak") && since.live() != 0) {
                return fail("with allocation " + std::to_string(index) + " failing, " +
                            std::to_string(since.live()) + " blocks leaked");
            }
        }
    }
    if (check_on("probe-out-of-memory.reached") && injected == 0) {
        return fail("no allocation failure reached probe_instances");
    }
    return pass();
}

} // namespace handler_inspect
