// options.h - the command line: its table of options, and what it asks for
// once parsed and checked (Options), or the one line that says what is wrong
// with it (Usage_Error).
#ifndef HANDLER_INSPECT_OPTIONS_H
#define HANDLER_INSPECT_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "symbol_versions.h"

namespace handler_inspect {

/// What the rule sequences draws and how long it runs; unset: its defaults.
struct Sequence_Settings {
    std::optional<std::uint64_t> seed; ///< --seed: the sequences drawn, and their replay
    std::optional<long> calls;         ///< --calls: the calls it makes
    double soak_seconds = 0;           ///< --soak: above 0, real time for that long
};

/// A further report of the same run: --report FORMAT:FILE.
struct Report_File {
    std::string format; ///< a name of the format table
    std::string path;   ///< written whole, then renamed into place
};

struct Options {
    std::vector<std::string> paths;   ///< files and folders, as given
    std::string factory;              ///< empty: every exported _make_* function
    bool check = false;               ///< judge the rules, not show the handler
    std::string format = "text";      ///< of the report: a name of the format table
    std::string output;               ///< the report's file; empty for stdout
    std::vector<Report_File> reports; ///< the same run in further formats and files
    unsigned jobs = 1;                ///< children at a time (by default, one per core)
    double timeout = 10;              ///< seconds a child may take
    std::vector<std::string> rules;   ///< the rules to run, in table order; all by default
    bool strict = false;              ///< a SKIP fails the run
    bool show_output = false;         ///< each child's captured output in full
    std::string core;                 ///< where a crashed child's core file is kept; empty: nowhere
    std::optional<Baseline> baseline; ///< the versions the library may need at most
    /// --env: the variables the library gets, NAME or NAME=VALUE, in order
    std::vector<std::string> environment;
    /// --allow: the job's files and folders the library may also read and write
    std::vector<std::string> allowed;
    bool network = false;        ///< --network: the library may reach the network
    Sequence_Settings sequences; ///< for the rule sequences
    bool memcheck = false;       ///< each rule's child under valgrind, where it is installed
};

/// What a correct command line asks for: a run of the options, or an answer
/// that needs none.
enum class Action { run, help, version, list_rules };

struct Command {
    Action action = Action::run;
    Options options; ///< with list_rules, the rules it lists are options.rules
};

/// A wrong command line: the one line that names what is wrong.
struct Usage_Error {
    std::string line;
};

/// Parses `arguments`, the words after the program's name, as GNU tools do
/// (options after paths, --name=value, abbreviations, "--"). --help and
/// --version win over a wrong word; otherwise the first wrong word is the
/// error. Uses getopt_long, whose state is global: not for two threads at once.
std::variant<Command, Usage_Error> parse_options(const std::vector<std::string>& arguments);

/// --help: the usage, each option of the table, the rules and the exit statuses.
std::string usage();

/// --list-rules: each rule of `rules` (names of the rule table) and what it checks.
std::string rule_listing(const std::vector<std::string>& rules);

} // namespace handler_inspect

#endif // HANDLER_INSPECT_OPTIONS_H
