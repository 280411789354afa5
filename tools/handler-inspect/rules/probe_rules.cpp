// The rules of probe_instances.
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "alloc_hooks.h"
#ifdef HANDLER_INSPECT_STAND_IN
#include "agent/testing/framework_hooks.h"
#endif
#include "rules/child.h"

namespace handler_inspect {

namespace {

/// The records of one probe on an empty table: each named after its key,
/// and all of one non-empty type, `type` (set by the first probe).
Judgement judge_records(const Table& table, std::string& type)
{
    // `type` is shared with the caller, so a second call must match the type fixed by the first: a
    // null record, a record whose name differs from its key, an empty type or a second type each
    // fail at the first entry met.
    for (const auto& [key, record] : table) {
        if (!record) {
            return fail("the entry " + in_quotes(key) + " holds no record");
        }
        if (record->name != key) {
            return fail("the record under " + in_quotes(key) + " is named " +
                        in_quotes(record->name));
        }
        if (record->type.empty()) {
            return fail("the record under " + in_quotes(key) + " has an empty type");
        }
        if (type.empty()) {
            type = record->type;
        } else if (record->type != type) {
            return fail("the record under " + in_quotes(key) + " has the type " +
                        in_quotes(record->type) + ", and another has " + in_quotes(type));
        }
    }
    return pass();
}

/// The allocations that probe-out-of-memory fails, in turn, of the `count`
/// that one probe makes: every one where they are few; of many, the first
/// ones, then ones at growing distances, then the last ones, so that the
/// rule costs a few probes' worth however many records a handler has.
std::vector<long> failure_points(long count)
{
    // For 3 allocations the points are 0, 1, 2 and 3. The last point, equal to the count, is one
    // past the allocations the measured probe made.
    constexpr long every_one = 4096; // below this, each allocation in turn
    constexpr long first = 16;
    constexpr long last = 2;
    std::vector<long> points;
    if (count <= every_one) {
        for (long index = 0; index <= count; ++index) {
            points.push_back(index);
        }
        return points;
    }
    for (long index = 0; index < first; ++index) {
        points.push_back(index);
    }
    // Each step grows by half, so the gaps widen: 16, 24, 36, 54, 81, 121 and so on, stopping
    // before the last two. For 10000 allocations that is about twenty points instead of ten
    // thousand.
    for (long index = first; index < count - last; index += index / 2) {
        points.push_back(index);
    }
    // The final points are count - 2, count - 1 and count itself, so failures near the end of a
    // probe are tried too.
    for (long index = count - last; index <= count; ++index) {
        points.push_back(index);
    }
    return points;
}

/// Which record each entry of a table holds, by its key's hash: enough to
/// tell that a table changed, without copying a large one.
std::vector<std::pair<std::size_t, const Instance*>> entries_of(const Table& table)
{
    std::vector<std::pair<std::size_t, const Instance*>> entries;
    entries.reserve(table.size());
    // The vectors are compared whole, so an added or removed entry, a swapped record or a change
    // in iteration order all make two of them differ.
    for (const auto& [key, record] : table) {
        entries.emplace_back(std::hash<std::string>()(key), record.get());
    }
    return entries;
}

} // namespace

Judgement rule_probe(Subject& subject)
{
    Handler handler = new_handler(subject);
    std::string type;
    // The same handler probes twice and both rounds share `type`, so a second probe that reports a
    // different type than the first fails.
    for (int round = 0; round < 2; ++round) {
        Table& table = kept_table();
        const int status = probe(subject, handler.get(), table);
        if (status != 0) {
            return fail("probe_instances returned " + std::to_string(status));
        }
        // A probe must find at least its proxy, so an empty table after a successful probe is a
        // failure, not a skip.
        if (table.empty()) {
            return fail("probe_instances put no record into an empty table: it found no "
                        "instance, not even its proxy");
        }
        Judgement records = judge_records(table, type);
        if (records.result != Result::pass) {
            return records;
        }
    }
#ifdef HANDLER_INSPECT_STAND_IN
    // The stand-in framework tells the type name the handler gave its base.
    const char* type_name = handler->type_name();
    if (!type.empty() && (type_name == nullptr || type != type_name)) {
        return fail("the records have the type " + in_quotes(type) +
                    ", not the handler's type name " +
                    (type_name == nullptr ? std::string("(none)") : in_quotes(type_name)));
    }
#endif
    // The records' type travels out in the judgement so the report can show it.
    Judgement judgement = pass();
    judgement.type = type;
    return judgement;
}

Judgement rule_probe_constructor_fields(Subject& subject)
{
#ifdef HANDLER_INSPECT_STAND_IN
    // The stand-in's constructor gives each new record a uuid and logon
    // options that no handler gives one by chance, so that one it
    // overwrites shows; an SDK's constructor gives what it gives.
    json_spirit::Object seed;
    seed["by"] = json_spirit::Value(std::string("the record constructor"));
    agent_testing::set_instance_seed("handler-inspect constructor uuid", {},
                                     {{"handler_inspect_seed", seed}});
#endif
    // A default-built record holds the uuid and logon options that the constructor gives; any
    // probed record that differs in either one had them set by the handler.
    const Instance constructed;
    Handler handler = new_handler(subject);
    for (int round = 0; round < 2; ++round) {
        Table& table = kept_table();
        probe(subject, handler.get(), table);
        for (const auto& [key, record] : table) {
            // The uuid is checked first, so when both differ the message names the uuid.
            const bool own_uuid = record && record->uuid != constructed.uuid;
            if (own_uuid || (record && record->logon_options != constructed.logon_options)) {
                return fail("the record under " + in_quotes(key) + " has " +
                            (own_uuid ? "a uuid of its own, not the one"
                                      : "logon options of its own, not those") +
                            " the agent's record constructor gave it");
            }
        }
    }
    return pass();
}

Judgement rule_probe_keeps_others(Subject& subject)
{
    Handler handler = new_handler(subject);
    Table& table = kept_table();
    // The keys start with "!" and "~", so they are not among the handler's own. Each planted entry
    // keeps its record pointer and a snapshot of its content, so after each probe the entry must
    // still be there, with the same record, unchanged.
    const Planted kept =
        plant(table, {"!handler-inspect neighbour", "~handler-inspect neighbour"}, "neighbour");
    for (int round = 0; round < 2; ++round) {
        probe(subject, handler.get(), table);
        for (const auto& [key, expected] : kept) {
            const auto it = table.find(key);
            if (it == table.end()) {
                return fail("the entry " + in_quotes(key) + " is gone");
            }
            if (it->second != expected.first) {
                return fail("the entry " + in_quotes(key) + " holds another record");
            }
            if (snapshot(*it->second) != expected.second) {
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
    // With no keys of its own there is nothing to replace, so the rule is skipped.
    if (keys.empty()) {
        return skip("the handler probes no instances");
    }
    Table& table = kept_table();
    for (int round = 0; round < 2; ++round) {
        // Stale records are planted again each round, so both probes must replace them with new
        // objects.
        const Planted old = plant(table, keys, "stale");
        probe(subject, handler.get(), table);
        for (const auto& [key, before] : old) {
            const auto it = table.find(key);
            if (it == table.end() || !it->second) {
                return fail("the entry " + in_quotes(key) + " is gone");
            }
            if (it->second == before.first) {
                return fail("the entry " + in_quotes(key) + " still holds the old record");
            }
            const Instance& fresh = *it->second;
            // A new record counts as a copy of the old one if it carries the marker option, the
            // type "stale" or the old uuid.
            if (fresh.options.count("handler_inspect_marker") != 0 ||
                fresh.logon_options.count("handler_inspect_marker") != 0 || fresh.type == "stale" ||
                fresh.uuid == before.first->uuid) {
                return fail("the new record under " + in_quotes(key) +
                            " took over the old one's content");
            }
            if (snapshot(*before.first) != before.second) {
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
        // Weak pointers watch the previous probe's records without keeping them alive; one that
        // outlives the next probe while the table holds something else under its key is held
        // elsewhere.
        std::map<std::string, std::weak_ptr<Instance>> earlier;
        for (const auto& [key, record] : table) {
            earlier[key] = record;
        }
        probe(subject, handler.get(), table);
        for (const auto& [key, record] : earlier) {
            if (!record.expired() && table[key] != record.lock()) {
                return fail("an earlier probe's record under " + in_quotes(key) +
                            " is still held after a later probe replaced it");
            }
        }
        for (const auto& [key, record] : table) {
            // A use count of 1 means only the table holds the record; a count of 3, for example,
            // reports 2 other holders.
            if (record && record.use_count() != 1) {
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
    // The first pass fails allocations with only the neighbour in the table; the second also
    // plants stale records under the handler's keys, so failures are tried while replacing as well
    // as while inserting.
    for (const bool holds_owned : {false, true}) {
        if (holds_owned) {
            for (const auto& key : keys) {
                table[key] = make_record(key, "stale");
            }
        }
        long count = 0;
        {
            // The counting probe runs on a copy, so the table the failing probes start from stays
            // as it was.
            Table scratch = table;
            subject.step(Call::probe_instances);
            const alloc_hooks::Scope scope;
            try {
                handler->probe_instances(scratch);
            } catch (...) {
                return fail("probe_instances threw although no allocation failed");
            }
            count = scope.since().allocations();
        }
        for (const long index : failure_points(count)) {
            const auto before = entries_of(table);
            subject.step(Call::probe_instances);
            const alloc_hooks::Scope scope;
            // Arming after the scope opens means the index counts only the allocations made inside
            // this call.
            alloc_hooks::fail_allocation(index); // armed right before the call
            bool threw = false;
            try {
                handler->probe_instances(table);
            } catch (...) {
                threw = true;
            }
            alloc_hooks::disarm();
            const auto since = scope.since();
            // A probe that returns normally either hid a failed allocation, which fails the rule,
            // or made fewer allocations than the index, so the later points are left untried.
            if (!threw) {
                if (since.failures != 0) {
                    return fail("allocation " + std::to_string(index) +
                                " failed, and probe_instances returned as if nothing had");
                }
                break;
            }
            ++injected;
            if (since.failures == 0) {
                return fail("probe_instances threw although no allocation failed");
            }
            // After a throw the table must hold the same keys with the same record pointers, and
            // every block allocated since the scope opened must be freed.
            if (entries_of(table) != before) {
                return fail("with allocation " + std::to_string(index) +
                            " failing, the table changed");
            }
            if (since.live() != 0) {
                return fail("with allocation " + std::to_string(index) + " failing, " +
                            std::to_string(since.live()) + " blocks leaked");
            }
        }
    }
    // If no point ever made the probe throw, the failure handling was never exercised, and the
    // rule fails.
    if (injected == 0) {
        return fail("no allocation failure reached probe_instances");
    }
    return pass();
}

} // namespace handler_inspect
