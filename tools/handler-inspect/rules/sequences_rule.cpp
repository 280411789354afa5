// The rule sequences: random call sequences from a seed, each step held to
// the model of the contract (contract/), a failure shrunk to its fewest steps.
#include "contract/sequences.h"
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
    contract::Sequence_Options options;
#ifndef HANDLER_INSPECT_STAND_IN
    options.features.framework_controls = false;
#endif
    const contract::Sequence_Outcome outcome = contract::run_sequences(access, options);
    if (outcome.failed) {
        return fail(outcome.summary());
    }
    return pass();
}

} // namespace handler_inspect
