#include <algorithm>
#include <cstdlib>
#include <utility>

#include "rules/families.h"
#include "rules/rule.h"

namespace handler_inspect {

namespace {

constexpr unsigned handler_calls = call_load | call_factory | call_exterminator;
constexpr unsigned answer_calls = handler_calls | call_probe | call_get_state | call_logon;

} // namespace

const std::vector<Rule>& rule_table()
{
    // One row per rule: its name, what it checks, the calls its child makes
    // (none for a rule judged from the file), and the function that judges it.
    static const std::vector<Rule> table = {
        {"loads", "the library loads with RTLD_NOW and the factory is a function defined in it",
         call_load, nullptr, rule_loads},
        {"exports", "the dynamic symbol table defines the factories (_make_*) and nothing else", 0,
         rule_exports, nullptr},
        {"hardening", "RELRO, BIND_NOW, no text relocations, no executable stack", 0,
         rule_hardening, nullptr},
        {"baseline", "no symbol version above --baseline (without it, a SKIP naming the newest)", 0,
         rule_baseline, nullptr},
        {"factory",
         "it returns a handler and hands back an exterminator, also with a null out-parameter, "
         "and leaves errno alone",
         handler_calls | call_get_state, nullptr, rule_factory},
        {"factory-out-of-memory",
         "with its allocation failing it returns null, sets ENOMEM, has handed back the "
         "exterminator and throws nothing",
         handler_calls, nullptr, rule_factory_out_of_memory},
        {"exterminator-null", "the exterminator called with null does nothing", handler_calls,
         nullptr, rule_exterminator_null},
        {"two-handlers",
         "two factory calls give two distinct handlers that answer alike; destroying one leaves "
         "the other working",
         answer_calls, nullptr, rule_two_handlers},
        {"probe",
         "probe_instances returns 0, each record's name is its key, and every record has the "
         "handler's one type",
         handler_calls | call_probe, nullptr, rule_probe},
        {"probe-keeps-others",
         "entries the handler does not own stay, as the same records, unchanged",
         handler_calls | call_probe, nullptr, rule_probe_keeps_others},
        {"probe-replaces",
         "an owned entry gets a fresh record with nothing of the old one; the old one stays "
         "valid and unchanged",
         handler_calls | call_probe, nullptr, rule_probe_replaces},
        {"probe-keeps-no-reference",
         "a second probe releases the first probe's records, and the table holds the only "
         "references",
         handler_calls | call_probe, nullptr, rule_probe_keeps_no_reference},
        {"probe-out-of-memory",
         "with each allocation failing in turn, the exception leaves, the table is as it was, "
         "nothing leaks",
         handler_calls | call_probe, nullptr, rule_probe_out_of_memory},
        {"get-state",
         "get_state replaces the caller's string and returns that very string, for a null name "
         "too",
         handler_calls | call_probe | call_get_state, nullptr, rule_get_state},
        {"logon", "logon with null arguments returns 0 or throws", handler_calls | call_logon,
         nullptr, rule_logon},
        {"repeatable",
         "each operation, called three times on one handler with fresh tables and strings, "
         "answers the same",
         answer_calls, nullptr, rule_repeatable},
        {"concurrency",
         "four threads calling probe_instances, get_state and logon at once get a lone call's "
         "answers",
         answer_calls, nullptr, rule_concurrency},
        {"no-growth",
         "after a warm-up, many calls of each operation and of the factory and exterminator "
         "leave nothing allocated",
         answer_calls, nullptr, rule_no_growth},
        {"unload-safe",
         "records released after the handler is destroyed and the library closed cause no crash",
         handler_calls | call_probe | call_unload, nullptr, rule_unload_safe},
    };
    return table;
}

const Rule* find_rule(std::string_view name)
{
    for (const auto& rule : rule_table()) {
        if (name == rule.name) {
            return &rule;
        }
    }
    return nullptr;
}

unsigned calls_of_step(std::string_view step) noexcept
{
    const std::pair<std::string_view, unsigned> steps[] = {
        {"load", call_load},
        {"factory", call_factory},
        {"probe_instances", call_probe},
        {"get_state", call_get_state},
        {"logon", call_logon},
        {"exterminator", call_exterminator},
        {"unload", call_unload},
    };
    // A step names one call ("probe_instances") or several at once
    // ("probe_instances, get_state and logon"): match whole words.
    unsigned calls = 0;
    std::size_t at = 0;
    while (at < step.size()) {
        const std::size_t end = std::min(step.find_first_of(" ,", at), step.size());
        const std::string_view word = step.substr(at, end - at);
        for (const auto& [name, call] : steps) {
            if (word == name) {
                calls |= call;
            }
        }
        at = end + 1;
    }
    return calls;
}

Judgement pass()
{
    return {};
}

Judgement fail(std::string why)
{
    return {Result::fail, std::move(why), {}};
}

Judgement skip(std::string why)
{
    return {Result::skip, std::move(why), {}};
}

#ifdef HANDLER_INSPECT_MUTABLE
bool check_on(const char* name) noexcept
{
    const char* off = std::getenv("HANDLER_INSPECT_CHECKS_OFF");
    if (off == nullptr) {
        return true;
    }
    const std::string_view list = off;
    const std::string_view wanted = name;
    std::size_t at = 0;
    while (at <= list.size()) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        if (list.substr(at, comma - at) == wanted) {
            return false;
        }
        at = comma + 1;
    }
    return true;
}
#endif

} // namespace handler_inspect
