/*
 * Judges a handler library against its contract: a table states what each operation promises, and
 * each check compares what the agent saw against a Reference built from lone calls, returning an
 * empty Finding when the check passes and a Violation (check name, message) when it does not.
 * Records are compared field by field, with a NaN taken as equal to a NaN. judge_probe and
 * judge_factory run their checks in a fixed order and return the first violation. Expected probe
 * records come from the lone probe's record with the constructor's fields laid over it.
 */
#include "contract/model.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

namespace handler_inspect::contract {

namespace {

// Wraps the text in double quotes without escaping, so a quote inside the text appears as it is.
std::string quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

// The check name is the short tag of the broken promise, such as "probe.fresh"; the message says
// what was seen.
Violation violation(const char* check, std::string message)
{
    return {check, std::move(message)};
}

// Names only the errno values the checks expect to meet; any other prints as its number, so 0
// prints "0" and an unlisted value prints as digits.
std::string errno_text(int error)
{
    switch (error) {
    case 0: return "0";
    case EDOM: return "EDOM";
    case ERANGE: return "ERANGE";
    case EILSEQ: return "EILSEQ";
    case ENOMEM: return "ENOMEM";
    case EINVAL: return "EINVAL";
    default: return std::to_string(error);
    }
}

} // namespace

// Built once, on the first call. row_of indexes it by the enum's numeric value, so the rows must
// stay in the order of Operation's enumerators.
const std::vector<Operation_Row>& operations()
{
    static const std::vector<Operation_Row> rows = {
        {Operation::factory, "factory", false, true,
         "stores the exterminator in the slot first, whatever it held; returns a new handler "
         "and leaves errno alone; out of memory: null, ENOMEM, nothing thrown, nothing left; "
         "a construction that throws: the exception, errno alone, nothing left"},
        {Operation::exterminator, "exterminator", false, true,
         "destroys its handler and nothing else: the other handlers answer as before, and "
         "nothing of the handler is written afterwards; null does nothing"},
        {Operation::probe_instances, "probe_instances", false, true,
         "returns 0 and puts a fresh record under each of its own keys, the same as ever but "
         "for the constructor's fields, which stay; every other entry stays the same record, "
         "unchanged; the table holds its records alone; out of memory, the table as it was"},
        {Operation::get_state, "get_state", false, true,
         "replaces the caller's string with the instance's state, whatever it held, and "
         "returns that very string"},
        {Operation::logon, "logon", false, true, "returns 0, or throws"},
        {Operation::init, "init", true, false, "the base's: no trace on any later answer"},
        {Operation::fini, "fini", true, false, "the base's: no trace on any later answer"},
        {Operation::get_states, "get_states", true, false,
         "fills every state of the caller's map as get_state answers it, over what it held, "
         "and keeps the map's keys"},
        {Operation::logoff, "logoff", true, false, "the base's: no trace on any later answer"},
        {Operation::update_options, "update_options", true, false,
         "the base's: no trace on any later answer, the options given included"},
    };
    return rows;
}

const Operation_Row& row_of(Operation operation)
{
    // at() throws std::out_of_range for an operation whose value lies past the last row.
    return operations().at(static_cast<std::size_t>(operation));
}

std::string Answer::shown() const
{
    // A thrown answer shows as threw "message"; a returned one shows its text as it is, such as 0.
    return threw ? "threw " + quoted(text) : text;
}

bool same_content(const Instance& a, const Instance& b)
{
    // True exactly when differing_field finds no field that differs.
    return differing_field(a, b).empty();
}

namespace {

// Declared ahead because same_value and same_object call each other for nested objects and arrays.
bool same_object(const json_spirit::Object& a, const json_spirit::Object& b);

/// Whether two values hold the same: as their own == has it, but for reals,
/// for reals, where a NaN is the same as a NaN.
bool same_value(const json_spirit::Value& a, const json_spirit::Value& b)
{
    // The types must match first, so an integer 1 and a real 1.0 differ.
    if (a.type() != b.type()) {
        return false;
    }
    switch (a.type()) {
    case json_spirit::obj_type: return same_object(a.get_obj(), b.get_obj());
    case json_spirit::array_type:
        // The four-iterator form also compares lengths, so arrays of different lengths differ even
        // when one is a prefix of the other.
        return std::equal(a.get_array().begin(), a.get_array().end(), b.get_array().begin(),
                          b.get_array().end(), same_value);
    case json_spirit::real_type:
        // A NaN matches only another NaN; other reals use ==, so 0.0 and -0.0 count as the same.
        return std::isnan(a.get_real()) ? std::isnan(b.get_real()) : a.get_real() == b.get_real();
    // Strings, integers, booleans and null fall back to json_spirit's own ==.
    default: return a == b;
    }
}

bool same_object(const json_spirit::Object& a, const json_spirit::Object& b)
{
    // Members are compared pairwise in iteration order: the same names, with the same values, in
    // the same sequence.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.first == y.first && same_value(x.second, y.second);
    });
}

bool same_logon(const Instance::logon_type& a, const Instance::logon_type& b)
{
    // Sizes must match, and each key of a must be found in b with an object that matches; with
    // equal sizes this rules out an extra key on either side.
    return a.size() == b.size() && std::all_of(a.begin(), a.end(), [&b](const auto& entry) {
               const auto other = b.find(entry.first);
               return other != b.end() && same_object(entry.second, other->second);
           });
}

} // namespace

// Returns the name of the first field that differs, checked in the order type, name, uuid,
// options, logon options; "" when all agree. Messages embed this name, and check_probe_content
// tests it against "uuid".
std::string differing_field(const Instance& a, const Instance& b)
{
    if (a.type != b.type) {
        return "type";
    }
    if (a.name != b.name) {
        return "name";
    }
    if (a.uuid != b.uuid) {
        return "uuid";
    }
    if (!same_object(a.options, b.options)) {
        return "options";
    }
    if (!same_logon(a.logon_options, b.logon_options)) {
        return "logon options";
    }
    return "";
}

void Reference::add_record(const std::string& key, const Instance& record)
{
    // emplace inserts only a new key, so the first record added under a key stays, and keys_
    // changes only when a record was added.
    if (records.emplace(key, record).second) {
        // Inserting at upper_bound keeps keys_ sorted as it grows.
        keys_.insert(std::upper_bound(keys_.begin(), keys_.end(), key), key);
    }
}

// Builds the record a probe should put under key: the lone probe's record, with the constructor's
// uuid, the constructor's options overlaid by the handler's (given {a:1, b:2} and lone {b:3} give
// {a:1, b:3}), and the constructor's logon options overlaid by the handler's own.
Instance expected_record(const Reference& reference, const std::string& key,
                         const Constructor_Fields& given)
{
    // at() throws std::out_of_range when the reference holds no record under key; the probe checks
    // pass only keys taken from reference.records.
    const Instance& lone = reference.records.at(key);
    Instance expected = lone;
    expected.uuid = given.uuid;
    // The constructor's options and logon options, with what the handler sets over them.
    expected.options = given.options;
    for (const auto& [option, value] : lone.options) {
        expected.options[option] = value;
    }
    expected.logon_options = given.logon_options;
    for (const auto& [logon, value] : lone.logon_options) {
        // Logon options that the record constructor itself gives (those in blank) keep the given
        // value rather than the lone record's.
        if (reference.blank.logon_options.count(logon) == 0) {
            expected.logon_options[logon] = value;
        }
    }
    return expected;
}

// ---- The checks ----

Finding check_lone_probe(const Table& lone, const Answer& answer)
{
    // A probe that threw passes this test; one that returned anything but "0" fails.
    if (!answer.threw && answer.text != "0") {
        return violation("probe.status", "probe_instances returned " + answer.text);
    }
    // A returned probe must put at least one record, even into an empty table.
    if (!answer.threw && lone.empty()) {
        return violation("probe.found", "probe_instances put no record into an empty table: it "
                                        "found no instance, not even its proxy");
    }
    // Checked whether or not the probe threw: no entry may hold a null record.
    for (const auto& [key, record] : lone) {
        if (!record) {
            return violation("probe.record", "the entry " + quoted(key) + " holds no record");
        }
    }
    return {};
}

Finding check_reference_records(const Reference& reference, const char* type_name)
{
    // A lone probe that threw left no records to examine.
    if (reference.probe.threw) {
        return {};
    }
    for (const auto& [key, record] : reference.records) {
        // Every record must be named after the key it sits under.
        if (record.name != key) {
            return violation("probe.name-is-key", "the record under " + quoted(key) + " is named " +
                                                      quoted(record.name));
        }
        if (record.type.empty()) {
            return violation("probe.type-set",
                             "the record under " + quoted(key) + " has an empty type");
        }
        // reference.type is the one type all records share, so a second type shows as a mismatch
        // here.
        if (record.type != reference.type) {
            return violation("probe.one-type", "the record under " + quoted(key) +
                                                   " has the type " + quoted(record.type) +
                                                   ", and another has " + quoted(reference.type));
        }
        // blank holds what the record constructor gives, so every record must keep its uuid.
        if (record.uuid != reference.blank.uuid) {
            return violation("probe.constructor-fields",
                             "the record under " + quoted(key) + " has the uuid " +
                                 quoted(record.uuid) + ", not the one the record constructor gave");
        }
        // Each logon option of the blank must be kept with an equal object; the record may hold
        // more.
        for (const auto& [logon, value] : reference.blank.logon_options) {
            const auto kept = record.logon_options.find(logon);
            if (kept == record.logon_options.end() || !same_object(kept->second, value)) {
                return violation("probe.constructor-fields",
                                 "the record under " + quoted(key) +
                                     " does not keep the logon option " + quoted(logon) +
                                     " as the record constructor gave it");
            }
        }
    }
    // Skipped when no type name is known or no record exists to compare with.
    if (type_name != nullptr && !reference.records.empty() && reference.type != type_name) {
        return violation("probe.type-name", "the records have the type " + quoted(reference.type) +
                                                ", not the handler's type name " +
                                                quoted(type_name));
    }
    return {};
}

Finding check_same_answer(const Reference& reference, const Call_Key& call, const Answer& answer)
{
    // Only a call that was also made alone is compared; any other call passes.
    const auto lone = reference.answers.find(call);
    if (lone != reference.answers.end() && lone->second != answer) {
        return violation("answer.same", call + " answered " + answer.shown() +
                                            ", where a lone call answered " + lone->second.shown());
    }
    return {};
}

Finding check_records_unchanged(const Held& held)
{
    for (const auto& [address, entry] : held) {
        // held maps an address to a weak reference plus a copy of the record as handed out;
        // records already destroyed are skipped.
        const auto record = entry.record.lock();
        if (!record) {
            continue;
        }
        const std::string field = differing_field(*record, entry.content);
        if (!field.empty()) {
            return violation("records.unchanged",
                             "the " + field + " of the record " + quoted(entry.content.name) +
                                 " (of the type " + quoted(entry.content.type) +
                                 ") changed after it was handed out");
        }
    }
    return {};
}

Finding check_records_not_held(const Held& held)
{
    for (const auto& [address, entry] : held) {
        // use_count counts the shared owners; with 2 agent references and a count of 3, the
        // message reports 1 holder besides the agent's 2.
        const long holders = entry.record.use_count();
        if (holders > entry.agent_references) {
            return violation("records.not-held",
                             "the record " + quoted(entry.content.name) + " has " +
                                 std::to_string(holders - entry.agent_references) +
                                 " holders besides the agent's " +
                                 std::to_string(entry.agent_references));
        }
    }
    return {};
}

Finding check_records_released(const Held& held)
{
    long alive = 0;
    std::string name;
    for (const auto& [address, entry] : held) {
        if (!entry.record.expired()) {
            // Keeps the name of the first live record met, for the message.
            name = name.empty() ? entry.content.name : name;
            ++alive;
        }
    }
    if (alive != 0) {
        return violation("records.released",
                         std::to_string(alive) + " records (" + quoted(name) +
                             " among them) are still alive after the agent released every "
                             "record and destroyed every handler");
    }
    return {};
}

Finding check_probe_own_entries(const Reference& reference, const Probe_Result& probe)
{
    if (probe.answer.threw) {
        return {};
    }
    for (const auto& [key, lone] : reference.records) {
        const auto it = probe.after.find(key);
        // Names whether the entry is missing or null, and notes when the table already held that
        // key before the probe.
        if (it == probe.after.end() || !it->second) {
            const bool held = probe.before.count(key) != 0;
            return violation("probe.own-entries",
                             "the entry " + quoted(key) +
                                 (it == probe.after.end() ? " is missing" : " holds no record") +
                                 (held ? " (the table held a record there before)" : ""));
        }
    }
    return {};
}

Finding check_probe_fresh(const Reference& reference, const Probe_Result& probe)
{
    if (probe.answer.threw) {
        return {};
    }
    // Maps each record pointer to the first key holding it; an emplace that fails means a second
    // key holds the same record.
    std::map<const Instance*, const std::string*> first_key; // one pass, for a table of any size
    for (const auto& [key, record] : probe.after) {
        const auto [at, fresh] = first_key.emplace(record.get(), &key);
        // Null records collide too but are excluded; sharing is reported only when one of the two
        // keys is one of the reference's own keys.
        if (!fresh && record &&
            (reference.records.count(key) != 0 || reference.records.count(*at->second) != 0)) {
            return violation("probe.fresh", "the entries " + quoted(*at->second) + " and " +
                                                quoted(key) + " share one record");
        }
    }
    for (const auto& [key, lone] : reference.records) {
        const auto it = probe.after.find(key);
        if (it == probe.after.end() || !it->second) {
            // Missing or null entries are left to check_probe_own_entries, which judge_probe runs
            // first.
            continue;
        }
        const auto before = probe.before.find(key);
        // Under the same key, the same pointer as before means the probe kept the old record
        // instead of putting a fresh one.
        if (before != probe.before.end() && before->second == it->second) {
            return violation("probe.fresh",
                             "the entry " + quoted(key) + " still holds the record it held before");
        }
        // alive_elsewhere holds records the agent already holds; one of them put here is not
        // fresh.
        if (probe.alive_elsewhere.count(it->second.get()) != 0) {
            return violation("probe.fresh", "the record put under " + quoted(key) +
                                                " is one the agent holds elsewhere already");
        }
    }
    return {};
}

Finding check_probe_content(const Reference& reference, const Probe_Result& probe)
{
    if (probe.answer.threw) {
        return {};
    }
    for (const auto& [key, lone] : reference.records) {
        const auto it = probe.after.find(key);
        if (it == probe.after.end() || !it->second) {
            continue;
        }
        const Instance expected = expected_record(reference, key, probe.given);
        const std::string field = differing_field(*it->second, expected);
        // The constructor's fields: its uuid, its logon options, and every
        // option it gave that the handler does not set.
        std::string dropped = field == "uuid" ? field : "";
        for (const auto& [option, value] : probe.given.options) {
            const auto kept = it->second->options.find(option);
            // Only given options that the lone record does not set must be kept; those it sets
            // come from the handler. The first dropped one is named.
            if (dropped.empty() && lone.options.count(option) == 0 &&
                (kept == it->second->options.end() || !same_value(kept->second, value))) {
                dropped = "the option " + quoted(option);
            }
        }
        for (const auto& [logon, value] : probe.given.logon_options) {
            const auto kept = it->second->logon_options.find(logon);
            // Every given logon option must be kept with an equal object.
            if (dropped.empty() &&
                (kept == it->second->logon_options.end() || !same_object(kept->second, value))) {
                dropped = "the logon option " + quoted(logon);
            }
        }
        // A lost constructor field is reported as such before any other difference in content.
        if (!dropped.empty()) {
            return violation("probe.constructor-fields", "the record put under " + quoted(key) +
                                                             " does not keep " + dropped +
                                                             " as the record constructor gave it");
        }
        const auto before = probe.before.find(key);
        const bool had_old = before != probe.before.end() && before->second;
        // Any other difference is reported by the first differing field, noting whether an old
        // record sat under the key.
        if (!field.empty()) {
            return violation("probe.content",
                             "the record put under " + quoted(key) + " differs in its " + field +
                                 " from the one a lone probe puts" +
                                 (had_old ? " (the table held a record there before)" : ""));
        }
    }
    return {};
}

Finding check_probe_others_kept(const Reference& reference, const Probe_Result& probe)
{
    for (const auto& [key, record] : probe.before) {
        // When the probe returned, its own keys were judged elsewhere; when it threw, every entry,
        // own keys included, must stay as it was.
        if (reference.records.count(key) != 0 && !probe.answer.threw) {
            continue;
        }
        const auto it = probe.after.find(key);
        if (it == probe.after.end()) {
            return violation(
                "probe.others-kept",
                "the entry " + quoted(key) +
                    (record ? " (of the type " + quoted(record->type) + ")" : std::string()) +
                    " is gone");
        }
        // Compared by pointer, so a new record with equal content still counts as another record.
        if (it->second != record) {
            return violation("probe.others-kept",
                             "the entry " + quoted(key) + " holds another record than before");
        }
    }
    return {};
}

Finding check_probe_no_other_keys(const Reference& reference, const Probe_Result& probe)
{
    for (const auto& [key, record] : probe.after) {
        // Checked even when the probe threw: no key may appear that is neither among the lone
        // probe's keys nor already in the table.
        if (reference.records.count(key) == 0 && probe.before.count(key) == 0) {
            return violation("probe.no-other-keys", "the probe put an entry " + quoted(key) +
                                                        " that a lone probe does not put");
        }
    }
    return {};
}

Finding check_probe_sole_holder(const Reference& reference, const Probe_Result& probe)
{
    if (probe.answer.threw) {
        return {};
    }
    for (const auto& [key, lone] : reference.records) {
        const auto it = probe.after.find(key);
        // The table's own reference must be the only one: a count of 3 reports 2 holders besides
        // the table.
        if (it != probe.after.end() && it->second && it->second.use_count() != 1) {
            return violation("probe.sole-holder", "the record put under " + quoted(key) + " has " +
                                                      std::to_string(it->second.use_count() - 1) +
                                                      " holders besides the table");
        }
    }
    return {};
}

Finding check_probe_failure_keeps_table(const Entries& before, const Table& after)
{
    // Same size, and each earlier key still maps to the very same record pointer.
    if (after.size() != before.size()) {
        return violation("probe.out-of-memory-keeps-table",
                         "probe_instances threw, and the table went from " +
                             std::to_string(before.size()) + " to " + std::to_string(after.size()) +
                             " entries");
    }
    for (const auto& [key, record] : before) {
        const auto it = after.find(key);
        if (it == after.end() || it->second != record) {
            return violation("probe.out-of-memory-keeps-table",
                             "probe_instances threw, and the entry " + quoted(key) + " changed");
        }
    }
    return {};
}

Finding check_probe_failure_noticed(long failures, const Answer& answer)
{
    // With no allocation failure nothing is asked; with one, the probe must throw.
    if (failures != 0 && !answer.threw) {
        return violation("probe.out-of-memory-noticed",
                         "an allocation failed, and probe_instances returned " + answer.text +
                             " as if nothing had");
    }
    return {};
}

Finding check_get_state_same_string(const std::string* returned, const std::string* given)
{
    // Compared by address: returning an equal copy fails too.
    if (returned != given) {
        return violation("get_state.same-string",
                         "get_state returned a reference to another string than the caller's");
    }
    return {};
}

Finding check_get_state_replaced(const Reference& reference, const Call_Key& call,
                                 const std::string& state, const std::string& earlier)
{
    const auto lone = reference.answers.find(call);
    // A hint for the message only: if the second half of the earlier content (for "abcdef", "def")
    // still shows in the state, it was likely appended to. An empty earlier string never sets it.
    const bool kept =
        !earlier.empty() && state.find(earlier.substr(earlier.size() / 2)) != std::string::npos;
    // The lone answer's text holds the state already quoted, so the state is quoted before
    // comparing.
    if (lone != reference.answers.end() && !lone->second.threw &&
        lone->second.text != quoted(state)) {
        return violation("get_state.replaced",
                         call + " left " + quoted(state) + " in a string that held " +
                             quoted(earlier) + ", where a lone call answers " +
                             lone->second.shown() +
                             (kept ? ": the earlier content was not replaced" : ""));
    }
    return {};
}

Finding check_logon_kept_options(const Call_Key& call, const json_spirit::Object& before,
                                 const json_spirit::Object& after)
{
    // Any change to the given options, by json_spirit's own ==, fails.
    if (before != after) {
        return violation("logon.options-kept",
                         call + " changed the options object it was given, which it may only read");
    }
    return {};
}

Table_Keys keys_of(const Table& table)
{
    Table_Keys keys;
    for (const auto& [key, record] : table) {
        // Stores each key with the record's raw pointer, so later comparisons see identity, not
        // content.
        keys.emplace_hint(keys.end(), key, record.get());
    }
    return keys;
}

Finding check_tables_kept(const std::string& table, const Table_Keys& before, const Table& after)
{
    // Entries are compared in order, key and pointer; a different record under the same key counts
    // as a change.
    const auto same = [](const auto& kept, const auto& now) {
        return kept.first == now.first && kept.second == now.second.get();
    };
    if (before.size() != after.size() ||
        !std::equal(before.begin(), before.end(), after.begin(), same)) {
        return violation("tables.kept", "the agent's table " + table + " changed (" +
                                            std::to_string(before.size()) + " entries, now " +
                                            std::to_string(after.size()) +
                                            ") though no call was given it");
    }
    return {};
}

Finding check_descriptors_closed(long opened, int lives)
{
    // Half the lives is the bar: with 10 lives, 5 or more extra descriptors fail and 4 pass; with
    // 7, the bar is 3.
    if (opened >= lives / 2) {
        return violation("memory.descriptors-closed",
                         std::to_string(lives) + " lives of a handler left " +
                             std::to_string(opened) + " more file descriptors open");
    }
    return {};
}

Finding check_logon_zero(const Call_Key& call, const Answer& answer)
{
    // 0 or a throw are the only answers allowed.
    if (!answer.threw && answer.text != "0") {
        return violation("logon.zero",
                         call + " returned " + answer.text + "; logon returns 0 or throws");
    }
    return {};
}

Finding check_get_states_filled(const Reference& reference, const States& before,
                                const States& after, const Answer& answer)
{
    if (answer.threw) {
        return {};
    }
    // The keys must be exactly the same before and after: none removed, none added.
    for (const auto& [name, state] : before) {
        if (after.count(name) == 0) {
            return violation("get_states.keys", "get_states removed the entry " + quoted(name));
        }
    }
    for (const auto& [name, state] : after) {
        if (before.count(name) == 0) {
            return violation("get_states.keys", "get_states added an entry " + quoted(name));
        }
        // Looked up by the same call key a lone get_state used, such as get_state("name"); only
        // names with a returned lone answer are compared.
        const auto lone = reference.answers.find("get_state(" + quoted(name) + ")");
        if (lone != reference.answers.end() && !lone->second.threw &&
            lone->second.text != quoted(state)) {
            return violation("get_states.as-get-state",
                             "get_states gave " + quoted(name) + " the state " + quoted(state) +
                                 " (it held " + quoted(before.at(name)) +
                                 "), where get_state answers " + lone->second.shown());
        }
    }
    return {};
}

Finding check_factory_slot(const Factory_Result& call)
{
    // Calling the exterminator the slot held fails first, whatever else happened.
    if (call.earlier_called) {
        return violation("factory.slot", "the factory called the exterminator the slot held");
    }
    // With a null slot there is no slot to judge.
    if (!call.slot_given) {
        return {};
    }
    if (call.slot_after == nullptr) {
        return violation("factory.slot",
                         std::string("the factory left the exterminator slot empty") +
                             (call.construction_refused       ? " when the construction threw"
                              : call.allocation_failures != 0 ? " when memory ran out"
                                                              : ""));
    }
    // A slot that held nothing before passes with any new value; one that held something must now
    // hold another.
    if (call.slot_before != nullptr && call.slot_after == call.slot_before) {
        return violation("factory.slot", "the factory left the slot holding the exterminator it "
                                         "held before, not its own");
    }
    return {};
}

Finding check_factory_handler(const Factory_Result& call)
{
    // Calls where the construction threw or memory ran out are judged by the checks that follow.
    if (call.construction_refused || call.allocation_failures != 0) {
        return {};
    }
    if (!call.thrown.empty()) {
        return violation("factory.handler", "the factory threw " + quoted(call.thrown));
    }
    if (call.handler == nullptr) {
        return violation("factory.handler", "the factory returned no handler (errno " +
                                                errno_text(call.errno_after) + ")");
    }
    return {};
}

Finding check_factory_distinct(const Factory_Result& call,
                               const std::set<const Instance_Handler*>& live)
{
    // A handler pointer equal to one still alive means the factory handed out a live handler
    // again.
    if (call.handler != nullptr && live.count(call.handler) != 0) {
        return violation("factory.distinct", "the factory returned a handler that is still alive");
    }
    return {};
}

Finding check_factory_errno(const Factory_Result& call)
{
    // Where no allocation failed, errno must come back as it was; the message tells apart a
    // refused construction and a null slot.
    if (call.allocation_failures == 0 && call.errno_after != call.errno_before) {
        return violation("factory.errno",
                         "the factory changed errno from " + errno_text(call.errno_before) +
                             " to " + errno_text(call.errno_after) +
                             (call.construction_refused ? " when the construction threw"
                              : call.slot_given         ? ""
                                                        : " with a null slot"));
    }
    return {};
}

Finding check_factory_out_of_memory(const Factory_Result& call)
{
    // Applies only when memory ran out and the construction itself did not throw.
    if (call.allocation_failures == 0 || call.construction_refused) {
        return {};
    }
    if (!call.thrown.empty()) {
        return violation("factory.out-of-memory", "with its allocation failing the factory threw " +
                                                      quoted(call.thrown) +
                                                      " instead of returning null");
    }
    if (call.handler != nullptr) {
        return violation("factory.out-of-memory",
                         "with its allocation failing the factory returned a handler");
    }
    // Null alone is not enough: errno must also be ENOMEM.
    if (call.errno_after != ENOMEM) {
        return violation("factory.out-of-memory",
                         "with its allocation failing the factory set errno " +
                             errno_text(call.errno_after) + ", not ENOMEM");
    }
    return {};
}

Finding check_factory_refused(const Factory_Result& call)
{
    // A refused construction must reach the caller as the exception, not as null or a handler.
    if (call.construction_refused && call.thrown.empty()) {
        return violation(
            "factory.refused",
            std::string("when the handler's construction threw, the factory returned ") +
                (call.handler == nullptr ? "null (errno " + errno_text(call.errno_after) + ")"
                                         : "a handler") +
                " instead of letting the exception through");
    }
    return {};
}

Finding check_factory_nothing_left(const Factory_Result& call)
{
    // Any call that made no handler must leave no block allocated, whatever the reason.
    if (call.handler == nullptr && call.blocks_left != 0) {
        return violation("factory.nothing-left",
                         "a factory call that made no handler (" +
                             std::string(call.construction_refused ? "its construction threw"
                                                                   : "memory ran out") +
                             ") left " + std::to_string(call.blocks_left) + " blocks allocated");
    }
    return {};
}

Finding check_exterminator_null(int errno_before, int errno_after, long allocations, long releases)
{
    // A null exterminator must leave errno as it was and allocate or release nothing.
    if (errno_after != errno_before) {
        return violation("exterminator.null",
                         "the exterminator called with null changed errno to " +
                             errno_text(errno_after));
    }
    if (allocations != 0 || releases != 0) {
        return violation("exterminator.null",
                         "the exterminator called with null allocated or released memory");
    }
    return {};
}

Finding check_no_write_after_free(const void* block, std::size_t size, std::size_t offset)
{
    // A non-null block means a write was found; size and offset say where.
    if (block != nullptr) {
        return violation("exterminator.no-use-after-free",
                         "something wrote into memory that a destroyed handler had released "
                         "(byte " +
                             std::to_string(offset) + " of a block of " + std::to_string(size) +
                             ")");
    }
    return {};
}

Finding check_life_leaves_nothing(long blocks, long bytes)
{
    // Blocks from operator new must net to zero; bytes from malloc fail only when the count is
    // positive.
    if (blocks != 0) {
        return violation("memory.nothing-left",
                         "a handler's life left " + std::to_string(blocks) +
                             " blocks allocated through operator new after the handler and "
                             "every table and string were gone");
    }
    if (bytes > 0) {
        return violation("memory.nothing-left",
                         "a handler's life left at least " + std::to_string(bytes) +
                             " more bytes allocated through malloc each time it was lived");
    }
    return {};
}

Finding check_process_unchanged(const Process_State& before, const Process_State& after)
{
    // Each pair is a message and whether that part of the process changed; the first change in
    // list order is reported. Threads count only when there are more.
    const std::pair<const char*, bool> changes[] = {
        {"a thread of the library's is left running", after.threads > before.threads},
        {"the umask changed", after.umask != before.umask},
        {"a signal's disposition changed", after.signals_ignored != before.signals_ignored ||
                                               after.signals_caught != before.signals_caught},
        {"the calling thread's signal mask changed",
         after.signals_blocked != before.signals_blocked},
        {"the working directory changed", after.directory != before.directory},
        {"the environment changed", after.environment != before.environment},
        {"the locale changed", after.locale != before.locale},
    };
    for (const auto& [what, changed] : changes) {
        if (changed) {
            return violation("process.unchanged", std::string(what) +
                                                      " in the agent's process: the library's only "
                                                      "outputs are its calls' results");
        }
    }
    return {};
}

Finding check_given_untouched(const std::string& given, bool unchanged)
{
    // The caller passes whether the given value stayed the same after the call returned.
    if (!unchanged) {
        return violation("calls.keep-nothing",
                         given + " changed after the call it was given to had returned");
    }
    return {};
}

Finding check_dropped_table_releases(const std::vector<Put_Record>& put)
{
    for (const auto& [key, record] : put) {
        // Each put record must be gone once the table that alone held it was released.
        if (!record.expired()) {
            return violation("records.not-held",
                             "the record put under " + quoted(key) +
                                 " is still alive after the table that alone held it was released");
        }
    }
    return {};
}

Finding check_probe_failure_leaves_nothing(long fail_at, long blocks)
{
    // fail_at numbers the allocation made to fail, for the message.
    if (blocks != 0) {
        return violation("probe.out-of-memory-leaves-nothing",
                         "with allocation " + std::to_string(fail_at) +
                             " of probe_instances failing, " + std::to_string(blocks) +
                             " blocks leaked");
    }
    return {};
}

Finding check_exterminator_no_throw(bool threw)
{
    // Any exception out of the exterminator fails.
    if (threw) {
        return violation("exterminator.no-throw", "the exterminator threw");
    }
    return {};
}

// ---- Judging ----

Finding judge_probe(const Reference& reference, const Probe_Result& probe)
{
    // The order matters: the first non-empty Finding is returned, and check_probe_fresh and
    // check_probe_content skip entries that check_probe_own_entries has already judged.
    for (const auto check :
         {check_probe_own_entries, check_probe_fresh, check_probe_content, check_probe_others_kept,
          check_probe_no_other_keys, check_probe_sole_holder}) {
        if (auto found = check(reference, probe)) {
            return found;
        }
    }
    return {};
}

Finding judge_factory(const Factory_Result& call, const std::set<const Instance_Handler*>& live)
{
    // These checks share one signature, so they fit one braced list; check_factory_distinct also
    // needs the live set and runs last.
    for (const auto check :
         {check_factory_slot, check_factory_handler, check_factory_errno,
          check_factory_out_of_memory, check_factory_refused, check_factory_nothing_left}) {
        if (auto found = check(call)) {
            return found;
        }
    }
    return check_factory_distinct(call, live);
}

} // namespace handler_inspect::contract
