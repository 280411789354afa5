// rule.h - a rule of --check: one row of the rule table, and what its
// judging function works on. A rule judges either the library's file, in the
// parent, from facts read once per library, or the loaded library, in a
// child of its own. It knows nothing of formats or of how children run.
#ifndef HANDLER_INSPECT_RULES_RULE_H
#define HANDLER_INSPECT_RULES_RULE_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "elf_file.h"
#include "loaded_library.h"
#include "report/verdict.h"
#include "sandbox.h"
#include "symbol_versions.h"

namespace handler_inspect {

/// The operations a rule's child calls, so that a handler that hung in one
/// of them is not waited for again by the rules that call it later.
enum Call : unsigned {
    call_load = 1U << 0,
    call_factory = 1U << 1,
    call_probe = 1U << 2,
    call_get_state = 1U << 3,
    call_logon = 1U << 4,
    call_exterminator = 1U << 5,
    call_unload = 1U << 6,
};

/// The calls that a step announced through Channel::step makes.
unsigned calls_of_step(std::string_view step) noexcept;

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

/// What the rules judged in a child work on: the library, loaded there.
struct Subject {
    Loaded_Library& library;
    Factory factory;
    const std::string& factory_name;
    const Channel& channel;
};

struct Rule {
    const char* name;
    const char* description; ///< one line, for --list-rules and the documentation
    unsigned calls;          ///< what its child calls; 0 for a rule judged from the file
    Judgement (*from_file)(const Library_Facts& facts);
    Judgement (*in_child)(Subject& subject);
};

/// Every rule, in the order they run and are reported.
const std::vector<Rule>& rule_table();

/// The rule named `name`, or null.
const Rule* find_rule(std::string_view name);

#ifdef HANDLER_INSPECT_MUTABLE
/// Whether the check `name` is in force. In this build, which is never
/// shipped, HANDLER_INSPECT_CHECKS_OFF (a comma-separated list) switches
/// checks off, to show that the suite fails without each of them.
bool check_on(const char* name) noexcept;
#else
/// Whether the check `name` is in force: always, in a build that ships.
constexpr bool check_on(const char* /*name*/) noexcept
{
    return true;
}
#endif

} // namespace handler_inspect

#endif // HANDLER_INSPECT_RULES_RULE_H
