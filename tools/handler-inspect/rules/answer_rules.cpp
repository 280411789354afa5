// The rules of the handler's answers: get_state, logon, and every answer
// sampled again, on one thread and on several.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "rules/child.h"

namespace handler_inspect {

Judgement rule_get_state(Subject& subject)
{
    Handler handler = new_handler(subject);
    const auto keys = owned_keys(subject, handler.get());
    const std::string name = keys.empty() ? std::string() : keys.front();
    // A null name, then the name of an instance the handler probes, each into
    // a string that held something else before.
    const struct {
        const char* name;
        std::string earlier;
    } calls[] = {
        {nullptr, "earlier content, longer than a short string's own buffer"},
        {keys.empty() ? nullptr : name.c_str(), "other earlier content"},
    };
    for (const auto& call : calls) {
        subject.step(Call::get_state);
        std::string state = call.earlier;
        // Only its address is read; as a const reference, GCC 14 would take
        // it for one bound to the lambda, a temporary.
        // cppcheck-suppress constVariableReference
        std::string& answer = ask(
            "get_state", [&]() -> std::string& { return handler->get_state(call.name, state); });
        if (&answer != &state) {
            return fail("returned a reference to another string than the caller's");
        }
        if (state.compare(0, call.earlier.size(), call.earlier) == 0) {
            return fail("kept the string's earlier content instead of replacing it");
        }
    }
    return pass();
}

Judgement rule_logon(Subject& subject)
{
    Handler handler = new_handler(subject);
    for (int round = 0; round < 2; ++round) {
        subject.step(Call::logon);
        int answer = 0;
        try {
            answer = handler->logon(nullptr, nullptr, nullptr, nullptr);
        } catch (...) {
            continue; // a failure leaves as an exception, as the framework expects
        }
        if (answer != 0) {
            return fail("logon with null arguments returned " + std::to_string(answer) +
                        "; it returns 0 or throws");
        }
    }
    return pass();
}

Judgement rule_repeatable(Subject& subject)
{
    Handler handler = new_handler(subject);
    subject.step(Call::probe_instances | Call::get_state | Call::logon);
    const Answers first = answers_of(handler.get());
    for (int call = 2; call <= 3; ++call) {
        const std::string unlike = differing(first, answers_of(handler.get()));
        if (!unlike.empty()) {
            return fail(unlike + " answered differently on call " + std::to_string(call) +
                        " than on call 1");
        }
    }
    return pass();
}

Judgement rule_concurrency(Subject& subject)
{
    constexpr int threads = 4;
    Handler handler = new_handler(subject);
    subject.step(Call::probe_instances | Call::get_state | Call::logon);
    const Answers alone = answers_of(handler.get());
    // A hundred rounds a thread, fewer where the records are many or large:
    // a budget of the bytes compared, so that the verdict is the same on
    // any machine.
    constexpr std::size_t bytes_per_thread = std::size_t{100} << 16;
    const int rounds = static_cast<int>(
        std::clamp<std::size_t>(bytes_per_thread / (alone.probe.size() + 1), 1, 100));
    std::atomic<bool> go{false};
    std::mutex mutex;
    std::string first_difference;
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int round = 0; round < rounds; ++round) {
                const std::string unlike = differing(alone, answers_of(handler.get()));
                if (!unlike.empty()) {
                    const std::lock_guard<std::mutex> lock(mutex);
                    if (first_difference.empty()) {
                        first_difference = unlike;
                    }
                    return;
                }
            }
        });
    }
    go = true;
    for (auto& worker : workers) {
        worker.join();
    }
    if (!first_difference.empty()) {
        return fail("with " + std::to_string(threads) + " threads calling at once, " +
                    first_difference + " answered otherwise than a lone call");
    }
    return pass();
}

} // namespace handler_inspect
