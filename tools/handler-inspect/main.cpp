// handler-inspect - loads instance-handler libraries in child processes, as
// the agent would load them, and shows what their handlers offer (the
// default) or checks them against the contract the agent relies on (--check).
//
// This file is the command line: the option table, which getopt_long, the
// usage text and the checks of each value are made from, turned into Options.
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "options.h"
#include "rules/rule.h"
#include "text.h"

#ifndef HANDLER_INSPECT_VERSION
#error "the build defines HANDLER_INSPECT_VERSION"
#endif

namespace {

using namespace handler_inspect;

enum Option_Id : int {
    opt_check = 'c',
    opt_help = 'h',
    opt_jobs = 'j',
    opt_output = 'o',
    opt_version = 'V',
    opt_factory = 256,
    opt_format,
    opt_json,
    opt_timeout,
    opt_rules,
    opt_skip_rules,
    opt_list_rules,
    opt_strict,
    opt_show_output,
    opt_baseline,
};

struct Option_Row {
    Option_Id id;
    const char* name;     ///< the long name, without "--"
    const char* argument; ///< the argument's name in the usage, or null for a flag
    const char* help;     ///< what it does; "\n" starts another line of help
};

const Option_Row option_table[] = {
    {opt_check, "check", nullptr,
     "check each library against the handler contract:\n"
     "a verdict per rule (PASS, FAIL or SKIP), then counts"},
    {opt_factory, "factory", "NAME",
     "only the factory NAME, a function of the library\n"
     "(default: each exported function named _make_*)"},
    {opt_format, "format", "FORMAT",
     "the report as text (default), json, junit or tap\n"
     "(junit and tap need --check)"},
    {opt_json, "json", nullptr, "the same as --format json"},
    {opt_output, "output", "FILE",
     "write the report to FILE (whole, then renamed into\n"
     "place); the closing line still goes to stdout"},
    {opt_jobs, "jobs", "N", "run N children at a time (default: one per core)"},
    {opt_timeout, "timeout", "SECONDS",
     "end a child that runs longer, with all it started\n"
     "(default 10; per rule with --check)"},
    {opt_rules, "rules", "LIST", "run only these rules (comma-separated)"},
    {opt_skip_rules, "skip-rules", "LIST", "leave these rules out"},
    {opt_list_rules, "list-rules", nullptr, "print each rule and what it checks, and exit"},
    {opt_strict, "strict", nullptr,
     "count a SKIP as a failure; the rule baseline is a\n"
     "SKIP without --baseline, so a strict run names one"},
    {opt_show_output, "show-output", nullptr,
     "show what the library printed in full (up to 64 KiB\n"
     "per child) under each verdict or inspection"},
    {opt_baseline, "baseline", "glibc=V[,glibcxx=V][,cxxabi=V]",
     "the newest symbol versions the library may need,\n"
     "for the rule baseline (e.g. glibc=2.17,cxxabi=1.3.9)"},
    {opt_help, "help", nullptr, "print this help and exit"},
    {opt_version, "version", nullptr, "print the version and exit"},
};

/// The option's row, or null.
const Option_Row* row_of(int id)
{
    for (const auto& row : option_table) {
        if (row.id == id) {
            return &row;
        }
    }
    return nullptr;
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
        std::string head = row.id < 256 ? std::string("  -") + static_cast<char>(row.id) + ", "
                                        : std::string("      ");
        head += std::string("--") + row.name;
        if (row.argument != nullptr) {
            head += std::string("=") + row.argument;
        }
        bool first = true;
        for (const auto& line : split(row.help, '\n')) {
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

/// A wrong command line: the one line that names what is wrong.
struct Usage_Error {
    std::string line;
};

std::string single_quoted(const std::string& text)
{
    return "'" + one_line(text) + "'";
}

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

Format format(const std::string& text)
{
    const std::pair<const char*, Format> names[] = {{"text", Format::text},
                                                    {"json", Format::json},
                                                    {"junit", Format::junit},
                                                    {"tap", Format::tap}};
    for (const auto& [name, value] : names) {
        if (text == name) {
            return value;
        }
    }
    throw Usage_Error{"--format wants text, json, junit or tap, not " + single_quoted(text)};
}

/// The rule names of a comma-separated LIST, each checked against the table.
std::vector<std::string> rule_list(const char* option, const std::string& text)
{
    std::vector<std::string> names;
    for (const auto& name : split(text, ',')) {
        if (find_rule(name) == nullptr) {
            throw Usage_Error{"unknown rule " + single_quoted(name) + " in --" + option +
                              " (--list-rules lists them)"};
        }
        names.push_back(name);
    }
    if (names.empty() || text.back() == ',') {
        throw Usage_Error{std::string("--") + option +
                          " wants rule names separated by commas, not " + single_quoted(text)};
    }
    return names;
}

/// The option that getopt_long refused, as the user wrote it.
std::string refused_option(char** argv, int optind_after)
{
    const std::string word = argv[optind_after - 1];
    if (optopt != 0 && word.rfind("--", 0) != 0) {
        return std::string("-") + static_cast<char>(optopt);
    }
    return word.substr(0, word.find('='));
}

/// Why getopt_long refused `word`: unknown, ambiguous, or given a value it
/// does not take.
std::string refusal(const std::string& word, int id)
{
    if (word.rfind("--", 0) == 0) {
        const std::string name = word.substr(2);
        std::vector<std::string> matches;
        for (const auto& row : option_table) {
            if (std::string(row.name).rfind(name, 0) == 0) {
                matches.emplace_back(std::string("--") + row.name);
            }
        }
        if (id != 0 && row_of(id) != nullptr) {
            return std::string("--") + row_of(id)->name + " takes no value";
        }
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

struct Parsed {
    Options options;
    bool help = false;
    bool version = false;
    bool list_rules = false;
};

// NOLINTNEXTLINE(readability-function-cognitive-complexity): one case per option
Parsed parse(int argc, char** argv)
{
    std::vector<option> longs;
    std::string shorts = ":"; // ':' first: a missing argument is told apart
    for (const auto& row : option_table) {
        longs.push_back(
            {row.name, row.argument != nullptr ? required_argument : no_argument, nullptr, row.id});
        if (row.id < 256) {
            shorts += static_cast<char>(row.id);
            if (row.argument != nullptr) {
                shorts += ':';
            }
        }
    }
    longs.push_back({nullptr, 0, nullptr, 0});

    Parsed parsed;
    Options& options = parsed.options;
    std::vector<std::string> skipped;
    bool format_given = false;
    std::optional<Usage_Error> first_error;
    opterr = 0;
    for (;;) {
        const int id = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr);
        if (id == -1) {
            break;
        }
        try {
            const std::string value = optarg != nullptr ? optarg : "";
            switch (id) {
            case opt_help: parsed.help = true; break;
            case opt_version: parsed.version = true; break;
            case opt_list_rules: parsed.list_rules = true; break;
            case opt_check: options.check = true; break;
            case opt_strict: options.strict = true; break;
            case opt_show_output: options.show_output = true; break;
            case opt_json:
                options.format = Format::json;
                format_given = true;
                break;
            case opt_format:
                options.format = format(value);
                format_given = true;
                break;
            case opt_factory:
                if (value.empty()) {
                    throw Usage_Error{"--factory wants a NAME, not ''"};
                }
                options.factory = value;
                break;
            case opt_output:
                if (value.empty()) {
                    throw Usage_Error{"--output wants a FILE, not ''"};
                }
                options.output = value;
                break;
            case opt_jobs: options.jobs = jobs(value); break;
            case opt_timeout: options.timeout = seconds("timeout", value); break;
            case opt_rules: options.rules = rule_list("rules", value); break;
            case opt_skip_rules: {
                auto more = rule_list("skip-rules", value);
                skipped.insert(skipped.end(), more.begin(), more.end());
                break;
            }
            case opt_baseline:
                options.baseline = parse_baseline(value);
                if (!options.baseline) {
                    throw Usage_Error{"--baseline wants glibc=VERSION[,glibcxx=VERSION]"
                                      "[,cxxabi=VERSION], not " +
                                      single_quoted(value)};
                }
                break;
            case ':': {
                const Option_Row* row = row_of(optopt);
                throw Usage_Error{std::string("--") + (row != nullptr ? row->name : "?") +
                                  " wants " + (row != nullptr ? row->argument : "a value")};
            }
            default: throw Usage_Error{refusal(refused_option(argv, optind), optopt)};
            }
        } catch (const Usage_Error& error) {
            if (!first_error) {
                first_error = error;
            }
        }
    }
    if (parsed.help || parsed.version) {
        return parsed;
    }
    if (first_error) {
        throw Usage_Error{first_error->line};
    }
    for (int i = optind; i < argc; ++i) {
        if (argv[i][0] == '\0') {
            throw Usage_Error{"an empty PATH"};
        }
        options.paths.emplace_back(argv[i]);
    }
    if (options.paths.empty() && !parsed.list_rules) {
        throw Usage_Error{"no PATH to a library or a folder of libraries"};
    }
    if (!options.check && !parsed.list_rules) {
        if (format_given && (options.format == Format::junit || options.format == Format::tap)) {
            throw Usage_Error{"--format junit and tap need --check"};
        }
        if (!options.rules.empty() || !skipped.empty()) {
            throw Usage_Error{options.rules.empty() ? "--skip-rules needs --check"
                                                    : "--rules needs --check"};
        }
    }
    // The rules to run, in the table's order.
    std::vector<std::string> chosen;
    for (const auto& rule : rule_table()) {
        const bool wanted =
            options.rules.empty() ||
            std::find(options.rules.begin(), options.rules.end(), rule.name) != options.rules.end();
        if (wanted && std::find(skipped.begin(), skipped.end(), rule.name) == skipped.end()) {
            chosen.emplace_back(rule.name);
        }
    }
    if (chosen.empty()) {
        throw Usage_Error{"--rules and --skip-rules leave no rule to run"};
    }
    options.rules = std::move(chosen);
    return parsed;
}

/// Writes `text` to stdout in full and returns `status`, or says why it could not.
int print(const std::string& text, int status)
{
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    const bool flushed = std::fflush(stdout) == 0;
    if (!written || !flushed) {
        std::fprintf(stderr, "handler-inspect: cannot write the report: %s\n",
                     std::strerror(errno));
        return exit_failed;
    }
    return status;
}

/// The rules that --rules and --skip-rules leave, each with its description.
std::string rule_list_text(const Options& options)
{
    std::string text;
    for (const auto& name_of_rule : options.rules) {
        const Rule& rule = *find_rule(name_of_rule);
        std::string name = rule.name;
        name.resize(std::max<std::size_t>(name.size() + 2, 26), ' ');
        text += name + rule.description + "\n";
    }
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    // A closed pipe, a full disk or a file-size limit is an error to report,
    // not a signal to die of.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    Parsed parsed;
    try {
        parsed = parse(argc, argv);
    } catch (const Usage_Error& error) {
        std::fprintf(stderr, "handler-inspect: %s\nTry 'handler-inspect --help'.\n",
                     error.line.c_str());
        return exit_usage;
    }
    if (parsed.help) {
        return print(usage(), exit_ok);
    }
    if (parsed.version) {
        return print("handler-inspect " HANDLER_INSPECT_VERSION "\n", exit_ok);
    }
    if (parsed.list_rules) {
        return print(rule_list_text(parsed.options), exit_ok);
    }
    if (parsed.options.jobs == 0) {
        const long cores = sysconf(_SC_NPROCESSORS_ONLN);
        parsed.options.jobs = cores > 0 ? static_cast<unsigned>(std::min(cores, 256L)) : 1;
    }
    return run(parsed.options);
}
