// The versions a library needs, newest per family, and a baseline to hold
// them to: numbers compare as numbers, not as text.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "symbol_versions.h"

namespace {

using handler_inspect::Needed_Version;

const std::vector<Needed_Version> needed = {
    {"GLIBC_2.14", {"memcpy"}},
    {"GLIBC_2.2.5", {"free", "malloc"}},
    {"GLIBC_2.32", {"__libc_single_threaded"}},
    {"GLIBC_2.34", {}}, // needed although no symbol binds to it
    {"GLIBC_PRIVATE", {"_dl_private"}},
    {"GLIBCXX_3.4.21", {"_ZNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEE7reserveEm"}},
    {"GLIBCXX_3.4.9",
     {"_ZSt16__ostream_insertIcSt11char_traitsIcEERSt13basic_ostreamIT_T0_ES6_PKS3_l"}},
    {"CXXABI_1.3.9", {"_ZdlPvm"}},
};

TEST(SymbolVersions, NewestPerFamilyComparesNumbers)
{
    const std::map<std::string, std::string> expected = {
        {"CXXABI", "CXXABI_1.3.9"}, {"GLIBC", "GLIBC_2.34"}, {"GLIBCXX", "GLIBCXX_3.4.21"}};
    EXPECT_EQ(handler_inspect::newest_per_family(needed), expected);
    EXPECT_TRUE(handler_inspect::newest_per_family({}).empty());
}

TEST(SymbolVersions, AboveBaselineNamesEachVersionAndItsSymbols)
{
    const auto baseline = handler_inspect::parse_baseline("glibc=2.17,glibcxx=3.4.21");
    ASSERT_TRUE(baseline);
    const std::vector<std::string> expected = {"GLIBC_2.32 (__libc_single_threaded)", "GLIBC_2.34"};
    EXPECT_EQ(handler_inspect::above_baseline(needed, *baseline), expected);
    // At the baseline itself nothing is above it; a family left out is not held.
    EXPECT_TRUE(handler_inspect::above_baseline(
                    needed, *handler_inspect::parse_baseline("glibc=2.34,glibcxx=3.4.21"))
                    .empty());
    EXPECT_EQ(
        handler_inspect::above_baseline(needed, *handler_inspect::parse_baseline("cxxabi=1.3.8"))
            .size(),
        1U);
}

TEST(SymbolVersions, ParseBaseline)
{
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"glibc=2.17", true},
        {"glibc=2.17,glibcxx=3.4.21,cxxabi=1.3.9", true},
        {"cxxabi=1.3.9,GLIBC=2.17", true}, // any order, any case
        {"", false},
        {"glibc", false},                   // no version
        {"glibc=", false},                  // an empty version
        {"glibc=2.x", false},               // not a number
        {"glibc=2..17", false},             // an empty part
        {"glibc=1234567890", false},        // too long a part
        {"libc=2.17", false},               // an unknown family
        {"glibc=2.17,", false},             // a trailing comma
        {"glibc=2.17,glibc=2.28", false},   // a family twice
        {"glibc=2.17,,cxxabi=1.3.9", false} // an empty item
    };
    for (const auto& c : cases) {
        EXPECT_EQ(handler_inspect::parse_baseline(c.text).has_value(), c.valid) << c.text;
    }
    EXPECT_EQ(handler_inspect::parse_baseline("GLIBC=2.17")->newest.at("GLIBC"), "2.17");
}

} // namespace
