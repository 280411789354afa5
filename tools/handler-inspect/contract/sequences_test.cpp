// Random call sequences on handlers written apart from the model (the unseen
// fixtures), on the plug-in and on a crashing handler: each broken handler
// breaks the check its fault breaks, every correct one passes, and a failure
// is shrunk, told with its seed, and the same when replayed.
#include "contract/sequences.h"

#include <dlfcn.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace handler_inspect::contract;

Library_Access access_to(const char* library, const std::string& factory)
{
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr) << dlerror();
    Library_Access access;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): dlsym's only interface
    access.factory = reinterpret_cast<Factory>(dlsym(handle, factory.c_str()));
    EXPECT_NE(access.factory, nullptr) << factory;
    return access;
}

/// Under an emulator (a cross build's tests) a run is some forty times
/// slower: the tables of fixtures run every fourth row.
#ifdef SEQUENCES_TEST_EMULATED
constexpr std::size_t row_stride = 4;
#else
constexpr std::size_t row_stride = 1;
#endif

/// Whether `check` is one of `expected`, a list separated by '|'; "" for
/// none, "*" for any.
bool one_of(const std::string& check, const std::string& expected)
{
    if (expected.empty() || expected == "*") {
        return check.empty() == expected.empty();
    }
    std::size_t at = 0;
    while (at <= expected.size()) {
        const std::size_t bar = std::min(expected.find('|', at), expected.size());
        if (!check.empty() && expected.compare(at, bar - at, check) == 0) {
            return true;
        }
        at = bar + 1;
    }
    return false;
}

Sequence_Options quick()
{
    Sequence_Options options;
    options.budget = 30000; // enough for every fixture, at a third of a check's
    return options;
}

TEST(Sequences, EachUnseenHandlerBreaksTheCheckOfItsFault)
{
    struct Case {
        const char* factory;
        const char* check; ///< "" for a handler that keeps the contract; a|b for either
    };
    // _make_Unseen_Race_On_Silent_Counter's race shows no answer: a race
    // detector finds it.
    const std::vector<Case> cases = {
        {"_make_Unseen_Probe_Drops_Look_Alikes", "probe.others-kept"},
        {"_make_Unseen_Probe_Demotes_Look_Alikes", "records.unchanged"},
        {"_make_Unseen_Probe_Keeps_Look_Alike", "probe.fresh"},
        {"_make_Unseen_Probe_Replaces_Options", "probe.constructor-fields"},
        {"_make_Unseen_Probe_Clears_Logon_Options", "probe.constructor-fields"},
        {"_make_Unseen_Probe_Names_Uuid", "probe.constructor-fields"},
        {"_make_Unseen_Probe_Copies_Prototype", "probe.constructor-fields"},
        {"_make_Unseen_Probe_Leaks_When_Replacing", "memory.nothing-left"},
        {"_make_Unseen_Get_State_Leaks_Name_Copy", "memory.nothing-left"},
        {"_make_Unseen_Probe_Hands_Out_Last_Record", "probe.fresh"},
        {"_make_Unseen_Probe_Changes_Earlier_Record", "records.unchanged"},
        {"_make_Unseen_Record_Refers_To_Handler", "exterminator.no-use-after-free"},
        {"_make_Unseen_Get_State_Overwrites_Prefix", "get_states.as-get-state"},
        {"_make_Unseen_Logon_Refuses_Other_Names", "logon.zero"},
        {"_make_Unseen_Logon_Locks_Out", "logon.zero"},
        {"_make_Unseen_Update_Options_Leaves_Trace", "probe.content"},
        {"_make_Unseen_Logoff_Leaves_Trace", "get_state.replaced|get_states.as-get-state"},
        {"_make_Unseen_Init_Leaves_Trace", "get_state.replaced|get_states.as-get-state"},
        {"_make_Unseen_Fini_Leaves_Trace", "probe.own-entries"},
        {"_make_Unseen_Probe_Needs_Init", "answer.same"},
        {"_make_Unseen_Get_States_Keeps_Old", "get_states.as-get-state"},
        {"_make_Unseen_Init_Twice_Leaks", "memory.nothing-left"},
        // Whether its lone get_state counts as another handler's turn depends
        // on where the handlers happen to be made.
        {"_make_Unseen_Handlers_Take_Turns", "get_state.replaced|get_states.as-get-state"},
        // Which check a race breaks first depends on how the threads met.
        // A template freed under another thread's probe reads as the
        // quarantine's pattern: a string too long to make, or a crash.
        {"_make_Unseen_Exterminator_Frees_Shared", "answer.same|crash.SIGSEGV|crash.SIGABRT"},
        {"_make_Unseen_Race_Across_Handlers",
         "probe.fresh|probe.own-entries|probe.no-other-keys|probe.content|answer.same"},
        {"_make_Unseen_Time_First_Second", "probe.fresh"},
        {"_make_Unseen_Time_First_Second_Chrono", "get_state.replaced"},
        {"_make_Unseen_Time_Stale_After_An_Hour", "probe.content"},
        {"_make_Unseen_Time_Logon_Expires", "logon.zero"},
        {"_make_Unseen_Time_Dated_Records", "probe.content"},
        {"_make_Unseen_Factory_Keeps_Filled_Slot", "factory.slot"},
        {"_make_Unseen_Factory_Slot_After_Construction", "factory.slot"},
        {"_make_Unseen_Factory_Leaks_When_Construction_Throws", "factory.nothing-left"},
        {"_make_Unseen_Factory_Hides_Construction_Failure", "factory.errno"},
        {"_make_Unseen_Factory_Errno_For_Null_Slot", "factory.errno"},
        {"_make_Unseen_Factory_Errno_After_Exhaustion", "factory.errno"},
        {"_make_Unseen_Probe_Finds_Nothing", "probe.found"},
        {"_make_Unseen_Correct_Several_Instances", ""},
        {"_make_Unseen_Correct_Extra_Options", ""},
        {"_make_Unseen_Correct_Hundred_Thousand", ""},
        {"_make_Unseen_Correct_Overrides_Base", ""},
        {"_make_Unseen_Correct_Reads_Clocks", ""},
        {"_make_Unseen_Correct_Guarded_Scratch", ""},
        {"_make_Unseen_Correct_Awkward_Strings", ""},
        {"_make_Unseen_Correct_Logon_Throws", ""},
        {"_make_Unseen_Correct_Own_Allocator", ""},
    };
    for (std::size_t row = 0; row < std::size(cases); row += row_stride) {
        const auto& c = cases[row];
        SCOPED_TRACE(c.factory);
        const Sequence_Outcome outcome =
            run_sequences(access_to(UNSEEN_HANDLERS, c.factory), quick());
        EXPECT_TRUE(one_of(outcome.failed ? outcome.violation.check : "", c.check))
            << outcome.summary();
    }
}

TEST(Sequences, EachContractHandlerBreaksTheCheckOfItsPromise)
{
    struct Case {
        const char* factory;
        const char* check;
    };
    const std::vector<Case> cases = {
        {"_make_Contract_Shares_Record_Across_Tables", "probe.fresh"},
        {"_make_Contract_Update_Options_Revises_Records", "probe.content"},
        {"_make_Contract_Right_For_The_First_Second", "logon.zero"},
        // It erases from the last table it probed: from the agent's own table,
        // or from one long gone (a crash), whichever comes first.
        {"_make_Contract_Keeps_The_Table", "tables.kept|crash.SIGSEGV"},
        {"_make_Contract_Logon_Marks_Options", "logon.options-kept"},
        {"_make_Contract_Leaks_Descriptors", "memory.descriptors-closed"},
        {"_make_Contract_Answers_Per_Thread", "get_state.replaced|get_states.as-get-state"},
        {"_make_Contract_Tires_After_A_Thousand_Probes", "probe.own-entries"},
        {"_make_Contract_Races_On_A_Flag", ""}, // a race detector's to find
        {"_make_Contract_Changes_Directory", "process.unchanged"},
        {"_make_Contract_Ignores_SIGPIPE", "process.unchanged"},
        {"_make_Contract_Leaves_A_Thread", "process.unchanged"},
        // It writes where it last answered: into a string the agent keeps,
        // into one another thread's get_state is answering in (threads that
        // pause in operator new meet there, as under qemu), or into one long
        // gone (a crash, or the allocator's abort on the heap it corrupted),
        // whichever comes first.
        {"_make_Contract_Writes_An_Old_State",
         "calls.keep-nothing|get_state.replaced|crash.SIGSEGV|crash.SIGABRT"},
        {"_make_Contract_Correct_Own_Logon_Options", ""},
        {"_make_Contract_Correct_Timed_Wait", ""},
        {"_make_Contract_Correct_Lazy_Option", ""},
        {"_make_Contract_Correct_Descriptor_Kept", ""},
        {"_make_Contract_Correct_Helper_Thread", ""},
    };
    for (std::size_t row = 0; row < std::size(cases); row += row_stride) {
        const auto& c = cases[row];
        SCOPED_TRACE(c.factory);
        // The default budget: a thousand probes take more than a quick one.
        const Sequence_Outcome outcome =
            run_sequences(access_to(CONTRACT_HANDLERS, c.factory), Sequence_Options());
        EXPECT_TRUE(one_of(outcome.failed ? outcome.violation.check : "", c.check))
            << outcome.summary();
    }
}

// The fixtures written against the rules, each breaking one: the model finds
// every fault of theirs but one, which a rule alone is for (a probe that
// throws every time).
TEST(Sequences, EachRulesFixtureBreaksTheModelToo)
{
    struct Case {
        const char* factory;
        const char* check; ///< "*" for any, "" for none
    };
    const std::vector<Case> cases = {
        {"_make_Breaks_Factory", "*"},
        {"_make_Breaks_Factory_Exterminator", "factory.slot"},
        {"_make_Breaks_Factory_Null_Out", "factory.handler"},
        {"_make_Breaks_Factory_Out_Of_Memory", "factory.out-of-memory"},
        {"_make_Breaks_Factory_Out_Of_Memory_Errno", "factory.out-of-memory"},
        {"_make_Breaks_Factory_Out_Of_Memory_Null", "*"},
        {"_make_Breaks_Exterminator_Null", "*"},
        {"_make_Breaks_Exterminator_Null_Errno", "exterminator.null"},
        {"_make_Breaks_Exterminator_Null_Memory", "exterminator.null"},
        {"_make_Breaks_Two_Handlers", "*"},
        {"_make_Breaks_Two_Handlers_Distinct", "factory.distinct"},
        {"_make_Breaks_Probe", "probe.name-is-key"},
        {"_make_Breaks_Probe_Status", "probe.status"},
        {"_make_Breaks_Probe_Null_Record", "probe.record"},
        {"_make_Breaks_Probe_Untyped", "probe.type-set"},
        {"_make_Breaks_Probe_Two_Types", "probe.one-type"},
        {"_make_Breaks_Probe_Type_Name", "probe.type-name"},
        {"_make_Breaks_Probe_Keeps_Others", "probe.others-kept"},
        {"_make_Breaks_Probe_Keeps_Others_Record", "probe.others-kept"},
        {"_make_Breaks_Probe_Keeps_Others_Content", "records.unchanged"},
        {"_make_Breaks_Probe_Replaces", "*"},
        {"_make_Breaks_Probe_Replaces_Entry", "probe.own-entries"},
        {"_make_Breaks_Probe_Replaces_Old", "records.unchanged"},
        {"_make_Breaks_Probe_Keeps_Replaced", "records.not-held"},
        {"_make_Breaks_Probe_Keeps_No_Reference", "*"},
        {"_make_Breaks_Probe_Out_Of_Memory", "probe.out-of-memory-keeps-table"},
        {"_make_Breaks_Probe_Out_Of_Memory_Hidden", "probe.out-of-memory-noticed"},
        {"_make_Breaks_Probe_Out_Of_Memory_Leak", "probe.out-of-memory-leaves-nothing"},
        {"_make_Breaks_Probe_Out_Of_Memory_Throws", "answer.same"},
        {"_make_Breaks_Probe_Out_Of_Memory_Unreached", "probe.found"},
        {"_make_Breaks_Get_State", "*"},
        {"_make_Breaks_Get_State_String", "get_state.same-string"},
        {"_make_Breaks_Logon", "logon.zero"},
        {"_make_Breaks_Repeatable", "*"},
        {"_make_Breaks_Concurrency", "*"},
        {"_make_Breaks_No_Growth", "memory.nothing-left"},
        {"_make_Aborting_Handler", "crash.SIGABRT"},
        {"_make_Exiting_Handler", "exit"},
        {"_make_Exhausted_Handler", "factory.handler"},
        {"_make_Refusing_Handler", "factory.handler"},
        {"_make_Proper_Handler", ""},
        {"_make_Deep_Handler", ""},     // records 50,000 values deep, and NaN in them
        {"_make_Throwing_Handler", ""}, // probe's own rule is for a probe that always throws
        {"_make_Null_Message_Handler", ""},
    };
    for (std::size_t row = 0; row < std::size(cases); row += row_stride) {
        const auto& c = cases[row];
        SCOPED_TRACE(c.factory);
        const Sequence_Outcome outcome =
            run_sequences(access_to(MISBEHAVING_HANDLERS, c.factory), quick());
        EXPECT_TRUE(one_of(outcome.failed ? outcome.violation.check : "", c.check))
            << outcome.summary();
    }
}

TEST(Sequences, ThePlugInPassesWhateverTheSeed)
{
    for (const std::uint64_t seed : {default_seed, std::uint64_t{2}, std::uint64_t{20261213}}) {
        Sequence_Options options;
        options.seed = seed;
        const Sequence_Outcome outcome =
            run_sequences(access_to(PLUGIN, "_make_Nutanix_Instance_Handler"), options);
        EXPECT_FALSE(outcome.failed) << outcome.summary();
        EXPECT_GE(outcome.calls, options.budget / 2) << "seed " << seed;
        EXPECT_TRUE(outcome.left_out.empty());
    }
}

TEST(Sequences, AFailureIsShrunkToldWithItsSeedAndTheSameWhenReplayed)
{
    const Library_Access lockout = access_to(UNSEEN_HANDLERS, "_make_Unseen_Logon_Locks_Out");
    const Sequence_Outcome first = run_sequences(lockout, quick());
    ASSERT_TRUE(first.failed);
    EXPECT_TRUE(first.shrunk);
    // The handler made, and enough logons on it: nothing else is needed.
    ASSERT_EQ(first.steps.size(), 2U) << first.summary();
    EXPECT_NE(first.steps[0].find("= factory("), std::string::npos);
    EXPECT_NE(first.steps[1].find(".logon("), std::string::npos);
    const std::string summary = first.summary();
    EXPECT_NE(summary.find("seed 1"), std::string::npos);
    EXPECT_NE(summary.find("--seed 1 replays it"), std::string::npos);
    EXPECT_EQ(run_sequences(lockout, quick()).summary(), summary);

    // Another seed draws other steps, and finds the fault all the same.
    Sequence_Options other = quick();
    other.seed = 7;
    const Sequence_Outcome seventh = run_sequences(lockout, other);
    EXPECT_TRUE(seventh.failed);
    EXPECT_NE(seventh.summary().find("--seed 7 replays it"), std::string::npos);
}

TEST(Sequences, AFaultAmongTheLoneCallsIsToldWithoutSteps)
{
    const Sequence_Outcome outcome =
        run_sequences(access_to(UNSEEN_HANDLERS, "_make_Unseen_Probe_Names_Uuid"), quick());
    ASSERT_TRUE(outcome.failed);
    EXPECT_TRUE(outcome.steps.empty());
    EXPECT_NE(outcome.summary().find("among the lone calls"), std::string::npos);
}

TEST(Sequences, ACrashIsAFailureNamingTheSignal)
{
    const Sequence_Outcome outcome =
        run_sequences(access_to(MISBEHAVING_HANDLERS, "_make_Crashing_Handler"), quick());
    ASSERT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.violation.check, "crash.SIGSEGV");
    EXPECT_NE(outcome.summary().find("crashed with SIGSEGV"), std::string::npos);
}

TEST(Sequences, WithoutTheFrameworksControlsWhatIsLeftOutIsSaid)
{
    Sequence_Options options = quick();
    options.features.framework_controls = false;
    // Only a seeded constructor shows the dropped options.
    const Sequence_Outcome outcome =
        run_sequences(access_to(UNSEEN_HANDLERS, "_make_Unseen_Probe_Replaces_Options"), options);
    EXPECT_FALSE(outcome.failed) << outcome.summary();
    EXPECT_EQ(outcome.left_out.size(), 2U);
    // What needs no control is still found.
    EXPECT_TRUE(
        run_sequences(access_to(UNSEEN_HANDLERS, "_make_Unseen_Probe_Keeps_Look_Alike"), options)
            .failed);
}

} // namespace
