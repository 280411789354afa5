// The rules judged from the library's file alone, in the parent.
#include <string>
#include <vector>

#include "rules/rule.h"

namespace handler_inspect {

namespace {

/// "a, b, c" of at most `most` items, then ", ...".
std::string listed(const std::vector<std::string>& items, std::size_t most)
{
    // Joins at most `most` items with ", " and adds ", ..." when some were left out: for {"a",
    // "b", "c"} and a `most` of 2 it gives "a, b, ..."; an empty vector gives an empty string.
    std::string list;
    for (std::size_t i = 0; i < items.size() && i < most; ++i) {
        list += (i == 0 ? "" : ", ") + items[i];
    }
    return items.size() > most ? list + ", ..." : list;
}

} // namespace

Judgement rule_exports(const Library_Facts& facts)
{
    // Without a dynamic symbol table there is nothing exported to check, so the rule fails before
    // looking at names.
    if (!facts.elf.has_dynamic_symbols) {
        return fail("the file has no dynamic symbol table");
    }
    std::vector<std::string> others;
    bool has_factory = false;
    for (const auto& symbol : facts.elf.exported) {
        has_factory = has_factory || symbol.name == facts.factory;
        // Any exported name starting with "_make_" counts as a factory and is allowed; every other
        // name is a failure, not only the one factory the rule needs.
        if (symbol.name.rfind("_make_", 0) != 0) {
            others.push_back(symbol.name);
        }
    }
    if (!has_factory) {
        return fail("the factory " + facts.factory + " is not exported");
    }
    if (!others.empty()) {
        // The count covers every extra symbol, while the message names only the first five.
        return fail(std::to_string(others.size()) +
                    " symbols exported besides the factories: " + listed(others, 5));
    }
    return pass();
}

Judgement rule_hardening(const Library_Facts& facts)
{
    std::vector<std::string> missing;
    if (!facts.elf.relro) {
        missing.emplace_back("no RELRO");
    }
    if (!facts.elf.bind_now) {
        missing.emplace_back("no BIND_NOW");
    }
    if (facts.elf.text_relocations) {
        missing.emplace_back("text relocations");
    }
    if (facts.elf.executable_stack) {
        missing.emplace_back("an executable stack");
    }
    // Passing the size as the limit lists every finding, with no ", ...".
    return missing.empty() ? pass() : fail(listed(missing, missing.size()));
}

Judgement rule_baseline(const Library_Facts& facts)
{
    // With no baseline the rule skips, but still reports the newest version needed from each
    // family, up to sixteen.
    if (!facts.baseline) {
        std::vector<std::string> newest;
        for (const auto& [family, version] : newest_per_family(facts.elf.needed)) {
            newest.push_back(version);
        }
        return skip("no --baseline given; the library needs " +
                    (newest.empty() ? std::string("no versioned symbol") : listed(newest, 16)));
    }
    const auto above = above_baseline(facts.elf.needed, *facts.baseline);
    if (!above.empty()) {
        return fail("needs " + listed(above, 16));
    }
    return pass();
}

} // namespace handler_inspect
