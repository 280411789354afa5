// The command line on its own: what each form of it asks for, and the one
// line that names what is wrong with a wrong one. tests/handler-inspect/
// command_line.sh runs the same forms through the tool, exit status and all.
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "options.h"
#include "rules/rule.h"

namespace {

using namespace handler_inspect;
using Words = std::vector<std::string>;

/// What `words` ask for; fails the test on a usage error.
Command command(const Words& words)
{
    const auto parsed = parse_options(words);
    if (const auto* error = std::get_if<Usage_Error>(&parsed)) {
        // ADD_FAILURE records a nonfatal failure and lets the test go on. The default-constructed
        // Command gives the caller something to read, and the failure is already on record.
        ADD_FAILURE() << "usage error: " << error->line;
        return {};
    }
    // The error alternative was ruled out just above, so std::get cannot throw here.
    return std::get<Command>(parsed);
}

/// The usage error of `words`, or "" when there is none.
std::string usage_error(const Words& words)
{
    const auto parsed = parse_options(words);
    const auto* error = std::get_if<Usage_Error>(&parsed);
    // An empty string means the words parsed. A row that wanted an error then fails with "" on one
    // side and the expected line on the other.
    return error != nullptr ? error->line : "";
}

/// Every rule of the table but those named, in the table's order.
std::vector<std::string> rules_but(const std::vector<std::string>& left_out)
{
    // Walks rule_table() in its own order and keeps each name absent from left_out. rules_but({})
    // is the whole table, the default selection, and rules_but({"loads"}) is the table without
    // loads.
    std::vector<std::string> rules;
    for (const auto& rule : rule_table()) {
        if (std::find(left_out.begin(), left_out.end(), rule.name) == left_out.end()) {
            rules.emplace_back(rule.name);
        }
    }
    return rules;
}

TEST(Parse_Options, TakesEachOptionInEachOfItsForms)
{
    // Only a path is given, so every other field shows its default.
    const Options defaults = command({"a.so"}).options;
    EXPECT_EQ(defaults.paths, Words{"a.so"});
    EXPECT_FALSE(defaults.check);
    EXPECT_EQ(defaults.format, "text");
    EXPECT_EQ(defaults.timeout, 10);
    // The default follows the machine's core count, so only the lower bound can be checked.
    EXPECT_GE(defaults.jobs, 1U); // one per core
    EXPECT_EQ(defaults.rules, rules_but({}));
    EXPECT_FALSE(defaults.baseline);
    EXPECT_FALSE(defaults.memcheck);

    // Captureless lambdas convert to this plain function pointer. Each row then checks just the
    // fields its own form sets, and the rest stay unchecked.
    const struct {
        Words words;
        bool (*holds)(const Options&);
    } cases[] = {
        {{"--check", "a.so"}, [](const Options& o) { return o.check; }},
        {{"a.so", "-c"}, [](const Options& o) { return o.check; }},   // an option after a path
        {{"--ch", "a.so"}, [](const Options& o) { return o.check; }}, // an abbreviation
        {{"-cj3", "a.so"}, [](const Options& o) { return o.check && o.jobs == 3; }},
        {{"--check", "--memcheck", "a.so"}, [](const Options& o) { return o.memcheck; }},
        {{"--jobs=256", "a.so"}, [](const Options& o) { return o.jobs == 256; }},
        {{"--timeout", "0.5", "a.so"}, [](const Options& o) { return o.timeout == 0.5; }},
        {{"--timeout=86400", "a.so"}, [](const Options& o) { return o.timeout == 86400; }},
        {{"--json", "a.so"}, [](const Options& o) { return o.format == "json"; }},
        {{"-c", "--format", "tap", "a.so"}, [](const Options& o) { return o.format == "tap"; }},
        {{"--format=json", "--format", "text", "a.so"}, // the last one counts
         [](const Options& o) { return o.format == "text"; }},
        {{"--factory", "_make_X", "a.so"}, [](const Options& o) { return o.factory == "_make_X"; }},
        {{"-o", "r.xml", "a.so"}, [](const Options& o) { return o.output == "r.xml"; }},
        {{"-c", "--report", "junit:r.xml", "--report=json:a:b.json", "a.so"}, // kept in order
         [](const Options& o) {
             // "json:a:b.json" splits into the format "json" and the path "a:b.json", so a colon
             // may appear inside the file name.
             return o.reports.size() == 2 && o.reports[0].format == "junit" &&
                    o.reports[0].path == "r.xml" && o.reports[1].format == "json" &&
                    o.reports[1].path == "a:b.json"; // the format ends at the first ':'
         }},
        {{"--strict", "--show-output", "a.so"},
         [](const Options& o) { return o.strict && o.show_output; }},
        {{"--baseline", "glibc=2.17", "a.so"},
         [](const Options& o) { return o.baseline.has_value(); }},
        {{"-c", "--core", "cores", "a.so"}, [](const Options& o) { return o.core == "cores"; }},
        {{"-c", "--seed", "18446744073709551615", "--calls=1", "a.so"},
         [](const Options& o) {
             // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value. It must parse
             // exactly, and --calls must leave soak_seconds at zero.
             return o.sequences.seed == 18446744073709551615U && o.sequences.calls == 1 &&
                    o.sequences.soak_seconds == 0;
         }},
        {{"-c", "--soak", "2.5", "a.so"}, // below the default --timeout
         [](const Options& o) { return o.sequences.soak_seconds == 2.5 && !o.sequences.calls; }},
        // Releases 14 and 19 of clang-format break these rows differently.
        // clang-format off
        {{"--env", "TOKEN", "--env=A_1=x=y", "--env", "B=", "a.so"}, // kept in order
         [](const Options& o) { return o.environment == Words{"TOKEN", "A_1=x=y", "B="}; }},
        {{"--allow", "/tmp/x", "--allow=marker", "a.so"}, // kept in order, relative too
         [](const Options& o) { return o.allowed == Words{"/tmp/x", "marker"} && !o.network; }},
        {{"--network", "a.so"}, [](const Options& o) { return o.network; }},
        {{"--", "-a.so", "--check"}, // "--" ends the options
         [](const Options& o) { return !o.check && o.paths == Words{"-a.so", "--check"}; }},
        {{"a.so", "b", "c.so"},
         [](const Options& o) { return o.paths == Words{"a.so", "b", "c.so"}; }},
        // clang-format on
    };
    for (const auto& c : cases) {
        // The loop shares one EXPECT line, so the trace prints the words of whichever row failed.
        SCOPED_TRACE(::testing::PrintToString(c.words));
        EXPECT_TRUE(c.holds(command(c.words).options));
    }
}

// The selection always comes out in table order, whatever order the names were given in.
// "logon,probe" yields {"probe", "logon"}. A later --rules replaces an earlier one, --skip-rules
// lists accumulate, and skipping applies after the choice.
TEST(Parse_Options, ChoosesTheRulesInTheTablesOrder)
{
    const struct {
        Words words;
        std::vector<std::string> rules;
    } cases[] = {
        {{"-c", "--rules", "logon,probe", "a.so"}, {"probe", "logon"}},
        {{"-c", "--rules", "probe", "--rules", "logon", "a.so"}, {"logon"}}, // the last one counts
        {{"-c", "--skip-rules", "loads,probe", "--skip-rules", "logon", "a.so"}, // they add up
         rules_but({"loads", "probe", "logon"})},
        {{"-c", "--rules", "probe,logon", "--skip-rules", "logon", "a.so"}, {"probe"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        EXPECT_EQ(command(c.words).options.rules, c.rules);
    }
}

// --help outranks --version and even an unknown word before it. --list-rules and --version need no
// PATH.
TEST(Parse_Options, AnswersHelpVersionAndTheRuleList)
{
    const struct {
        Words words;
        Action action;
    } cases[] = {
        {{"--help"}, Action::help},
        {{"a.so", "--bogus", "-h"}, Action::help}, // --help wins over a wrong word
        {{"-V", "--timeout", "0"}, Action::version},
        {{"--version", "--help"}, Action::help},
        {{"--list-rules"}, Action::list_rules}, // no PATH needed
        {{"--check", "a.so"}, Action::run},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        EXPECT_EQ(command(c.words).action, c.action);
    }
    // --list-rules still honours --skip-rules, so the listing shows only the rules that would run.
    EXPECT_EQ(command({"--list-rules", "--skip-rules", "loads"}).options.rules,
              rules_but({"loads"}));
}

// Every error is a single line naming the first problem in word order. "--bogus --timeout 0"
// reports the unknown option, while "--timeout 0 --bogus" reports the timeout. Names taken from
// the user are echoed with control bytes escaped, as in the last row.
TEST(Parse_Options, NamesWhatIsWrongInOneLine)
{
    const struct {
        Words words;
        const char* error;
    } cases[] = {
        {{"--bogus", "a.so"}, "unknown option '--bogus'"},
        {{"-q", "a.so"}, "unknown option '-q'"},
        {{"--s", "a.so"},
         "ambiguous option '--s' (--skip-rules, --strict, --show-output, --seed, --soak)"},
        {{"--check=yes", "a.so"}, "--check takes no value"},
        {{"--env", "=x", "a.so"}, // no name
         "--env wants NAME or NAME=VALUE, NAME of letters, digits and '_', not '=x'"},
        {{"--env", "1A", "a.so"}, // a name starts with no digit
         "--env wants NAME or NAME=VALUE, NAME of letters, digits and '_', not '1A'"},
        {{"--env", "A-B=1", "a.so"},
         "--env wants NAME or NAME=VALUE, NAME of letters, digits and '_', not 'A-B=1'"},
        {{"--allow=", "a.so"}, "--allow wants a file or folder, not ''"},
        {{"a.so", "--timeout"}, "--timeout wants SECONDS"},
        {{"a.so", "-j"}, "--jobs wants N"}, // the short form is named by its long one
        {{"--timeout", "-1", "a.so"}, "--timeout wants a number of seconds above 0, not '-1'"},
        {{"--timeout", "inf", "a.so"}, "--timeout wants a number of seconds above 0, not 'inf'"},
        {{"--timeout", "86401", "a.so"},
         "--timeout wants a number of seconds of at most 86400, not '86401'"},
        {{"-j", "257", "a.so"}, "--jobs wants a whole number from 1 to 256, not '257'"},
        {{"--factory=", "a.so"}, "--factory wants a NAME, not ''"},
        {{"--output=", "a.so"}, "--output wants a FILE, not ''"},
        {{"--format", "xml", "a.so"}, "--format wants text, json, junit or tap, not 'xml'"},
        {{"--format", "junit", "a.so"}, "--format junit and tap need --check"},
        {{"--report", "tap:r.tap", "a.so"}, "--report tap needs --check"},
        {{"--report", "json", "a.so"},
         "--report wants FORMAT:FILE, FORMAT text, json, junit or tap, not 'json'"},
        {{"--report", "json:", "a.so"},
         "--report wants FORMAT:FILE, FORMAT text, json, junit or tap, not 'json:'"},
        {{"--report", "xml:r.xml", "a.so"},
         "--report wants FORMAT:FILE, FORMAT text, json, junit or tap, not 'xml:r.xml'"},
        {{"-o", "r", "--report", "json:r", "a.so"}, "the report file 'r' is given twice"},
        {{"--report", "json:r", "--report", "text:r", "a.so"},
         "the report file 'r' is given twice"},
        {{"-c", "--rules", "probe,probes", "a.so"},
         "unknown rule 'probes' in --rules (--list-rules lists them)"},
        {{"-c", "--rules", "probe,", "a.so"},
         "--rules wants rule names separated by commas, not 'probe,'"},
        {{"-c", "--rules", "probe", "--skip-rules", "probe", "a.so"},
         "--rules and --skip-rules leave no rule to run"},
        {{"--skip-rules", "probe", "a.so"}, "--skip-rules needs --check"},
        {{"--core", "cores", "a.so"}, "--core needs --check"},
        {{"--memcheck", "a.so"}, "--memcheck needs --check"},
        {{"-c", "--core=", "a.so"}, "--core wants a DIR, not ''"},
        {{"-c", "--baseline", "glibc", "a.so"},
         "--baseline wants glibc=VERSION[,glibcxx=VERSION][,cxxabi=VERSION], not 'glibc'"},
        {{"-c", "--seed", "-1", "a.so"},
         "--seed wants a whole number from 0 to 18446744073709551615, not '-1'"},
        {{"-c", "--seed", "18446744073709551616", "a.so"}, // one above the largest
         "--seed wants a whole number from 0 to 18446744073709551615, not '18446744073709551616'"},
        {{"-c", "--calls", "0", "a.so"},
         "--calls wants a whole number from 1 to 100000000, not '0'"},
        {{"-c", "--calls", "1e3", "a.so"},
         "--calls wants a whole number from 1 to 100000000, not '1e3'"},
        {{"--seed", "2", "a.so"}, "--seed needs --check"},
        {{"--soak", "2", "a.so"}, "--soak needs --check"},
        {{"-c", "--calls", "5", "--soak", "2", "a.so"},
         "--calls and --soak: the one counts calls, the other runs real time; give one"},
        {{"-c", "--soak", "10", "a.so"}, // the default --timeout is 10
         "--soak 10 needs a --timeout above it (the rule sequences runs that long)"},
        {{}, "no PATH to a library or a folder of libraries"},
        {{"a.so", ""}, "an empty PATH"},
        {{"--bogus", "--timeout", "0"}, "unknown option '--bogus'"}, // the first of two
        {{"--timeout", "0", "--bogus"}, "--timeout wants a number of seconds above 0, not '0'"},
        {{"-c", "--rules", "a\x1b[31m", "a.so"}, // a control character, escaped
         "unknown rule 'a\\x1b[31m' in --rules (--list-rules lists them)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        // usage_error returns "" for words that parse, so a row that should fail but parses shows
        // an empty actual value.
        EXPECT_EQ(usage_error(c.words), c.error);
    }
}

TEST(Parse_Options, CanBeCalledAgain)
{
    // getopt_long keeps its state between calls; each parse starts afresh.
    for (int round = 0; round < 3; ++round) {
        // Each round alternates a failing parse with a good one. State left behind by the failure
        // would then surface as a wrong result in the next call.
        EXPECT_EQ(usage_error({"-q"}), "unknown option '-q'");
        EXPECT_TRUE(command({"a.so", "-c"}).options.check);
    }
}

TEST(Usage, ListsEveryOptionAndRule)
{
    const std::string text = usage();
    for (const char* option :
         {"--check", "--factory=NAME", "--jobs=N", "--list-rules", "-V, --version"}) {
        EXPECT_NE(text.find(option), std::string::npos) << option;
    }
    for (const auto& rule : rule_table()) {
        // The leading space keeps a rule name from matching inside a longer word of the usage
        // text.
        EXPECT_NE(text.find(std::string(" ") + rule.name), std::string::npos) << rule.name;
    }
    // rfind(text, 0) == 0 is a starts-with test. The listing line for probe must open with the
    // name padded to its column, followed by the rule's description.
    EXPECT_EQ(
        rule_listing({"probe"}).rfind("probe                     probe_instances returns 0", 0),
        0U);
}

} // namespace
