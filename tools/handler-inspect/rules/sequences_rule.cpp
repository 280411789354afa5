// The rule sequences: random call sequences from a seed, each step held to
// the model of the contract (contract/), a failure shrunk to its fewest steps.
#include "containment/containment.h"
#include "contract/sequences.h"
#include "crash_recorder.h"
#include "rules/child.h"

namespace handler_inspect {

namespace {

/// The call a step of the model's operation `operation` makes.
Calls call_of(contract::Operation operation)
{
    switch (operation) {
    case contract::Operation::factory: return Call::factory;
    case contract::Operation::exterminator: return Call::exterminator;
    case contract::Operation::probe_instances: return Call::probe_instances;
    case contract::Operation::get_state: return Call::get_state;
    case contract::Operation::logon: return Call::logon;
    default: return Call::base;
    }
}

} // namespace

Judgement rule_sequences(Subject& subject)
{
    contract::Library_Access access;
    access.factory = subject.factory;
    access.announce = [&subject](contract::Operation operation) {
        subject.step(call_of(operation));
    };
    // The library's code runs in processes this loader starts: none may
    // signal it, as none may signal the tool. Without a filter (qemu-user),
    // the containment line says so already.
    // Its crashes are recorded, so that the tool shows where, as for the
    // loader's own.
    access.confine = [] {
        static_cast<void>(contain::confine_to_itself());
        crash_recorder::adopt_this_process();
    };
    contract::Sequence_Options options;
    options.seed = subject.sequences.seed.value_or(options.seed);
    options.budget = subject.sequences.calls.value_or(options.budget);
    options.soak_seconds = subject.sequences.soak_seconds;
#ifndef HANDLER_INSPECT_STAND_IN
    options.features.framework_controls = false;
#endif
    const contract::Sequence_Outcome outcome = contract::run_sequences(access, options);
    if (outcome.failed) {
        return fail(outcome.summary());
    }
    Judgement passed = pass();
    for (const auto& missed : outcome.left_out) {
        passed.why += (passed.why.empty() ? "not checked in this build: " : "; ") + missed;
    }
    return passed;
}

double more_seconds(const Rule& rule, const Sequence_Settings& sequences)
{
    if (rule.in_child != &rule_sequences) {
        return 0;
    }
    const long calls = sequences.calls.value_or(contract::default_budget);
    const long seconds = calls / contract::calls_per_second; // whole seconds
    return static_cast<double>(seconds);
}

} // namespace handler_inspect
