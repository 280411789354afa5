// The command line: one table of options, from which getopt_long's
// arguments, the usage text and the checks of each value are made.
#include "options.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "report/renderer.h"
#include "rules/rule.h"
#include "text.h"

namespace handler_inspect {

namespace {

/// What the options given so far ask for.
struct Parse {
    Options options;
    // Kept apart from Options because finish subtracts these from the rules and discards them.
    // Each --skip-rules adds to the list rather than replacing it.
    std::vector<std::string> skipped; ///< --skip-rules, every one given
    // Tells an explicit --format or --json apart from the default "text". finish rejects a format
    // that needs --check only when the user asked for it.
    bool format_given = false;
    bool help = false;
    bool version = false;
    bool list_rules = false;
};

std::string single_quoted(const std::string& text)
{
    return "'" + one_line(text) + "'";
}

// Parses a positive, finite number of seconds for --timeout or --soak. strtod accepts forms such
// as "1.5" or "1e3" (1000). Anything left after the number, an overflow, "inf", "nan", zero or a
// negative value is refused. A value above 86400 is refused with its own message: "90000" fails
// the second check, not the first.
double seconds(const char* name, const std::string& text)
{
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(value) || value <= 0) {
        throw Usage_Error{std::string("--") + name + " wants a number of seconds above 0, not " +
                          single_quoted(text)};
    }
    if (value > 86400) {
        throw Usage_Error{std::string("--") + name +
                          " wants a number of seconds of at most 86400, not " +
                          single_quoted(text)};
    }
    return value;
}

// --jobs as 1 to 256. The same bound clamps the per-core default in finish.
unsigned jobs(const std::string& text)
{
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < 1 || value > 256) {
        throw Usage_Error{"--jobs wants a whole number from 1 to 256, not " + single_quoted(text)};
    }
    return static_cast<unsigned>(value);
}

/// A whole number from `low` to `high`, for the option `name`.
unsigned long long whole_number(const char* name, const std::string& text, unsigned long long low,
                                unsigned long long high)
{
    char* end = nullptr;
    errno = 0;
    // strtoull would accept a leading sign or spaces and wrap "-1" to the largest value. The
    // find_first_not_of test refuses anything but digits before the range is checked. errno
    // catches a value beyond unsigned long long.
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || *end != '\0' ||
        errno != 0 || value < low || value > high) {
        throw Usage_Error{std::string("--") + name + " wants a whole number from " +
                          std::to_string(low) + " to " + std::to_string(high) + ", not " +
                          single_quoted(text)};
    }
    return value;
}

/// `words` as a list: "a, b or c" with `last` " or ".
std::string listed(const std::vector<std::string>& words, const char* last)
{
    // Worked example: {"a","b","c"} with " or ". i=0 adds "a", i=1 adds ", b", i=2 (the last) adds
    // " or c", giving "a, b or c". A single word gets no separator, and an empty vector gives "".
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == words.size() ? last : ", ") + words[i];
    }
    return text;
}

/// The names of the formats, or of those that show --check's verdicts alone.
std::vector<std::string> format_names(bool check_only)
{
    std::vector<std::string> names;
    // The names are kept in the format table's order, which default_first relies on to mark the
    // first as the default.
    for (const auto& row : formats()) {
        if (!check_only || row.needs_check) {
            names.emplace_back(row.name);
        }
    }
    return names;
}

/// "junit and tap need --check".
std::string needing_check()
{
    // Picks the verb by count: one such format gives "junit needs --check", several give "junit
    // and tap need --check".
    const auto names = format_names(true);
    return listed(names, " and ") + (names.size() == 1 ? " needs --check" : " need --check");
}

std::string format(const std::string& text)
{
    if (find_format(text) == nullptr) {
        throw Usage_Error{"--format wants " + listed(format_names(false), " or ") + ", not " +
                          single_quoted(text)};
    }
    return text;
}

/// --report's FORMAT:FILE; the format's name ends at the first ':'.
Report_File report_file(const std::string& text)
{
    // Only the first ':' splits, so "tap:a:b.xml" gives format "tap" and file "a:b.xml". A missing
    // colon, an empty file ("json:") or a format not in the table is refused.
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos || colon + 1 == text.size() ||
        find_format(text.substr(0, colon)) == nullptr) {
        throw Usage_Error{"--report wants FORMAT:FILE, FORMAT " +
                          listed(format_names(false), " or ") + ", not " + single_quoted(text)};
    }
    return {text.substr(0, colon), text.substr(colon + 1)};
}

/// The rule names of a comma-separated LIST, each checked against the table.
std::vector<std::string> rule_list(const char* option, const std::string& text)
{
    std::vector<std::string> names;
    // Each name is checked as it is split, so the first unknown name is the one reported.
    for (const auto& name : split(text, ',')) {
        if (find_rule(name) == nullptr) {
            throw Usage_Error{"unknown rule " + single_quoted(name) + " in --" + option +
                              " (--list-rules lists them)"};
        }
        names.push_back(name);
    }
    // Caught after the loop: a LIST that yields no names, or that ends in a comma such as "a,", is
    // refused even when each name it holds is known.
    if (names.empty() || text.back() == ',') {
        throw Usage_Error{std::string("--") + option +
                          " wants rule names separated by commas, not " + single_quoted(text)};
    }
    return names;
}

/// A string that must not be empty, for the option `name` whose value is `what`.
std::string given(const char* name, const char* what, const std::string& value)
{
    // Used for --factory, --output and --core. An empty value would otherwise mean the default
    // (all factories, stdout, no core dir).
    if (value.empty()) {
        throw Usage_Error{std::string("--") + name + " wants a " + what + ", not ''"};
    }
    return value;
}

// A row drives everything about one option: getopt_long's tables, the id it returns, --help's text
// and the parsing of its value. Order of rows is the order of --help.
struct Option_Row {
    char letter;          ///< the short form, or '\0' for none
    const char* name;     ///< the long name, without "--"
    const char* argument; ///< the argument's name in the usage, or null for a flag
    const char* help;     ///< what it does; "\n" starts another line of help
    /// Takes the option in, with its argument; throws Usage_Error.
    void (*apply)(Parse& parse, const std::string& value);
};

// One row per option, in the order --help lists them.
const Option_Row option_table[] = {
    {'c', "check", nullptr,
     "check each library against the handler contract:\n"
     "a verdict per rule (PASS, FAIL or SKIP), then counts",
     [](Parse& parse, const std::string&) { parse.options.check = true; }},
    {'\0', "factory", "NAME",
     "only the factory NAME, a function of the library\n"
     "(default: each exported function named _make_*)",
     [](Parse& parse, const std::string& value) {
         // --factory given again replaces the earlier name.
         parse.options.factory = given("factory", "NAME", value);
     }},
    {'\0', "format", "FORMAT",
     "the report as FORMATS\n" // the format table's, with the default first
     "(FORMATS_OF_CHECK)",
     [](Parse& parse, const std::string& value) {
         // format() throws before format_given is set, so a refused value leaves the flag as it
         // was.
         parse.options.format = format(value);
         parse.format_given = true;
     }},
    {'\0', "json", nullptr, "the same as --format json",
     [](Parse& parse, const std::string&) {
         // Sets the same fields as --format json, so whichever of --json and --format comes last
         // wins.
         parse.options.format = "json";
         parse.format_given = true;
     }},
    {'o', "output", "FILE",
     "write the report to FILE (whole, then renamed into\n"
     "place); the closing line still goes to stdout",
     [](Parse& parse, const std::string& value) {
         parse.options.output = given("output", "FILE", value);
     }},
    {'\0', "report", "FORMAT:FILE",
     "also write the report in FORMAT to FILE, from the\n"
     "same run (may be given again)",
     [](Parse& parse, const std::string& value) {
         // Each --report appends. Duplicate files are refused later, in check_report_files, once
         // --output is known too.
         parse.options.reports.push_back(report_file(value));
     }},
    {'j', "jobs", "N", "run N children at a time (default: one per core)",
     [](Parse& parse, const std::string& value) { parse.options.jobs = jobs(value); }},
    {'\0', "timeout", "SECONDS",
     "end a child that runs longer, with all it started\n"
     "(default 10; per rule with --check)",
     [](Parse& parse, const std::string& value) {
         parse.options.timeout = seconds("timeout", value);
     }},
    {'\0', "rules", "LIST", "run only these rules (comma-separated)",
     [](Parse& parse, const std::string& value) {
         // A later --rules replaces an earlier one, unlike --skip-rules. finish later turns the
         // list into table order, minus the skipped.
         parse.options.rules = rule_list("rules", value);
     }},
    {'\0', "skip-rules", "LIST", "leave these rules out",
     [](Parse& parse, const std::string& value) {
         // Validated as a whole first, so a LIST with an unknown name adds none of its names.
         const auto more = rule_list("skip-rules", value);
         parse.skipped.insert(parse.skipped.end(), more.begin(), more.end());
     }},
    {'\0', "list-rules", nullptr, "print each rule and what it checks, and exit",
     [](Parse& parse, const std::string&) { parse.list_rules = true; }},
    {'\0', "strict", nullptr,
     "count a SKIP as a failure; the rule baseline is a\n"
     "SKIP without --baseline, so a strict run names one",
     [](Parse& parse, const std::string&) { parse.options.strict = true; }},
    {'\0', "show-output", nullptr,
     "show what the library printed in full (up to 64 KiB\n"
     "per child) under each verdict or inspection",
     [](Parse& parse, const std::string&) { parse.options.show_output = true; }},
    {'\0', "core", "DIR",
     "keep the core file of a child that crashes in DIR,\n"
     "named after its library, factory and rule, for gdb",
     [](Parse& parse, const std::string& value) {
         parse.options.core = given("core", "DIR", value);
     }},
    {'\0', "seed", "N",
     "draw the rule sequences' calls from N (default 1);\n"
     "a failing sequence names the seed that replays it",
     [](Parse& parse, const std::string& value) {
         // 0 is a valid seed. The optional's having a value, not its value, is what finish tests
         // for --seed needing --check.
         parse.options.sequences.seed =
             whole_number("seed", value, 0, std::numeric_limits<std::uint64_t>::max());
     }},
    {'\0', "calls", "N",
     "the calls the rule sequences makes (default 40000);\n"
     "its child gets a second per 1000 beyond --timeout",
     [](Parse& parse, const std::string& value) {
         // The upper bound 100000000 fits in long, so the cast cannot change the value.
         parse.options.sequences.calls =
             static_cast<long>(whole_number("calls", value, 1, 100000000));
     }},
    {'\0', "soak", "SECONDS",
     "run the rule sequences for SECONDS of real time,\n"
     "the clock left alone, instead of a count of calls",
     [](Parse& parse, const std::string& value) {
         // Above 0 marks --soak as given. finish then requires --timeout above it and refuses it
         // alongside --calls.
         parse.options.sequences.soak_seconds = seconds("soak", value);
     }},
    {'\0', "memcheck", nullptr,
     "run each rule's child under valgrind (memcheck, and\n"
     "helgrind for the rules on threads): a memory error or\n"
     "a race fails the rule; a child's time-out is 30\n"
     "times as long per valgrind run; without valgrind, a\n"
     "SKIP that --strict counts",
     [](Parse& parse, const std::string&) { parse.options.memcheck = true; }},
    {'\0', "baseline", "glibc=V[,glibcxx=V][,cxxabi=V]",
     "the newest symbol versions the library may need,\n"
     "for the rule baseline (e.g. glibc=2.17,cxxabi=1.3.9)",
     [](Parse& parse, const std::string& value) {
         // parse_baseline returns an empty optional for a value it refuses. The throw turns that
         // into a usage error quoting the value.
         parse.options.baseline = parse_baseline(value);
         if (!parse.options.baseline) {
             throw Usage_Error{"--baseline wants glibc=VERSION[,glibcxx=VERSION]"
                               "[,cxxabi=VERSION], not " +
                               single_quoted(value)};
         }
     }},
    {'\0', "env", "NAME[=VALUE]",
     "give the library the variable NAME: the tool's own\n"
     "value, or VALUE (it gets only PATH, the locale, TZ\n"
     "and HOME otherwise; may be given again)",
     [](Parse& parse, const std::string& value) {
         // The name is all before the first '=', or the whole value when there is none. "FOO=bar"
         // gives "FOO", "=x" gives "" (refused), "1A" is refused for its leading digit.
         const std::string name = value.substr(0, value.find('='));
         const bool valid =
             !name.empty() && std::isdigit(static_cast<unsigned char>(name[0])) == 0 &&
             name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                    "abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos;
         if (!valid) {
             throw Usage_Error{"--env wants NAME or NAME=VALUE, NAME of letters, digits and '_', "
                               "not " +
                               single_quoted(value)};
         }
         // The whole word is kept, "=VALUE" included, in the order given.
         parse.options.environment.push_back(value);
     }},
    {'\0', "allow", "PATH",
     "let the library read and write PATH too, a file or\n"
     "a folder and all beneath it (it gets only the\n"
     "system's files, its own and a private folder\n"
     "otherwise; may be given again)",
     [](Parse& parse, const std::string& value) {
         if (value.empty()) {
             throw Usage_Error{"--allow wants a file or folder, not ''"};
         }
         parse.options.allowed.push_back(value);
     }},
    {'\0', "network", nullptr,
     "let the library reach the network and the machine's\n"
     "services, for a probe that must (it gets no socket\n"
     "otherwise)",
     [](Parse& parse, const std::string&) { parse.options.network = true; }},
    {'h', "help", nullptr, "print this help and exit",
     [](Parse& parse, const std::string&) { parse.help = true; }},
    {'V', "version", nullptr, "print the version and exit",
     [](Parse& parse, const std::string&) { parse.version = true; }},
};

/// What getopt_long returns for a row: its letter, or a number above any.
int id_of(const Option_Row& row)
{
    // Letters are below 256, so long-only rows get 256 plus their index in the table and never
    // collide with a letter, ':' or '?'. "factory" at index 1 gets 257.
    constexpr int first_long_id = 256;
    return row.letter != '\0' ? row.letter
                              : first_long_id + static_cast<int>(&row - std::begin(option_table));
}

/// The option's row, or null.
const Option_Row* row_of(int id)
{
    // Linear search over the table. The ':' and '?' that getopt_long returns for refusals match no
    // row and give null.
    for (const auto& row : option_table) {
        if (id_of(row) == id) {
            return &row;
        }
    }
    return nullptr;
}

/// The option that getopt_long refused, as the user wrote it.
std::string refused_option(const std::string& word)
{
    // For a short option, optopt holds its letter. The word may be a cluster like "-cz", so the
    // letter alone is shown as "-z". For a long word, anything from '=' on is dropped: "--json=1"
    // shows as "--json".
    if (optopt != 0 && word.rfind("--", 0) != 0) {
        return std::string("-") + static_cast<char>(optopt);
    }
    return word.substr(0, word.find('='));
}

/// Why getopt_long refused `word`: unknown, ambiguous, or given a value it
/// does not take.
std::string refusal(const std::string& word, int id)
{
    // Only long words can be ambiguous or carry an unwanted value. A short one is always reported
    // as unknown.
    if (word.rfind("--", 0) == 0) {
        const std::string name = word.substr(2);
        std::vector<std::string> matches;
        for (const auto& row : option_table) {
            // Collects every long name that the typed text is a prefix of. "--s" matches strict,
            // show-output, skip-rules, seed and soak.
            if (std::string(row.name).rfind(name, 0) == 0) {
                matches.emplace_back(std::string("--") + row.name);
            }
        }
        // A nonzero id naming a row means getopt_long knew the option but it was given "=value"
        // while taking none.
        if (id != 0 && row_of(id) != nullptr) {
            return std::string("--") + row_of(id)->name + " takes no value";
        }
        // An unambiguous prefix would have been accepted by getopt_long, so more than one match
        // means the abbreviation was ambiguous; the candidates are listed in table order.
        if (matches.size() > 1 && !name.empty()) {
            std::string list;
            for (const auto& match : matches) {
                list += (list.empty() ? "" : ", ") + match;
            }
            return "ambiguous option " + single_quoted(word) + " (" + list + ")";
        }
    }
    return "unknown option " + single_quoted(word);
}

/// `text` with `name` replaced by `value`.
std::string replaced(std::string text, const std::string& name, const std::string& value)
{
    // Replaces only the first occurrence, which is enough for the one marker per help line.
    const std::size_t at = text.find(name);
    return at == std::string::npos ? text : text.replace(at, name.size(), value);
}

/// "text (default), json, junit or tap".
std::string default_first(std::vector<std::string> names)
{
    // Takes a copy, so the table's names are untouched. names must not be empty, since front() is
    // used.
    names.front() += " (default)";
    return listed(names, " or ");
}

/// Whether `rule` is among `names`.
bool named(const std::vector<std::string>& names, const char* rule)
{
    return std::find(names.begin(), names.end(), rule) != names.end();
}

/// --report's formats and files: each file once, --output's included, and
/// a format of verdicts only with --check (or --list-rules, which ignores them).
void check_report_files(const Parse& parse)
{
    const Options& options = parse.options;
    // --list-rules exits before any report is written, so its formats are not held to needing
    // --check.
    const bool verdicts = options.check || parse.list_rules;
    std::vector<std::string> files;
    files.reserve(1 + options.reports.size());
    // --output's file joins the list first, so a --report naming that same file is refused as
    // given twice.
    if (!options.output.empty()) {
        files.push_back(options.output);
    }
    for (const auto& report : options.reports) {
        // find_format cannot be null here, since report_file only accepted formats of the table.
        if (!verdicts && find_format(report.format)->needs_check) {
            throw Usage_Error{"--report " + report.format + " needs --check"};
        }
        if (std::find(files.begin(), files.end(), report.path) != files.end()) {
            throw Usage_Error{"the report file " + single_quoted(report.path) + " is given twice"};
        }
        files.push_back(report.path);
    }
}

/// The checks that need the whole command line, and the rules to run, in
/// the table's order.
void finish(Parse& parse)
{
    Options& options = parse.options;
    // The checks run in a fixed order, and the first failure is the one reported.
    if (options.paths.empty() && !parse.list_rules) {
        throw Usage_Error{"no PATH to a library or a folder of libraries"};
    }
    // Without --check (and without --list-rules), each option that only affects the rule run is
    // refused rather than ignored.
    if (!options.check && !parse.list_rules) {
        if (parse.format_given && find_format(options.format)->needs_check) {
            throw Usage_Error{"--format " + needing_check()};
        }
        if (!options.core.empty()) {
            throw Usage_Error{"--core needs --check"};
        }
        if (!options.rules.empty() || !parse.skipped.empty()) {
            throw Usage_Error{options.rules.empty() ? "--skip-rules needs --check"
                                                    : "--rules needs --check"};
        }
        if (options.memcheck) {
            throw Usage_Error{"--memcheck needs --check"};
        }
        const Sequence_Settings& sequences = options.sequences;
        // seed and calls are optionals, so a value given explicitly as 0 still counts as given.
        if (sequences.seed || sequences.calls || sequences.soak_seconds > 0) {
            throw Usage_Error{sequences.seed    ? "--seed needs --check"
                              : sequences.calls ? "--calls needs --check"
                                                : "--soak needs --check"};
        }
    }
    check_report_files(parse);
    if (options.sequences.calls && options.sequences.soak_seconds > 0) {
        throw Usage_Error{"--calls and --soak: the one counts calls, the other runs real time; "
                          "give one"};
    }
    // The timeout must exceed the soak: --soak 30 with the default --timeout of 10 is refused, as
    // is --soak 10 with the default.
    if (options.sequences.soak_seconds > 0 && options.timeout <= options.sequences.soak_seconds) {
        throw Usage_Error{"--soak " + seconds_text(options.sequences.soak_seconds) +
                          " needs a --timeout above it (the rule sequences runs that long)"};
    }
    std::vector<std::string> chosen;
    // Walks the rule table, so the result is in table order whatever order --rules used. Example:
    // --rules b,a --skip-rules b gives just a.
    for (const auto& rule : rule_table()) {
        if ((options.rules.empty() || named(options.rules, rule.name)) &&
            !named(parse.skipped, rule.name)) {
            chosen.emplace_back(rule.name);
        }
    }
    if (chosen.empty()) {
        throw Usage_Error{"--rules and --skip-rules leave no rule to run"};
    }
    options.rules = std::move(chosen);
    // 0 is the marker parse_options sets before parsing. sysconf may return -1, which falls back
    // to 1. Large counts are clamped to 256, matching --jobs.
    if (options.jobs == 0) {
        const long cores = sysconf(_SC_NPROCESSORS_ONLN);
        options.jobs = cores > 0 ? static_cast<unsigned>(std::min(cores, 256L)) : 1;
    }
}

} // namespace

std::variant<Command, Usage_Error> parse_options(const std::vector<std::string>& arguments)
{
    // getopt_long starts at argv[1], so a program name is put in front of the caller's words.
    std::vector<std::string> words = {"handler-inspect"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    // getopt_long takes char*: each word must be writable.
    // cppcheck-suppress constVariableReference
    for (std::string& word : words) {
        // The pointers point into words, which is neither resized nor destroyed before parsing
        // ends, so they stay valid.
        argv.push_back(word.data());
    }
    // argv[argc] must be a null pointer. The path loop below also stops on it.
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    std::vector<option> longs;
    std::string shorts = ":"; // ':' first: a missing argument is told apart
    for (const auto& row : option_table) {
        // A row with an argument name takes a required value. The same rule adds ':' after its
        // letter in the short string.
        const int has_argument = row.argument != nullptr ? required_argument : no_argument;
        longs.push_back({row.name, has_argument, nullptr, id_of(row)});
        if (row.letter != '\0') {
            shorts += row.letter;
            if (row.argument != nullptr) {
                shorts += ':';
            }
        }
    }
    // getopt_long needs an all-zero entry to find the end of the long table.
    longs.push_back({nullptr, 0, nullptr, 0});

    Parse parse;
    parse.options.jobs = 0; // one per core, unless --jobs says
    std::optional<Usage_Error> first_error;
    // Silences getopt's own messages; refusals are worded by this code instead.
    opterr = 0;
    // With GNU getopt, optind 0 makes it reinitialize its internal state, so a second call parses
    // from the start.
    optind = 0; // getopt_long starts afresh
    // Parsing continues past an error, keeping only the first, so that a --help or --version later
    // on the line still wins.
    for (;;) {
        const int id = getopt_long(argc, argv.data(), shorts.c_str(), longs.data(), nullptr);
        if (id == -1) {
            break;
        }
        try {
            const Option_Row* row = row_of(id);
            // The leading ':' in shorts makes a missing value come back as ':', with optopt naming
            // the option. For example, a bare "--timeout" gives "--timeout wants SECONDS".
            if (id == ':') {
                const Option_Row* wanting = row_of(optopt);
                throw Usage_Error{std::string("--") + (wanting != nullptr ? wanting->name : "?") +
                                  " wants " + (wanting != nullptr ? wanting->argument : "a value")};
            }
            if (row == nullptr) {
                // getopt_long has moved the options before the paths in argv.
                throw Usage_Error{
                    refusal(refused_option(argv.at(static_cast<std::size_t>(optind) - 1)), optopt)};
            }
            // Flags get an empty string, since optarg is null for them.
            row->apply(parse, optarg != nullptr ? optarg : "");
        } catch (const Usage_Error& error) {
            if (!first_error) {
                first_error = error;
            }
        }
    }
    // --help wins over --version when both are given, and both win over any error found so far.
    if (parse.help || parse.version) {
        return Command{parse.help ? Action::help : Action::version, std::move(parse.options)};
    }
    if (first_error) {
        return *first_error;
    }
    // After permutation, every word from optind on is a path, including words after "--".
    for (auto path = argv.begin() + optind; *path != nullptr; ++path) {
        if (**path == '\0') {
            return Usage_Error{"an empty PATH"};
        }
        parse.options.paths.emplace_back(*path);
    }
    try {
        finish(parse);
    } catch (const Usage_Error& error) {
        return error;
    }
    return Command{parse.list_rules ? Action::list_rules : Action::run, std::move(parse.options)};
}

std::string usage()
{
    std::string text =
        "Usage: handler-inspect [OPTION]... PATH...\n"
        "Loads each instance-handler library in PATH (files, and folders searched\n"
        "recursively) in a child process, the way the agent loads it, and shows its\n"
        "handler: the type name, the instances it probes, their states, its logon\n"
        "answer and the symbol versions it needs. With --check, judges it against the\n"
        "contract the agent relies on instead. A library that crashes, hangs, exits or\n"
        "prints cannot harm the tool.\n\n";
    for (const auto& row : option_table) {
        // Options without a letter are indented six spaces, so every "--" starts in the same
        // column as after "  -c, ".
        std::string head =
            row.letter != '\0' ? std::string("  -") + row.letter + ", " : std::string("      ");
        head += std::string("--") + row.name;
        if (row.argument != nullptr) {
            head += std::string("=") + row.argument;
        }
        bool first = true;
        for (auto line : split(row.help, '\n')) {
            // FORMATS_OF_CHECK is replaced first because "FORMATS" is its prefix. The other order
            // would replace the start of the longer marker and leave "_OF_CHECK" behind.
            line = replaced(line, "FORMATS_OF_CHECK", needing_check());
            line = replaced(line, "FORMATS", default_first(format_names(false)));
            // A head shorter than 26 columns is padded and shares a line with the first help line.
            // A longer one, such as --baseline's, takes a line of its own, and every help line
            // then starts at column 26.
            if (first && head.size() < 26) {
                text.append(head).append(26 - head.size(), ' ').append(line) += '\n';
            } else {
                if (first) {
                    text += head + '\n';
                }
                text += std::string(26, ' ') + line + '\n';
            }
            first = false;
        }
    }
    text += "\nRules of --check (--list-rules says what each checks):\n";
    std::string line = " ";
    for (const auto& rule : rule_table()) {
        // Wraps the rule names so no line passes 79 columns. Each name adds a space plus its
        // length, and the line is flushed first when the name would not fit.
        if (line.size() + std::strlen(rule.name) + 2 > 79) {
            text += line + '\n';
            line = " ";
        }
        line += std::string(" ") + rule.name;
    }
    text.append(line).append("\n\n").append(
        "Exit status: 0 the report was shown, or every rule that ran passed (with\n"
        "--strict, and none was skipped); 1 a rule failed, or a library could not be\n"
        "inspected (one line on stderr; with --format json, also a JSON document with\n"
        "an \"error\" member on stdout); 2 a wrong command line; 130 and 143 when\n"
        "interrupted by SIGINT or SIGTERM.\n");
    return text;
}

std::string rule_listing(const std::vector<std::string>& rules)
{
    std::string text;
    for (const auto& name_of_rule : rules) {
        // Each name must be in the rule table, as finish guarantees for options.rules, since the
        // result of find_rule is dereferenced unchecked.
        const Rule& rule = *find_rule(name_of_rule);
        std::string name = rule.name;
        // Pads the name to 26 columns, with at least two spaces after it. A 30-character name
        // becomes 32, and its description starts there.
        name.resize(std::max<std::size_t>(name.size() + 2, 26), ' ');
        text += name + rule.description + "\n";
    }
    return text;
}

} // namespace handler_inspect
