// options.h - what the command line asks for, once parsed and checked.
#ifndef HANDLER_INSPECT_OPTIONS_H
#define HANDLER_INSPECT_OPTIONS_H

#include <optional>
#include <string>
#include <vector>

#include "symbol_versions.h"

namespace handler_inspect {

enum class Format { text, json, junit, tap };

struct Options {
    std::vector<std::string> paths;   ///< files and folders, as given
    std::string factory;              ///< empty: every exported _make_* function
    bool check = false;               ///< judge the rules, not show the handler
    Format format = Format::text;     ///< of the report
    std::string output;               ///< the report's file; empty for stdout
    unsigned jobs = 0;                ///< children at a time; 0 for one per core
    double timeout = 10;              ///< seconds a child may take
    std::vector<std::string> rules;   ///< the rules to run, in table order; all by default
    bool strict = false;              ///< a SKIP fails the run
    bool show_output = false;         ///< each child's captured output in full
    std::optional<Baseline> baseline; ///< the versions the library may need at most
};

/// The report is shown (0), every rule that ran passed (0), a rule failed or
/// a library could not be inspected (1), the command line is wrong (2).
constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

/// Runs what `options` asks for and returns the exit status: one of the
/// above, or 128 + the signal when SIGINT or SIGTERM ended the run.
int run(const Options& options);

} // namespace handler_inspect

#endif // HANDLER_INSPECT_OPTIONS_H
