// What the plug-in allocates and releases, seen through a replaced operator
// new: the counts, the forms of new and delete it uses, and its behaviour
// when each allocation fails in turn or the framework's base constructor
// throws. A sanitizer build builds this host without the sanitizer, since the
// sanitizer's allocator would replace the hook.
#include <cerrno>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "agent/instance/instance_handler.h"
#include "agent/testing/framework_hooks.h"
#include "alloc_hooks.h"
#include "json_spirit/json_spirit_value.h"
#include "support/plugin_library.h"

namespace {

using test_support::Handler;
using test_support::Plugin_Library;
using Table = Instance_Handler::instances_type;

// library_ is declared before handler_, so the handler is built after the plug-in loads and is
// destroyed before it unloads.
class Allocation_Test : public ::testing::Test {
protected:
    // An ASSERT that returns early could leave an injected failure armed; disarming here keeps it
    // from reaching later tests.
    void TearDown() override { alloc_hooks::disarm(); }

    Plugin_Library library_{PLUGIN_PATH};
    Handler handler_{library_.factory()};
};

TEST_F(Allocation_Test, ProbeMakesTheRecordAndItsCountInOneAllocation)
{
    Table table{{"Nutanix_Proxy", std::make_shared<Instance>()}};
    // The scope opens after the table is built, so it counts only the probe replacing an existing
    // proxy entry.
    const alloc_hooks::Scope replace;
    ASSERT_EQ(handler_->probe_instances(table), 0);
    // The joint record-and-count block and the option's map node.
    EXPECT_EQ(replace.since().allocations(), 2);

    // An empty table takes the insertion path, which needs one more map node.
    Table empty;
    const alloc_hooks::Scope insert;
    ASSERT_EQ(handler_->probe_instances(empty), 0);
    EXPECT_EQ(insert.since().allocations(), 3); // plus the table's node
}

TEST_F(Allocation_Test, GetStateAndLogonAllocateNothing)
{
    std::string state;
    // Reserved before the scope, so writing a short state into it needs no allocation that would
    // be counted against the handler.
    state.reserve(32);
    const alloc_hooks::Scope scope;
    handler_->get_state("Nutanix_Proxy", state);
    handler_->logon("Nutanix_Proxy", nullptr, nullptr, nullptr);
    EXPECT_EQ(scope.since().allocations(), 0);
}

// For each case, fails allocation 0, then 1, and so on, until a probe succeeds. Every failed probe
// must leave the table as it was, leak nothing and leave no extra live record.
TEST_F(Allocation_Test, ProbeSurvivesEachAllocationFailingInTurn)
{
    struct Case {
        const char* what;
        bool holds_proxy;
        long allocations; // what a successful probe needs
    };
    const Case cases[] = {
        {"insert into a table without the proxy", false, 3},
        {"replace the proxy's record", true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto neighbour = std::make_shared<Instance>();
        auto old_proxy = std::make_shared<Instance>();
        Table table{{"Alpha", neighbour}};
        if (c.holds_proxy) {
            table["Nutanix_Proxy"] = old_proxy;
        }
        // The copy shares the same shared_ptrs, and map equality compares their pointers, so a
        // replaced record shows up as a change.
        const Table original = table;

        long failed = 0;
        // With 3 allocations, indices 0, 1 and 2 throw and index 3 succeeds, which ends the loop
        // with failed equal to 3.
        for (long index = 0;; ++index) {
            SCOPED_TRACE("failing allocation " + std::to_string(index));
            const auto framework_before = agent_testing::framework_counters();
            const alloc_hooks::Scope scope;
            alloc_hooks::fail_allocation(index);
            bool threw = false;
            try {
                handler_->probe_instances(table);
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            // Disarmed before the checks, so the test's own allocations cannot be failed.
            alloc_hooks::disarm();
            if (!threw) {
                // A probe that returned normally after an injected failure would have swallowed
                // the bad_alloc.
                EXPECT_EQ(scope.since().failures, 0) << "a failed allocation went unreported";
                break;
            }
            ++failed;
            EXPECT_EQ(scope.since().failures, 1);
            EXPECT_EQ(table, original) << "the table changed under a failed probe";
            EXPECT_EQ(scope.since().live(), 0) << "storage leaked";
            EXPECT_EQ(agent_testing::framework_counters().live_instances(),
                      framework_before.live_instances())
                << "a half-built record survived";
        }
        // A hook that stopped binding would make every probe succeed.
        EXPECT_EQ(failed, c.allocations) << "failures were not injected into the plug-in";
        // The successful probe adds an entry only when the proxy's key was absent; the proxy's
        // record is new and the neighbour is untouched.
        ASSERT_EQ(table.size(), original.size() + (c.holds_proxy ? 0U : 1U));
        EXPECT_NE(table.at("Nutanix_Proxy"), old_proxy);
        EXPECT_EQ(table.at("Alpha"), neighbour);
    }
}

// With its first allocation failing, the factory must return null, set errno to ENOMEM, still hand
// back the exterminator, and leave no storage outstanding.
TEST(Factory_Fault, ExhaustedMemoryGivesNullAndEnomemAndStillTheExterminator)
{
    const Plugin_Library library(PLUGIN_PATH);
    const auto factory = library.factory();
    Instance_Handler_Exterminator gobbler = nullptr;
    // Cleared so that ENOMEM can only come from the factory.
    errno = 0;
    const alloc_hooks::Scope scope;
    alloc_hooks::fail_allocation(0);
    const Instance_Handler* handler = factory(&gobbler);
    alloc_hooks::disarm();

    ASSERT_EQ(scope.since().failures, 1) << "the failure was not injected";
    EXPECT_EQ(handler, nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_NE(gobbler, nullptr);
    EXPECT_EQ(scope.since().live(), 0);

    errno = 0;
    alloc_hooks::fail_allocation(0);
    // A null out-parameter is accepted on the failure path too.
    EXPECT_EQ(factory(nullptr), nullptr); // a null gobbler on the same path
    alloc_hooks::disarm();
    EXPECT_EQ(errno, ENOMEM);
}

// The base constructor throws after a nothrow allocation. The exception must reach the caller, the
// storage must go back through nothrow delete at the same address, and errno must stay as set.
TEST(Factory_Fault, ThrowingBaseConstructorReleasesTheStorageAndLeavesErrnoAlone)
{
    const Plugin_Library library(PLUGIN_PATH);
    const auto factory = library.factory();
    Instance_Handler_Exterminator gobbler = nullptr;
    const auto framework_before = agent_testing::framework_counters();
    const alloc_hooks::Scope scope;
    // EDOM serves as a sentinel that the factory has no reason to write.
    errno = EDOM;
    agent_testing::fail_next_handler_construction();

    std::string message = "no exception reached the caller";
    try {
        factory(&gobbler);
    } catch (const std::runtime_error& error) {
        message = error.what();
    }
    EXPECT_EQ(message, "handler construction refused");

    EXPECT_EQ(errno, EDOM);
    EXPECT_NE(gobbler, nullptr);
    EXPECT_EQ(scope.since().nothrow_news, 1);
    EXPECT_EQ(scope.since().nothrow_deletes, 1) << "storage not released the nothrow way";
    EXPECT_EQ(alloc_hooks::last_nothrow_delete(), alloc_hooks::last_nothrow_new());
    EXPECT_EQ(agent_testing::framework_counters().live_handlers(),
              framework_before.live_handlers());

    // The failed construction used up the flag, so this one succeeds.
    const Handler after(factory); // the next construction succeeds again
    EXPECT_NE(after.get(), nullptr);
}

// On null, the exterminator returns without any kind of delete, without touching errno and without
// counting a destroyed handler.
TEST(Exterminator_Release, IgnoresNull)
{
    const Plugin_Library library(PLUGIN_PATH);
    const Handler handler(library.factory());
    const auto before = agent_testing::framework_counters();
    const alloc_hooks::Scope scope;
    errno = EDOM;
    handler.exterminator()(nullptr);
    EXPECT_EQ(errno, EDOM);
    // Not even a release of null: the exterminator returns at once.
    EXPECT_EQ(scope.since().deletes + scope.since().nothrow_deletes + scope.since().null_deletes,
              0);
    EXPECT_EQ(agent_testing::framework_counters().handlers_destroyed, before.handlers_destroyed);
}

// The factory allocates exactly sizeof(Instance_Handler) with nothrow new; the exterminator runs
// the destructor once and frees that address with ordinary delete, leaving errno alone.
TEST(Exterminator_Release, RunsTheDestructorsAndReleasesWithOrdinaryDelete)
{
    const Plugin_Library library(PLUGIN_PATH);
    Instance_Handler_Exterminator gobbler = nullptr;
    Instance_Handler* handler = library.factory()(&gobbler);
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(alloc_hooks::last_nothrow_new(), handler) << "the factory must allocate nothrow";
    // The handler has no data of its own: exactly the base's storage.
    EXPECT_EQ(alloc_hooks::last_nothrow_new_size(), sizeof(Instance_Handler));

    const auto before = agent_testing::framework_counters();
    const alloc_hooks::Scope scope;
    errno = EDOM;
    gobbler(handler);

    EXPECT_EQ(errno, EDOM) << "destroying a handler changed errno";
    EXPECT_EQ(agent_testing::framework_counters().handlers_destroyed,
              before.handlers_destroyed + 1);
    EXPECT_EQ(scope.since().deletes, 1);
    EXPECT_EQ(scope.since().nothrow_deletes, 0);
    EXPECT_EQ(alloc_hooks::last_delete(), handler);
}

// Constructing and assigning a boolean Value stays within the value itself.
TEST(Json_Value_Allocation, ABooleanAllocatesNothing)
{
    const alloc_hooks::Scope scope;
    json_spirit::Value value(true);
    value = json_spirit::Value(false);
    EXPECT_EQ(scope.since().allocations(), 0);
}

} // namespace
