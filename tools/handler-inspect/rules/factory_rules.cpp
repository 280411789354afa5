// The rules of the factory and the exterminator.
#include <cerrno>

#include "alloc_hooks.h"
#include "rules/child.h"
#include "text.h"

namespace handler_inspect {

Judgement rule_loads(Subject& /*subject*/)
{
    return pass(); // the library loaded and its factory resolved before the rule began
}

Judgement rule_factory(Subject& subject)
{
    // Twice each way: a factory that answers right only once is caught.
    for (int round = 0; round < 2; ++round) {
        // errno is preset to EDOM, a nonzero value the factory has no reason to set, so a
        // successful call that writes errno shows up.
        const Factory_Call first = try_factory(subject, EDOM);
        if (!first.thrown.empty()) {
            return fail("threw " + first.thrown);
        }
        if (first.handler == nullptr) {
            return fail("returned no handler (errno " + errno_name(first.error) + ")");
        }
        if (first.gobbler == nullptr) {
            return fail("handed back no exterminator");
        }
        if (first.error != EDOM) {
            return fail("a successful call changed errno to " + errno_name(first.error));
        }
        // A null out-parameter must still yield a handler, which is then released through the
        // exterminator handed back by the first call.
        const Factory_Call second = try_factory(subject, EDOM, true);
        if (second.handler == nullptr) {
            return fail("with a null out-parameter it returned no handler");
        }
        subject.step(Call::get_state);
        std::string state;
        // Comparing addresses checks that get_state returns a reference to the caller's own
        // string.
        if (&ask("get_state", [&]() -> std::string& {
                return second.handler->get_state(nullptr, state);
            }) != &state) {
            return fail("the handler made with a null out-parameter does not answer get_state");
        }
        // The second handler is released before the first, both through the first call's
        // exterminator.
        subject.step(Call::exterminator);
        first.gobbler(second.handler);
        subject.step(Call::exterminator);
        first.gobbler(first.handler);
    }
    return pass();
}

Judgement rule_factory_out_of_memory(Subject& subject)
{
    for (int round = 0; round < 2; ++round) {
        // The Scope counts allocation events from its construction, so since() covers only this
        // round's factory call.
        const alloc_hooks::Scope scope;
        // fail_at 0 fails the first allocation inside the factory; errno is preset to 0, so an
        // ENOMEM seen afterwards must come from the factory.
        const Factory_Call call = try_factory(subject, 0, false, 0);
        // No counted failure means the injection never fired, so the rule cannot judge; a handler
        // that was made is released before skipping.
        if (scope.since().failures == 0) {
            if (call.handler != nullptr && call.gobbler != nullptr) {
                subject.step(Call::exterminator);
                call.gobbler(call.handler);
            }
            return skip("the factory allocates nothing through operator new, so no failure "
                        "could be injected");
        }
        if (!call.thrown.empty()) {
            return fail("threw instead of returning null: " + call.thrown);
        }
        if (call.handler != nullptr) {
            return fail("returned a handler although its allocation failed");
        }
        if (call.error != ENOMEM) {
            return fail("errno is " + errno_name(call.error) + ", not ENOMEM");
        }
        // Even when the allocation failed, the factory must have handed back the exterminator.
        if (call.gobbler == nullptr) {
            return fail("had not handed back the exterminator");
        }
    }
    return pass();
}

Judgement rule_exterminator_null(Subject& subject)
{
    Handler handler = new_handler(subject);
    for (int round = 0; round < 2; ++round) {
        subject.step(Call::exterminator);
        // Preset so that any write to errno by the exterminator given a null pointer shows up.
        errno = EDOM;
        // The Scope starts after errno is set and the step is announced, so it counts only the
        // exterminator's own allocations and releases.
        const alloc_hooks::Scope scope;
        handler.exterminator()(nullptr);
        const int error = errno;
        const auto since = scope.since();
        if (error != EDOM) {
            return fail("changed errno to " + errno_name(error));
        }
        if (since.allocations() != 0 || since.deletes != 0 || since.nothrow_deletes != 0) {
            return fail("allocated or released memory");
        }
    }
    handler.destroy();
    return pass();
}

Judgement rule_two_handlers(Subject& subject)
{
    Handler first = new_handler(subject);
    Handler second = new_handler(subject);
    // Two calls returning the same address would mean the factory hands out one shared handler.
    if (first.get() == second.get()) {
        return fail("two factory calls returned the same handler");
    }
    subject.step(Call::probe_instances | Call::get_state | Call::logon);
    // One announced step covers both samples, since answers_of announces none.
    const Answers of_first = answers_of(first.get());
    const Answers of_second = answers_of(second.get());
    const std::string unlike = differing(of_first, of_second);
    if (!unlike.empty()) {
        return fail("the two handlers answer " + unlike + " differently");
    }
    subject.step(Call::exterminator);
    first.destroy();
    subject.step(Call::probe_instances | Call::get_state | Call::logon);
    // The second handler is sampled again after the first is gone and compared with its own
    // earlier answers, which catches state it shared with the first handler and lost when that one
    // was destroyed.
    const std::string changed = differing(of_second, answers_of(second.get()));
    if (!changed.empty()) {
        return fail("after the first handler was destroyed, the second answers " + changed +
                    " differently");
    }
    subject.step(Call::exterminator);
    second.destroy();
    return pass();
}

} // namespace handler_inspect
