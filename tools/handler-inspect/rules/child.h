// child.h - what the rules that run in a child share: tables that outlive
// the rule, planted records, and calls of the factory and the handler that
// announce their step and catch what the library throws.
#ifndef HANDLER_INSPECT_RULES_CHILD_H
#define HANDLER_INSPECT_RULES_CHILD_H

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/instance/instance.h"
#include "agent/instance/instance_handler.h"
#include "rules/rule.h"

namespace handler_inspect {

using Table = Instance_Handler::instances_type;

/// `key` in double quotes, for a message.
std::string in_quotes(const std::string& key);

/// A record's content, to see whether anything changed it.
json_spirit::Object snapshot(const Instance& record);

/// A complete record named `name` of the type `type`, with a marker in its
/// options and logon options.
std::shared_ptr<Instance> make_record(const std::string& name, const std::string& type);

/// A table for one rule. It is never released: releasing records runs the
/// library's code, which unload-safe judges, not every rule. The child ends
/// with _exit, so the tables stay reachable to the end.
Table& kept_table();

/// Records planted in a table, each with its content when it was planted.
using Planted = std::map<std::string, std::pair<std::shared_ptr<Instance>, json_spirit::Object>>;

/// Puts a record of `type` under each of `keys` in `table`.
Planted plant(Table& table, const std::vector<std::string>& keys, const std::string& type);

/// A handler from the subject's factory.
Handler new_handler(Subject& subject);

/// probe_instances on `table`, announced.
int probe(const Subject& subject, Instance_Handler* handler, Table& table);

/// The keys that the handler fills into an empty table.
std::vector<std::string> owned_keys(const Subject& subject, Instance_Handler* handler);

/// What one call of the factory gave: its result, the exterminator it
/// handed back, errno after it, and the message of what it threw.
struct Factory_Call {
    Instance_Handler* handler = nullptr;
    Instance_Handler_Exterminator gobbler = nullptr;
    int error = 0;
    std::string thrown;
};

/// Calls the factory with errno set to `errno_before`, and an out-parameter
/// unless `null_out`. With `fail_at` >= 0, the allocation `fail_at` calls
/// into the factory fails: armed after the step is announced, right before
/// the call, so that no allocation of the tool's own is hit.
Factory_Call try_factory(Subject& subject, int errno_before, bool null_out = false,
                         long fail_at = -1);

/// What a handler answers to each of its operations on a fresh table and
/// string, as text, for comparing one sample with another.
struct Answers {
    std::string probe;       ///< the result and every record but its uuid, which is the agent's
    std::string state;       ///< get_state's answer for the first key, or for a null name
    std::string logon;       ///< logon's answer with null arguments, or what it threw
    std::size_t records = 0; ///< how many entries the probe put into an empty table

    bool operator==(const Answers& other) const
    {
        return probe == other.probe && state == other.state && logon == other.logon;
    }
};

/// Samples the handler's answers, without announcing steps (it may run on
/// several threads at once). Catches whatever the library throws.
Answers answers_of(Instance_Handler* handler);

/// Which operation answered differently in `b` than in `a`, as a phrase
/// ("probe_instances"); empty when none did.
std::string differing(const Answers& a, const Answers& b);

} // namespace handler_inspect

#endif // HANDLER_INSPECT_RULES_CHILD_H
