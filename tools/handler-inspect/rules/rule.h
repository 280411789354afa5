// rule.h - a rule of --check: one row of the rule table (rules.def), and
// what its judging function works on. A rule judges either the library's
// file, in the parent, from facts read once per library, or the loaded
// library, in a child of its own. It knows nothing of formats or of how
// children run.
#ifndef HANDLER_INSPECT_RULES_RULE_H
#define HANDLER_INSPECT_RULES_RULE_H

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "calls.h"
#include "elf_file.h"
#include "loaded_library.h"
#include "options.h"
#include "results.h"
#include "sandbox.h"
#include "symbol_versions.h"

namespace handler_inspect {

/// What a rule's function finds.
struct Judgement {
    Result result = Result::pass;
    std::string why;  ///< one line; empty for a PASS
    std::string type; ///< the type of the handler's records, where the rule saw it
};

Judgement pass();
Judgement fail(std::string why);
Judgement skip(std::string why);

/// What the rules judged from the file work on; read once per library.
struct Library_Facts {
    const std::string& path;
    const Elf_Facts& elf;
    const std::string& factory;
    const std::optional<Baseline>& baseline;
};

/// A step of a rule outside the calls of its row: the rule's fault, not the
/// library's; its child reports it as the rule's FAIL.
class Undeclared_Call : public std::logic_error {
    using std::logic_error::logic_error;
};

/// What the rules judged in a child work on: the library, loaded there.
struct Subject {
    Loaded_Library& library;
    Factory factory = nullptr;
    const std::string& factory_name;
    const Channel& channel;
    Calls calls; ///< those of the rule's row
    const Sequence_Settings& sequences;

    /// Announces that the step making `step` begins; throws Undeclared_Call
    /// when it makes a call outside `calls`.
    void step(Calls step) const;
};

/// The calls of a rule that makes a handler and destroys it, and of one that
/// also asks it everything.
constexpr Calls handler_calls = Call::load | Call::factory | Call::exterminator;
constexpr Calls answer_calls =
    handler_calls | Call::probe_instances | Call::get_state | Call::logon;

struct Rule {
    const char* name = nullptr;
    const char* description = nullptr; ///< one line, for --list-rules and the documentation
    Calls calls; ///< what its child calls; none for a rule judged from the file
    Judgement (*from_file)(const Library_Facts& facts) = nullptr;
    Judgement (*in_child)(Subject& subject) = nullptr;
};

// The function of each row of rules.def.
#define FILE_RULE(name, function, description) Judgement function(const Library_Facts& facts);
#define CHILD_RULE(name, function, calls, description) Judgement function(Subject& subject);
#include "rules/rules.def"
#undef FILE_RULE
#undef CHILD_RULE

/// The seconds beyond --timeout that `rule`'s child gets: sequences makes a
/// count of calls, and gets a second for each contract::calls_per_second.
double more_seconds(const Rule& rule, const Sequence_Settings& sequences);

/// Every rule, in the order they run and are reported.
const std::vector<Rule>& rule_table();

/// The rule named `name`, or null.
const Rule* find_rule(std::string_view name);

} // namespace handler_inspect

#endif // HANDLER_INSPECT_RULES_RULE_H
