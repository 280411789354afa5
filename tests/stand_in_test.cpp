// The stand-in framework itself: the JSON value, the record's load and dump,
// and the record seed under threads.
#include <atomic>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "agent/instance/instance.h"
#include "agent/testing/framework_hooks.h"
#include "json_spirit/json_spirit_value.h"

namespace {

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

// Builds one Value through each constructor overload and checks that type() reports the kind that
// overload picks; `what` labels the failing row.
TEST(Json_Value, EachConstructorMakesItsOwnKind)
{
    const std::string text = "text";
    struct Case {
        const char* what;
        Value value;
        json_spirit::Value_type kind;
    };
    // The tricky rows: nullptr gives null rather than a string, a literal such as "true" stays a
    // string rather than becoming a bool, and a 2^40 int64 still reports int_type, so int and
    // int64 share one kind.
    const Case cases[] = {
        {"default", Value(), json_spirit::null_type},
        {"nullptr", Value(nullptr), json_spirit::null_type}, // not a null string
        {"bool", Value(true), json_spirit::bool_type},
        {"int", Value(-7), json_spirit::int_type},
        {"int64", Value(std::int64_t{1} << 40), json_spirit::int_type},
        {"double", Value(0.5), json_spirit::real_type},
        {"literal", Value("true"), json_spirit::str_type}, // never a boolean
        {"empty literal", Value(""), json_spirit::str_type},
        {"std::string", Value(text), json_spirit::str_type},
        {"secure", Value::secure_string("pw"), json_spirit::secure_str_type},
        {"object", Value(Object{{"k", Value(1)}}), json_spirit::obj_type},
        {"array", Value(Array{Value(1), Value("x")}), json_spirit::array_type},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.type(), c.kind) << c.what;
    }
    // Checked at compile time: if a pointer could build a Value, it would do so through an
    // implicit conversion to bool, and this assertion would fail the build.
    static_assert(!std::is_constructible_v<Value, const int*>, "a pointer must not become a bool");
}

// Each getter first returns what its matching constructor stored; then a getter of the wrong kind
// throws, with a message naming both the requested and the held kind.
TEST(Json_Value, AccessorsReturnContentAndNameBothKindsOnMismatch)
{
    EXPECT_TRUE(Value(true).get_bool());
    EXPECT_EQ(Value(-7).get_int(), -7);
    EXPECT_EQ(Value(std::int64_t{1} << 40).get_int64(), std::int64_t{1} << 40);
    EXPECT_EQ(Value(0.5).get_real(), 0.5);
    EXPECT_EQ(Value("a").get_str(), "a");
    EXPECT_EQ(Value::secure_string("pw").get_secure_str(), "pw");
    EXPECT_EQ(Value(Object{{"k", Value(1)}}).get_obj().at("k").get_int(), 1);
    EXPECT_EQ(Value(Array{Value(1)}).get_array().size(), 1U);

    // Each row holds a captureless lambda, which converts to a plain function pointer, so the
    // table needs no std::function.
    struct Case {
        const char* what;
        void (*read)();
        const char* message;
    };
    // Secure string and string count as distinct kinds. get_int refuses 1099511627776 (2^40)
    // because it is outside the int range. The null C string row throws at construction, not on
    // access.
    const Case cases[] = {
        {"bool from string", [] { (void)Value("true").get_bool(); },
         "json_spirit::Value: expected bool, but the value holds string"},
        {"string from secure string", [] { (void)Value::secure_string("pw").get_str(); },
         "json_spirit::Value: expected string, but the value holds secure string"},
        {"object from null", [] { (void)Value().get_obj(); },
         "json_spirit::Value: expected object, but the value holds null"},
        {"int from real", [] { (void)Value(1.0).get_int(); },
         "json_spirit::Value: expected int, but the value holds real"},
        {"array from bool", [] { (void)Value(false).get_array(); },
         "json_spirit::Value: expected array, but the value holds bool"},
        {"int64 too big for int", [] { (void)Value(std::int64_t{1} << 40).get_int(); },
         "json_spirit::Value: 1099511627776 does not fit in an int"},
        {"null C string", [] { (void)Value(static_cast<const char*>(nullptr)); },
         "json_spirit::Value: a null pointer is not a string"}, // would crash std::string

    };
    // Only the message text is pinned down. ADD_FAILURE records a case that returned normally and
    // lets the loop go on to the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.read();
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

// Checks value semantics: changing a copy's nested array must not reach the original, and moving
// out must leave the source null.
TEST(Json_Value, CopiesAreDeepAndMovesLeaveNull)
{
    Value original(Object{{"list", Value(Array{Value(1), Value("two")})}});
    Value copy = original;
    EXPECT_EQ(copy, original);
    // operator[] gives mutable access to "list". Appending 3 makes the copy hold three elements
    // while the original keeps two, so the two values now compare unequal.
    copy.get_obj()["list"].get_array().emplace_back(3);
    EXPECT_NE(copy, original);
    EXPECT_EQ(original.get_obj().at("list").get_array().size(), 2U);

    Value moved = std::move(copy);
    // A moved-from value is defined to be null.
    EXPECT_TRUE(copy.is_null()); // NOLINT(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    EXPECT_EQ(moved.get_obj().at("list").get_array().size(), 3U);
    // Assigning the value to itself through a const reference must keep its single "list" key
    // rather than emptying it.
    const Value& same = moved;
    moved = same; // self-assignment keeps the value
    EXPECT_EQ(moved.get_obj().size(), 1U);

    // Equal content of different kinds is not equal.
    EXPECT_NE(Value("pw"), Value::secure_string("pw"));
    // Comparison looks at the kind as well as the content, so int 1 differs from real 1.0 and int
    // 0 differs from bool false.
    EXPECT_NE(Value(1), Value(1.0));
    EXPECT_NE(Value(0), Value(false));
}

// A complete record, used both as load input and as the expected dump output. Each call builds a
// fresh object, so edits to one copy never reach another.
Object full_record()
{
    return Object{
        {"type", Value("nutanix")},
        {"name", Value("Nutanix_Proxy")},
        {"uuid", Value("u-1")},
        {"options", Value(Object{{"is_proxy", Value(true)}})},
        {"logon_options", Value(Object{{"prism", Value(Object{{"user", Value("admin")}})}})},
    };
}

TEST(Instance_Record, DumpThenLoadGivesTheSameRecord)
{
    Instance record;
    record.load(full_record());
    EXPECT_EQ(record.type, "nutanix");
    EXPECT_EQ(record.logon_options.at("prism").at("user").get_str(), "admin");

    // The target already holds an unrelated key, which shows that dump adds its fields without
    // clearing the target. That key is erased before the whole-object comparison.
    Object dumped{{"extra", Value(1)}};
    record.dump(dumped);
    EXPECT_EQ(dumped.at("extra"), Value(1)); // other keys stay
    dumped.erase("extra");
    EXPECT_EQ(dumped, full_record());
}

// Each case loads full_record, then loads a damaged copy and expects std::invalid_argument with an
// exact message.
TEST(Instance_Record, MalformedLoadThrowsAndLeavesTheRecord)
{
    struct Case {
        const char* what;
        const char* key;
        Value value; // null erases the key
        const char* message;
    };
    const Case cases[] = {
        {"missing", "uuid", Value(), "Instance::load: missing field \"uuid\""},
        {"wrong kind", "name", Value(5), "Instance::load: field \"name\" is int, expected string"},
        {"options not an object", "options", Value(Array{}),
         "Instance::load: field \"options\" is array, expected object"},
        {"logon entry not an object", "logon_options", Value(Object{{"prism", Value("x")}}),
         "Instance::load: logon option \"prism\" is string, expected object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Instance record;
        record.load(full_record());
        Object bad = full_record();
        // A null Value in the table means "remove the key", so the missing-field case needs no
        // extra column.
        if (c.value.is_null()) {
            bad.erase(c.key);
        } else {
            bad[c.key] = c.value;
        }
        try {
            record.load(bad);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
        // Dumping after the failed load must reproduce full_record exactly, so a throw on any
        // field leaves no partial update behind.
        Object after;
        record.dump(after);
        EXPECT_EQ(after, full_record());
    }
}

// Records built on several threads while another thread sets, replaces and
// clears the seed: each starts with one seed whole, or with none.
TEST(Instance_Seed, RecordsBuiltWhileTheSeedChangesGetOneSeedWhole)
{
    // Each seed's content carries its tag. A record mixing fields from "a" and "b", or from a seed
    // and the empty state, matches none of the alternatives in `whole`.
    const auto seed_options = [](const char* tag) { return Object{{"seed", Value(tag)}}; };
    const auto seed_logon = [](const char* tag) {
        Instance::logon_type logon;
        logon["seed"]["by"] = Value(tag);
        return logon;
    };
    std::atomic<bool> stop{false};
    std::atomic<long> mixtures{0};
    std::atomic<long> built{0};
    std::vector<std::thread> builders;
    builders.reserve(3);
    for (int t = 0; t < 3; ++t) {
        // Building an Instance reads the current seed. The check accepts only three states:
        // all-empty, all-"a" or all-"b".
        builders.emplace_back([&] {
            while (!stop.load()) {
                const Instance record;
                const bool whole = (record.uuid.empty() && record.options.empty() &&
                                    record.logon_options.empty()) ||
                                   (record.uuid == "a" && record.options == seed_options("a") &&
                                    record.logon_options == seed_logon("a")) ||
                                   (record.uuid == "b" && record.options == seed_options("b") &&
                                    record.logon_options == seed_logon("b"));
                // Mixtures are counted across the threads and checked once, after every builder
                // has joined.
                mixtures += whole ? 0 : 1;
                ++built;
            }
        });
    }
    // The seed changes only once the builders are under way: on a busy
    // machine they may start after 2000 rounds are over.
    while (built.load() < 3) {
        std::this_thread::yield();
    }
    // Each round sets "a", replaces it with "b", then clears, so the builders run into all three
    // states and every transition between them.
    for (int round = 0; round < 2000; ++round) {
        agent_testing::set_instance_seed("a", seed_options("a"), seed_logon("a"));
        agent_testing::set_instance_seed("b", seed_options("b"), seed_logon("b"));
        agent_testing::clear_instance_seed();
    }
    // The last round ended with a clear, so any records built before the builders see `stop` start
    // unseeded.
    stop = true;
    for (auto& builder : builders) {
        builder.join();
    }
    EXPECT_EQ(mixtures.load(), 0);
    EXPECT_GT(built.load(), 0);
    // After clear_instance_seed, a new Instance must start with an empty uuid, which shows the
    // clear took effect.
    EXPECT_TRUE(Instance().uuid.empty());
}

} // namespace
