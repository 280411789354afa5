// verdict.h - the typed result of a run: a verdict per rule, grouped by
// library and factory. The rules produce it; the renderers show it.
#ifndef HANDLER_INSPECT_REPORT_VERDICT_H
#define HANDLER_INSPECT_REPORT_VERDICT_H

#include <map>
#include <string>
#include <vector>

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
};

/// The verdicts on one factory of one library, in the rule table's order.
struct Library_Report {
    std::string library;
    std::string factory; ///< empty when the library has none
    std::vector<Verdict> verdicts;
    std::string type; ///< the type of the handler's records, when probe saw it
    std::map<std::string, std::string> needs; ///< the newest version needed per family
};

/// Counts over a run, and how to read them.
struct Run_Summary {
    int passed = 0;
    int failed = 0;
    int skipped = 0;
    int files_skipped = 0;   ///< files in folders that are not ELF shared objects
    bool strict = false;     ///< a SKIP fails the run
    std::string containment; ///< how the children were contained

    void count(const Library_Report& report);
    /// Whether the run passes: no FAIL, and under --strict no SKIP.
    bool passes() const noexcept { return failed == 0 && (!strict || skipped == 0); }
};

} // namespace handler_inspect

#endif // HANDLER_INSPECT_REPORT_VERDICT_H
