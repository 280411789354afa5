// The contract model's checks, each on the cases that keep its promise and
// on those that break it, one row a case.
#include "contract/model.h"

#include <cerrno>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace handler_inspect::contract;
using json_spirit::Value;

Instance record(const std::string& name, const std::string& type = "fixture")
{
    Instance fresh;
    fresh.name = name;
    fresh.type = type;
    fresh.options["is_proxy"] = Value(true);
    return fresh;
}

/// The lone probe put "A" and "B" of the type "fixture".
Reference two_records()
{
    // The lone probe returned "0" and put "A" then "B". add_record fills keys() in that order as
    // well as records. Answers follow Answer's text form: a number as digits, a string in double
    // quotes, so get_state's answer is stored as "\"enabled\"", not as enabled.
    Reference reference;
    reference.probe = {false, "0"};
    reference.add_record("A", record("A"));
    reference.add_record("B", record("B"));
    reference.type = "fixture";
    reference.answers["get_state(\"A\")"] = {false, "\"enabled\""};
    reference.answers["get_state(\"B\")"] = {false, "\"enabled\""};
    reference.answers["logon(null)"] = {false, "0"};
    return reference;
}

// Reduces a Finding to the name of the check that failed, or "" when the promise held, so each
// case can state what it expects as one string.
std::string check_of(const Finding& found)
{
    return found ? found->check : "";
}

TEST(Contract_Model, TheLoneProbesRecords)
{
    // spoil changes a fresh Reference into the case's shape. A null type_name stands for a
    // framework that tells no type, so the type-name comparison is not run; "no type name to
    // compare" passes on that ground alone.
    struct Case {
        const char* what;
        void (*spoil)(Reference&);
        const char* type_name;
        const char* check; ///< "" when the promise holds
    };
    // The logon-options rows differ in direction. A record may add logon options beside the
    // constructor's. It may not lack one the constructor (blank) gives, which counts as
    // probe.constructor-fields.
    const Case cases[] = {
        {"as they should be", [](Reference&) {}, "fixture", ""},
        {"no type name to compare", [](Reference&) {}, nullptr, ""},
        {"a name that is not the key", [](Reference& r) { r.records["B"].name = "C"; }, nullptr,
         "probe.name-is-key"},
        {"an empty type", [](Reference& r) { r.records["A"].type.clear(); }, nullptr,
         "probe.type-set"},
        {"two types", [](Reference& r) { r.records["B"].type = "other"; }, nullptr,
         "probe.one-type"},
        {"a uuid of its own", [](Reference& r) { r.records["A"].uuid = "mine"; }, nullptr,
         "probe.constructor-fields"},
        {"logon options of its own beside the constructor's",
         [](Reference& r) { r.records["A"].logon_options["mine"] = {}; }, nullptr, ""},
        {"a logon option of the constructor's dropped",
         [](Reference& r) {
             // blank now carries a logon option. Only B is given blank's logon options, so A is
             // the record that dropped the constructor's field.
             r.blank.logon_options["agent"]["by"] = Value("constructor");
             r.records["B"].logon_options = r.blank.logon_options;
         },
         nullptr, "probe.constructor-fields"},
        {"another type than the handler's type name", [](Reference&) {}, "nutanix",
         "probe.type-name"},
        {"a probe that threw has no records to judge",
         [](Reference& r) {
             // A probe that threw put no records, so neither B's wrong name nor the "nutanix" type
             // name may give a finding.
             r.probe = {true, "refused"};
             r.records["B"].name = "C";
         },
         "nutanix", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh Reference so one spoil cannot leak into the next.
        Reference reference = two_records();
        c.spoil(reference);
        EXPECT_EQ(check_of(check_reference_records(reference, c.type_name)), c.check);
    }
}

TEST(Contract_Model, TheLoneProbeItself)
{
    Table lone;
    lone["A"] = std::make_shared<Instance>(record("A"));
    // A status of "0" or a thrown exception both pass; a returned "1" breaks probe.status.
    EXPECT_FALSE(check_lone_probe(lone, {false, "0"}));
    EXPECT_FALSE(check_lone_probe(lone, {true, "refused"}));
    EXPECT_EQ(check_of(check_lone_probe(lone, {false, "1"})), "probe.status");
    // An empty table with status 0 claims success yet found nothing (probe.found). The same empty
    // table after a throw is a told failure and passes.
    EXPECT_EQ(check_of(check_lone_probe({}, {false, "0"})), "probe.found");
    EXPECT_FALSE(check_lone_probe({}, {true, "refused"})); // a failure, told by its exception
    // A key whose entry holds no record breaks probe.record even though "A" is well formed.
    lone["B"] = nullptr;
    EXPECT_EQ(check_of(check_lone_probe(lone, {false, "0"})), "probe.record");
}

TEST(Contract_Model, TheRecordAProbeMustPutKeepsTheConstructorsFields)
{
    // The merge rule traced: the constructor's uuid and logon options are kept. Its option
    // from_constructor survives. Its is_proxy (null) is replaced by the lone probe's true, since
    // that option is the handler's own. set_by_handler comes from the lone probe, and the name
    // stays "A".
    Reference reference = two_records();
    reference.records["A"].options["set_by_handler"] = Value(1);
    Constructor_Fields given;
    given.uuid = "seeded";
    given.options["from_constructor"] = Value("kept");
    given.options["is_proxy"] = Value(); // the handler's own option: replaced
    given.logon_options["seed"]["by"] = Value("constructor");
    const Instance expected = expected_record(reference, "A", given);
    EXPECT_EQ(expected.uuid, "seeded");
    EXPECT_EQ(expected.logon_options, given.logon_options);
    EXPECT_EQ(expected.options.at("from_constructor"), Value("kept"));
    EXPECT_EQ(expected.options.at("is_proxy"), Value(true));
    EXPECT_EQ(expected.options.at("set_by_handler"), Value(1));
    EXPECT_EQ(expected.name, "A");
}

/// A probe's before and after, built by a case.
struct Probe_Case {
    // what names the case in traces. setup fills the tables, the records held elsewhere, the
    // constructor fields and the answer. check is the expected failing check, or "".
    const char* what = nullptr;
    void (*setup)(Table& before, Table& after, std::set<const Instance*>& elsewhere,
                  Constructor_Fields& given, Answer& answer) = nullptr;
    const char* check = nullptr;
    // The default "" is found at position 0 of any message, so cases that leave says unset never
    // fail on the message.
    const char* says = ""; ///< a part of the message, where two ways of breaking a promise differ
};

// Each call makes a new object, so two results never share an address even with equal content; the
// freshness and kept-entry checks compare by address.
std::shared_ptr<Instance> made(const Instance& content)
{
    return std::make_shared<Instance>(content);
}

TEST(Contract_Model, WhatAProbeDoesToTheTable)
{
    // Static so the capture-less lambdas, which must convert to function pointers, can reach them.
    // also_held keeps a second reference alive for the whole test, which is what makes its record
    // not solely held by the table.
    static std::shared_ptr<Instance> kept_elsewhere = made(record("A"));
    static std::shared_ptr<Instance> also_held = made(record("B"));
    // The expected check names follow judge_probe's order: own entries, freshness, content,
    // constructor fields, other entries, extra keys, sole holder. A case breaking one promise is
    // reported under the first check that catches it.
    const Probe_Case cases[] = {
        {"fresh records into an empty table",
         [](Table&, Table& after, auto&, auto&, Answer&) {
             after["A"] = made(record("A"));
             after["B"] = made(record("B"));
         },
         ""},
        {"an owned entry missing",
         [](Table&, Table& after, auto&, auto&, Answer&) { after["A"] = made(record("A")); },
         "probe.own-entries"},
        {"the old record kept",
         [](Table& before, Table& after, auto&, auto&, Answer&) {
             before["A"] = made(record("A"));
             // after shares before's record under "A", same address, so the probe did not make a
             // fresh record.
             after = before;
             after["B"] = made(record("B"));
         },
         "probe.fresh"},
        {"one record under two keys",
         [](Table&, Table& after, auto&, auto&, Answer&) {
             after["A"] = made(record("A"));
             // One object under two keys: "B" is not fresh because it is the record "A" holds.
             after["B"] = after["A"];
         },
         "probe.fresh"},
        {"a record the agent holds elsewhere",
         [](Table&, Table& after, auto& elsewhere, auto&, Answer&) {
             after["A"] = kept_elsewhere;
             after["B"] = made(record("B"));
             // The set lists records the agent holds outside this table. Putting one of them into
             // the table breaks freshness.
             elsewhere.insert(kept_elsewhere.get());
         },
         "probe.fresh"},
        {"other content than a lone probe's",
         [](Table&, Table& after, auto&, auto&, Answer&) {
             Instance changed = record("A");
             // Only is_proxy differs from the lone probe's record, which probe.content catches.
             changed.options["is_proxy"] = Value(false);
             after["A"] = made(changed);
             after["B"] = made(record("B"));
         },
         "probe.content"},
        {"the constructor's uuid dropped",
         [](Table&, Table& after, auto&, Constructor_Fields& given, Answer&) {
             // B carries the seeded uuid but A does not. A dropped constructor field is reported
             // as probe.constructor-fields rather than probe.content.
             given.uuid = "seeded";
             after["A"] = made(record("A"));
             Instance b = record("B");
             b.uuid = "seeded";
             after["B"] = made(b);
         },
         "probe.constructor-fields"},
        {"the constructor's options kept, the handler's own replaced",
         [](Table&, Table& after, auto&, Constructor_Fields& given, Answer&) {
             given.options["seeded"] = Value(2);
             // A null is_proxy from the constructor must give way to the handler's true, while
             // seeded must survive; records built that way pass.
             given.options["is_proxy"] = Value();
             for (const char* key : {"A", "B"}) {
                 Instance fresh = record(key);
                 fresh.options["seeded"] = Value(2);
                 after[key] = made(fresh);
             }
         },
         ""},
        {"the constructor's options dropped",
         [](Table&, Table& after, auto&, Constructor_Fields& given, Answer&) {
             given.options["seeded"] = Value(2);
             after["A"] = made(record("A"));
             after["B"] = made(record("B"));
         },
         "probe.constructor-fields"},
        {"another entry gone",
         [](Table& before, Table& after, auto&, auto&, Answer&) {
             // An entry outside the owned keys, "Z", that vanished; the message must say "is
             // gone".
             before["Z"] = made(record("Z", "other"));
             after["A"] = made(record("A"));
             after["B"] = made(record("B"));
         },
         "probe.others-kept", "is gone"},
        {"another entry holding another record",
         [](Table& before, Table& after, auto&, auto&, Answer&) {
             before["Z"] = made(record("Z", "other"));
             // Same key and equal content, but a new object; the message must say "holds another
             // record".
             after["Z"] = made(record("Z", "other"));
             after["A"] = made(record("A"));
             after["B"] = made(record("B"));
         },
         "probe.others-kept", "holds another record"},
        {"an entry no lone probe puts",
         [](Table&, Table& after, auto&, auto&, Answer&) {
             after["A"] = made(record("A"));
             after["B"] = made(record("B"));
             // "C" was neither owned nor in the table before, so it breaks probe.no-other-keys.
             after["C"] = made(record("C"));
         },
         "probe.no-other-keys"},
        {"a fresh record with another holder",
         [](Table&, Table& after, auto&, auto&, Answer&) {
             after["A"] = made(record("A"));
             // The static also_held keeps a second reference, so the table is not the only holder.
             after["B"] = also_held;
         },
         "probe.sole-holder"},
        {"a probe that threw judged on the others alone",
         [](Table& before, Table& after, auto&, auto&, Answer& answer) {
             // With a thrown answer the owned keys are not judged, so the stale "A" of another
             // type left in place raises nothing.
             answer = {true, "out of memory"};
             before["A"] = made(record("A", "stale"));
             after = before;
         },
         ""},
    };
    const Reference reference = two_records();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Table before;
        Table after;
        std::set<const Instance*> elsewhere;
        Constructor_Fields given;
        // Defaults to a probe that returned 0; only the thrown case overrides it.
        Answer answer{false, "0"};
        c.setup(before, after, elsewhere, given, answer);
        // Probe_Result holds references to these locals, so it must not outlive one pass of the
        // loop.
        const Probe_Result probe{before, after, answer, elsewhere, given};
        const Finding found = judge_probe(reference, probe);
        EXPECT_EQ(check_of(found), c.check);
        if (found) {
            EXPECT_NE(found->message.find(c.says), std::string::npos) << found->message;
        }
    }
}

TEST(Contract_Model, AProbeThatRanOutOfMemory)
{
    Table before;
    before["Z"] = made(record("Z", "other"));
    Table same = before;
    // Same keys holding the same objects: the failed probe left the table as it was.
    EXPECT_FALSE(check_probe_failure_keeps_table(before, same));
    Table grown = before;
    grown["A"] = made(record("A"));
    EXPECT_EQ(check_of(check_probe_failure_keeps_table(before, grown)),
              "probe.out-of-memory-keeps-table");
    // Same key and content but a new object counts as a changed table: entries are compared by
    // record, not by content.
    Table replaced;
    replaced["Z"] = made(record("Z", "other"));
    EXPECT_EQ(check_of(check_probe_failure_keeps_table(before, replaced)),
              "probe.out-of-memory-keeps-table");
    // With no allocation failed, returning 0 is fine. After one failed allocation only a throw
    // passes; a returned 0 hides the failure.
    EXPECT_FALSE(check_probe_failure_noticed(0, {false, "0"}));
    EXPECT_FALSE(check_probe_failure_noticed(1, {true, "std::bad_alloc"}));
    EXPECT_EQ(check_of(check_probe_failure_noticed(1, {false, "0"})),
              "probe.out-of-memory-noticed");
}

TEST(Contract_Model, AnswersAndTheCallersObjects)
{
    const Reference reference = two_records();
    EXPECT_FALSE(check_same_answer(reference, "logon(null)", {false, "0"}));
    // A call never learnt in the Reference has nothing to be held to, so any answer passes.
    EXPECT_FALSE(check_same_answer(reference, "never learnt", {false, "7"}));
    // The thrown flag counts on its own: equal text "0" but a throw differs from the lone answer.
    EXPECT_EQ(check_of(check_same_answer(reference, "logon(null)", {true, "0"})), "answer.same");
    EXPECT_EQ(check_of(check_same_answer(reference, "logon(null)", {false, "-1"})), "answer.same");

    // Two distinct empty strings: the check compares addresses, so equal content does not make
    // them the caller's string.
    const std::string state;
    const std::string other;
    EXPECT_FALSE(check_get_state_same_string(&state, &state));
    EXPECT_EQ(check_of(check_get_state_same_string(&other, &state)), "get_state.same-string");
    // The state is compared with the learnt answer without its quotes ("enabled" against
    // "\"enabled\"").
    EXPECT_FALSE(check_get_state_replaced(reference, "get_state(\"A\")", "enabled", "earlier"));
    // The state is the learnt answer followed by what the string held before (" content"). It
    // reads as written onto the earlier text, not in place of it, and must be reported as "was not
    // replaced".
    const Finding kept = check_get_state_replaced(reference, "get_state(\"A\")", "enabled content",
                                                  "earlier content");
    ASSERT_EQ(check_of(kept), "get_state.replaced");
    EXPECT_NE(kept->message.find("was not replaced"), std::string::npos);

    EXPECT_FALSE(check_logon_zero("logon(null)", {false, "0"}));
    // Like the lone probe, a thrown logon passes; only a returned status other than 0 breaks
    // logon.zero.
    EXPECT_FALSE(check_logon_zero("logon(null)", {true, "refused"}));
    EXPECT_EQ(check_of(check_logon_zero("logon(null)", {false, "-1"})), "logon.zero");
}

TEST(Contract_Model, WhatCallsMayOnlyRead)
{
    // The options object is compared by content before and after the call; one added member is
    // enough to break logon.options-kept.
    const json_spirit::Object given = {{"handler_inspect", Value("logon")}};
    EXPECT_FALSE(check_logon_kept_options("logon(x)", given, given));
    json_spirit::Object changed = given;
    changed["added"] = Value(1);
    EXPECT_EQ(check_of(check_logon_kept_options("logon(x)", given, changed)), "logon.options-kept");

    Table table;
    table["A"] = made(record("A"));
    // keys_of keeps each key with its record's address, so a later table is judged by identity.
    const Table_Keys kept = keys_of(table);
    EXPECT_FALSE(check_tables_kept("T1", kept, table));
    // Equal content under a new object, an added key and an emptied table each break tables.kept.
    Table replaced = table;
    replaced["A"] = made(record("A"));
    EXPECT_EQ(check_of(check_tables_kept("T1", kept, replaced)), "tables.kept");
    Table grown = table;
    grown["B"] = made(record("B"));
    EXPECT_EQ(check_of(check_tables_kept("T1", kept, grown)), "tables.kept");
    EXPECT_EQ(check_of(check_tables_kept("T1", kept, Table())), "tables.kept");

    // Over 10 lives, one descriptor opened once and kept is tolerated; one per life, 10, is a
    // leak.
    EXPECT_FALSE(check_descriptors_closed(0, 10));
    EXPECT_FALSE(check_descriptors_closed(1, 10)); // opened once, and kept
    EXPECT_EQ(check_of(check_descriptors_closed(10, 10)), "memory.descriptors-closed");
}

TEST(Contract_Model, TheProcessAndWhatCallsWereGiven)
{
    // Signal masks start empty; each case changes one field of a copy.
    Process_State before;
    before.threads = 2;
    before.umask = "0022";
    before.directory = "/work";
    before.environment = "PATH=/usr/bin\n";
    before.locale = "C";
    struct Case {
        const char* what;
        void (*change)(Process_State&);
        bool holds;
    };
    const Case cases[] = {
        {"as it was", [](Process_State&) {}, true},
        {"a thread fewer", [](Process_State& p) { p.threads = 1; }, true},
        {"a thread left running", [](Process_State& p) { p.threads = 3; }, false},
        {"the umask", [](Process_State& p) { p.umask = "0077"; }, false},
        {"a signal ignored", [](Process_State& p) { p.signals_ignored = "1000"; }, false},
        {"a signal caught", [](Process_State& p) { p.signals_caught = "1000"; }, false},
        {"a signal blocked", [](Process_State& p) { p.signals_blocked = "1000"; }, false},
        {"the working directory", [](Process_State& p) { p.directory = "/"; }, false},
        {"a variable", [](Process_State& p) { p.environment += "X=1\n"; }, false},
        {"the locale", [](Process_State& p) { p.locale = "de_DE.UTF-8"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Process_State after = before;
        c.change(after);
        EXPECT_EQ(check_of(check_process_unchanged(before, after)),
                  c.holds ? "" : "process.unchanged");
    }
    // The caller's side reports whether the earlier object is unchanged; the check only names it
    // in the finding.
    EXPECT_FALSE(check_given_untouched("the string given to get_state(null)", true));
    EXPECT_EQ(check_of(check_given_untouched("the string given to get_state(null)", false)),
              "calls.keep-nothing");
}

TEST(Contract_Model, GetStatesFillsEveryStateAsGetStateAnswers)
{
    const Reference reference = two_records();
    // "B" starts empty and "A" holds an earlier state, so both a fill and a replacement are
    // tested.
    const States before = {{"A", "earlier"}, {"B", ""}};
    struct Case {
        const char* what;
        States after;
        Answer answer;
        const char* check;
    };
    // Each state must equal get_state's learnt answer without quotes. Removing or adding a key
    // breaks get_states.keys. A throw leaves nothing to judge, even a half-filled map.
    const Case cases[] = {
        {"each as get_state answers", {{"A", "enabled"}, {"B", "enabled"}}, {false, "0"}, ""},
        {"an earlier state kept",
         {{"A", "earlier"}, {"B", "enabled"}},
         {false, "0"},
         "get_states.as-get-state"},
        {"an entry removed", {{"B", "enabled"}}, {false, "0"}, "get_states.keys"},
        {"an entry added",
         {{"A", "enabled"}, {"B", "enabled"}, {"C", "enabled"}},
         {false, "0"},
         "get_states.keys"},
        {"it threw: nothing to judge", {{"A", "earlier"}}, {true, "refused"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(check_of(check_get_states_filled(reference, before, c.after, c.answer)), c.check);
    }
}

// Gives the cases a non-null exterminator to find in the slot; it is compared only.
void other_exterminator(void* /*handler*/) {}

TEST(Contract_Model, WhatTheFactoryMayAndMustDo)
{
    // Only compared, never called.
    static auto* const some_handler = reinterpret_cast<Instance_Handler*>(0x1000); // NOLINT
    struct Case {
        const char* what = nullptr;
        Factory_Result call;
        const char* check = nullptr;
        const char* says = ""; ///< a part of the message, where checks of one name differ
    };
    // Builds a successful call: a handler, the slot filled, errno EDOM before and after. A nonzero
    // start makes any change visible, even a reset to 0. Each case then changes one or two fields
    // through the comma operator.
    const auto with = [](auto change) {
        Factory_Result call;
        call.handler = some_handler;
        call.slot_after = &other_exterminator;
        call.errno_before = call.errno_after = EDOM;
        change(call);
        return call;
    };
    // The slot rules: the slot may hold its earlier exterminator afterwards only when none was
    // given (a null out-parameter), and calling the earlier one is a violation.
    const Case cases[] = {
        {"a handler and its exterminator", with([](Factory_Result&) {}), ""},
        {"the slot left empty", with([](Factory_Result& c) { c.slot_after = nullptr; }),
         "factory.slot"},
        {"a null slot",
         with([](Factory_Result& c) { c.slot_given = false, c.slot_after = nullptr; }), ""},
        {"the slot's earlier exterminator left",
         with([](Factory_Result& c) { c.slot_before = c.slot_after; }), "factory.slot"},
        {"the slot's earlier exterminator called",
         with([](Factory_Result& c) { c.earlier_called = true; }), "factory.slot"},
        {"no handler", with([](Factory_Result& c) { c.handler = nullptr; }), "factory.handler"},
        {"an exception", with([](Factory_Result& c) { c.thrown = "no"; }), "factory.handler"},
        {"errno changed", with([](Factory_Result& c) { c.errno_after = EINVAL; }), "factory.errno"},
        {"out of memory: null and ENOMEM", with([](Factory_Result& c) {
             // Memory ran out and the factory returned null with ENOMEM: the one errno change the
             // contract allows.
             c.allocation_failures = 1, c.handler = nullptr, c.errno_after = ENOMEM;
         }),
         ""},
        {"out of memory: an exception", with([](Factory_Result& c) {
             // After a failed allocation an exception must not leave the factory; its message must
             // say "threw".
             c.allocation_failures = 1, c.handler = nullptr, c.thrown = "std::bad_alloc";
         }),
         "factory.out-of-memory", "threw"},
        {"out of memory: a handler all the same",
         with([](Factory_Result& c) { c.allocation_failures = 1, c.errno_after = ENOMEM; }),
         "factory.out-of-memory", "returned a handler"},
        {"out of memory: errno not ENOMEM",
         with([](Factory_Result& c) { c.allocation_failures = 1, c.handler = nullptr; }),
         "factory.out-of-memory", "not ENOMEM"},
        {"out of memory: a block left", with([](Factory_Result& c) {
             // A correct out-of-memory return, but a block still allocated, breaks
             // factory.nothing-left.
             c.allocation_failures = 1, c.handler = nullptr, c.errno_after = ENOMEM,
             c.blocks_left = 1;
         }),
         "factory.nothing-left"},
        {"a refused construction: the exception through", with([](Factory_Result& c) {
             // When the framework refuses construction, the exception must pass through the
             // factory; that passes.
             c.construction_refused = true, c.handler = nullptr, c.thrown = "refused";
         }),
         ""},
        {"a refused construction: null instead",
         with([](Factory_Result& c) { c.construction_refused = true, c.handler = nullptr; }),
         "factory.refused"},
        {"a refused construction: errno set", with([](Factory_Result& c) {
             // ENOMEM is allowed only when memory ran out; after a refused construction it breaks
             // factory.errno.
             c.construction_refused = true, c.handler = nullptr, c.thrown = "refused",
             c.errno_after = ENOMEM;
         }),
         "factory.errno"},
        {"a refused construction: the storage left", with([](Factory_Result& c) {
             c.construction_refused = true, c.handler = nullptr, c.thrown = "refused",
             c.blocks_left = 1;
         }),
         "factory.nothing-left"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // No live handlers are given, so distinctness cannot fail here; it is tested alone below.
        const Finding found = judge_factory(c.call, {});
        EXPECT_EQ(check_of(found), c.check);
        if (found) {
            EXPECT_NE(found->message.find(c.says), std::string::npos) << found->message;
        }
    }
    // The returned handler has the address of a live one, so only factory.distinct fails.
    EXPECT_EQ(check_of(judge_factory(with([](Factory_Result&) {}), {some_handler})),
              "factory.distinct");
}

TEST(Contract_Model, TheExterminatorAndWhatALifeLeaves)
{
    // Called with null, the exterminator must leave errno as it was and make no allocation or
    // release; any one of the three breaks exterminator.null.
    EXPECT_FALSE(check_exterminator_null(EDOM, EDOM, 0, 0));
    EXPECT_EQ(check_of(check_exterminator_null(EDOM, EINVAL, 0, 0)), "exterminator.null");
    EXPECT_EQ(check_of(check_exterminator_null(EDOM, EDOM, 1, 0)), "exterminator.null");
    EXPECT_EQ(check_of(check_exterminator_null(EDOM, EDOM, 0, 1)), "exterminator.null");
    int block = 0;
    // No block means nothing to inspect. With a block, a write reported at offset 2 of its 4 bytes
    // breaks the promise.
    EXPECT_FALSE(check_no_write_after_free(nullptr, 0, 0));
    EXPECT_EQ(check_of(check_no_write_after_free(&block, 4, 2)), "exterminator.no-use-after-free");
    EXPECT_FALSE(check_life_leaves_nothing(0, 0));
    // Negative bytes mean malloc's count fell over the lives; only a positive remainder, or any
    // block left, is a leak.
    EXPECT_FALSE(check_life_leaves_nothing(0, -32)); // malloc's caches gave memory back
    EXPECT_EQ(check_of(check_life_leaves_nothing(2, 0)), "memory.nothing-left");
    EXPECT_EQ(check_of(check_life_leaves_nothing(0, 64)), "memory.nothing-left");
}

TEST(Contract_Model, WhatIsLeftWhenAProbeFailsOrATableGoes)
{
    // Failing the probe's third allocation left no blocks, which passes; one left block breaks the
    // check.
    EXPECT_FALSE(check_probe_failure_leaves_nothing(3, 0));
    EXPECT_EQ(check_of(check_probe_failure_leaves_nothing(3, 1)),
              "probe.out-of-memory-leaves-nothing");
    const auto still_held = std::make_shared<Instance>(record("A"));
    // The temporary shared_ptr dies at once, so B's weak_ptr has expired, as a record released
    // with its table should.
    std::vector<Put_Record> put = {{"B", std::make_shared<Instance>(record("B"))}};
    EXPECT_FALSE(check_dropped_table_releases(put)); // released with the table
    // still_held keeps A alive after the table is gone, so it counts as held by someone besides
    // the agent.
    put.emplace_back("A", still_held);
    EXPECT_EQ(check_of(check_dropped_table_releases(put)), "records.not-held");
    EXPECT_FALSE(check_exterminator_no_throw(false));
    EXPECT_EQ(check_of(check_exterminator_no_throw(true)), "exterminator.no-throw");
}

TEST(Contract_Model, RecordsHandedOut)
{
    auto record_in_table = made(record("A"));
    Held held;
    // The agent's count is 1: the one table reference held by record_in_table.
    held[record_in_table.get()] = {record_in_table, *record_in_table, 1};
    EXPECT_FALSE(check_records_unchanged(held));
    EXPECT_FALSE(check_records_not_held(held));
    record_in_table->options["is_proxy"] = Value(false);
    EXPECT_EQ(check_of(check_records_unchanged(held)), "records.unchanged");
    record_in_table->options["is_proxy"] = Value(true);
    // A second reference raises the count above the agent's one, breaking records.not-held.
    const auto another_holder = record_in_table;
    EXPECT_EQ(check_of(check_records_not_held(held)), "records.not-held");
    // Records are not yet released while the agent still holds them.
    EXPECT_EQ(check_of(check_records_released(held)), "records.released");
    record_in_table.reset();
    // Resetting the agent's reference is not enough: another_holder still keeps the record alive.
    EXPECT_EQ(check_of(check_records_released(held)), "records.released");
}

TEST(Contract_Model, EveryOperationHasARow)
{
    const Operation all[] = {
        Operation::factory,       Operation::exterminator, Operation::probe_instances,
        Operation::get_state,     Operation::logon,        Operation::init,
        Operation::fini,          Operation::get_states,   Operation::logoff,
        Operation::update_options};
    // Each operation's row must carry that same operation and a non-empty effect line.
    for (const Operation operation : all) {
        EXPECT_EQ(row_of(operation).operation, operation);
        EXPECT_NE(std::string(row_of(operation).effect), "");
    }
    // logoff is one of the base's own operations, probe_instances is the handler's, and init may
    // not run alongside other threads' calls.
    EXPECT_TRUE(row_of(Operation::logoff).base_own);
    EXPECT_FALSE(row_of(Operation::probe_instances).base_own);
    EXPECT_FALSE(row_of(Operation::init).may_overlap);
}

} // namespace
