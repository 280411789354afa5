// plan.h - how --memcheck runs a rule's child under valgrind: memcheck for
// every rule, and a thread checker (helgrind) too for the rules that call
// from several threads; with the tool's own operator new kept where a rule
// counts and fails allocations through it, and what is then missed.
#ifndef HANDLER_INSPECT_MEMCHECK_PLAN_H
#define HANDLER_INSPECT_MEMCHECK_PLAN_H

#include <string>
#include <vector>

namespace handler_inspect::memcheck {

/// What a rule does that the plan depends on.
struct Rule_Needs {
    bool counts_allocations = false; ///< it counts or fails allocations through operator new
    bool threads = false;            ///< it calls from several threads at once
};

/// One run of a rule's child under one of valgrind's tools.
struct Valgrind_Run {
    std::string tool;                 ///< memcheck or helgrind
    std::vector<std::string> options; ///< valgrind's own, the XML's aside
    std::string missed;               ///< what this run cannot see, "" for nothing
};

/// The runs a rule needs: memcheck, then helgrind for one on threads.
std::vector<Valgrind_Run> runs_for(const Rule_Needs& needs);

/// The command that runs `program` under `valgrind` as `run` says, each
/// process writing its XML to `xml_prefix`.PID.xml (the sequences' runs
/// are forks, each a process of its own).
std::vector<std::string> command(const Valgrind_Run& run, const std::string& valgrind,
                                 const std::string& xml_prefix,
                                 const std::vector<std::string>& program);

/// valgrind's path from PATH, or "" when it is not installed.
std::string find_valgrind();

/// Why --memcheck's runs are a SKIP without valgrind.
constexpr const char* not_installed =
    "valgrind is not installed (the Debian package valgrind; the RPM valgrind)";

} // namespace handler_inspect::memcheck

#endif // HANDLER_INSPECT_MEMCHECK_PLAN_H
