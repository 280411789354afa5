/*
 * Builds the rule table by expanding rules.def twice: file rows become rules with no calls and a
 * from_file function, and child rows become rules with their calls and an in_child function.
 * find_rule looks rules up by name in that table.
 */
#include <utility>

#include "rules/rule.h"

namespace handler_inspect {

const std::vector<Rule>& rule_table()
{
    // Built once, on the first call, so the pointers find_rule returns stay valid.
    static const std::vector<Rule> table = {
#define FILE_RULE(name, function, description) {name, description, Calls(), function, nullptr},
#define CHILD_RULE(name, function, calls, description)                                             \
    {name, description, calls, nullptr, function},
#include "rules/rules.def"
#undef FILE_RULE
#undef CHILD_RULE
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

void Subject::step(Calls step) const
{
    // The check comes before the channel hears of the step, so an undeclared call is never
    // announced.
    if (!calls.contains(step)) {
        throw Undeclared_Call("the rule makes a call that its row does not declare: " +
                              to_string(step.except(calls)));
    }
    channel.step(step);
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

} // namespace handler_inspect
