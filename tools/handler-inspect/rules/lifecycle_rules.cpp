// The rules of a handler's and the library's life: nothing left behind by
// many calls, and records that outlive the library.
#include <algorithm>
#include <cstddef>
#include <string>

#include "alloc_hooks.h"
#include "rules/child.h"

namespace handler_inspect {

Judgement rule_no_growth(Subject& subject)
{
    constexpr int pairs = 10;
    Handler handler = new_handler(subject);
    // The warm-up: whatever the library or the framework allocates once.
    subject.step(Call::probe_instances | Call::get_state | Call::logon);
    std::size_t records = 0;
    for (int round = 0; round < 2; ++round) {
        records = answers_of(handler.get()).records;
        Handler warm = new_handler(subject);
        warm.destroy();
    }
    // Fifty calls of each, fewer where a probe makes many records: a budget
    // of records made, so that the verdict is the same on any machine.
    const int calls = static_cast<int>(std::clamp<std::size_t>(50000 / (records + 1), 4, 50));
    subject.step(Call::probe_instances | Call::get_state | Call::logon);
    const alloc_hooks::Scope scope;
    for (int round = 0; round < calls; ++round) {
        {
            Table table;
            ask("probe_instances", [&] { return handler->probe_instances(table); });
        }
        {
            std::string state;
            ask("get_state", [&] { return &handler->get_state(nullptr, state); });
        }
        try {
            handler->logon(nullptr, nullptr, nullptr, nullptr);
        } catch (...) {
            // logon judges what a logon answers; here only memory counts
        }
    }
    for (int round = 0; round < pairs; ++round) {
        Handler pair = new_handler(subject);
        pair.destroy();
    }
    const long live = scope.since().live();
    if (live != 0) {
        return fail(std::to_string(live) + " blocks are still allocated after " +
                    std::to_string(calls) + " calls of each operation and " +
                    std::to_string(pairs) + " factory and exterminator pairs");
    }
    return pass();
}

Judgement rule_unload_safe(Subject& subject)
{
    Table& table = kept_table();
    for (int round = 0; round < 2; ++round) {
        Handler handler = new_handler(subject);
        probe(subject, handler.get(), table);
        subject.step(Call::exterminator);
        handler.destroy();
    }
    subject.step(Call::unload);
    subject.library.close();
    subject.step(Call::release);
    table.clear();
    return pass();
}

} // namespace handler_inspect
