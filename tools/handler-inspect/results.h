// results.h - the typed results of a run, one per target, whatever its mode:
// the verdicts of --check on one factory of one library (Library_Report), or
// what plain inspection found of it (Inspection); and the counts over a run.
// The runner of targets makes them; the renderers show them.
#ifndef HANDLER_INSPECT_RESULTS_H
#define HANDLER_INSPECT_RESULTS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fault.h"

namespace handler_inspect {

enum class Result { pass, fail, skip };

/// "PASS", "FAIL" or "SKIP".
const char* result_word(Result result) noexcept;

struct Verdict {
    std::string rule;
    Result result = Result::pass;
    std::string why;         ///< one line; empty for a PASS
    std::string output;      ///< what the library printed in the rule's child
    bool output_cut = false; ///< whether it printed more than was kept
    /// Where the library failed, as an index of its report's faults; one
    /// fault may stop several rules, and the first of them tells it.
    std::optional<std::size_t> fault;
    /// Of a FAIL: the command that runs this rule alone again, one line of
    /// printable text, its words quoted for a shell.
    std::string rerun;
    std::string core;         ///< the core file kept of the crash (--core)
    std::string core_missing; ///< why the crash left none there
};

/// The verdicts on one factory of one library, in the rule table's order.
struct Library_Report {
    std::string library;
    std::string factory; ///< empty when the library has none
    std::vector<Verdict> verdicts;
    std::string type; ///< the type of the handler's records, when probe saw it
    std::map<std::string, std::string> needs; ///< the newest version needed per family
    std::vector<Fault> faults;                ///< where the library crashed, each once
};

/// One entry of the table that the handler filled, with its answers about it.
struct Probed_Instance {
    std::string key;
    std::optional<nlohmann::json> record; ///< as record_json.h shows it; none for a null record
    std::string state;                    ///< get_state's answer for the key
    int logon = 0;                        ///< logon's answer
};

/// What plain inspection found of one factory of one library: the handler's
/// answers, or the one line why there are none.
struct Inspection {
    std::string library;
    std::string factory;                    ///< empty when the library has none
    std::string error;                      ///< why there is no inspection; empty when there is one
    std::string containment;                ///< how its child was contained
    std::optional<std::string> type_name;   ///< as the handler gave it its base, where that is told
    int probe_result = 0;                   ///< probe_instances' answer on an empty table
    std::vector<Probed_Instance> instances; ///< the first ones, where a report has no room for all
    std::uint64_t instances_total = 0;      ///< how many entries the table held
    std::map<std::string, std::string> needs; ///< the newest version needed per family
    std::string output;                       ///< what the library printed, cut
    bool output_cut = false;                  ///< whether it printed more than was kept
};

/// Counts over a run, and how to read them.
struct Run_Summary {
    bool check = false;      ///< --check's verdicts, or plain inspections
    std::size_t targets = 0; ///< the libraries and factories of the run
    int passed = 0;
    int failed = 0;
    int skipped = 0;
    int files_skipped = 0;   ///< files in folders that are not ELF shared objects
    bool strict = false;     ///< a SKIP fails the run
    std::string containment; ///< how the children were contained
    std::string first_error; ///< the first inspection's error, if any failed

    void count(const Library_Report& report);
    void count(const Inspection& inspection);
    /// Whether the run passes: no FAIL, and under --strict no SKIP; no
    /// inspection that failed.
    bool passes() const noexcept
    {
        return failed == 0 && (!strict || skipped == 0) && first_error.empty();
    }
};

} // namespace handler_inspect

#endif // HANDLER_INSPECT_RESULTS_H
