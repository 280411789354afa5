// sequences.h - random call sequences, held step by step to the contract
// model. From a seed, steps are drawn over every operation, on several live
// handlers, tables that hold records already, seeded records, filled
// exterminator slots, several threads and a clock that moves on, until a
// budget of calls is spent. Each run starts from a fresh process (a fork of
// one in which the library was loaded and never called), so that nothing of
// an earlier run is left in the library. A failing sequence is shrunk to the
// fewest steps that still fail the same check, and shown with its seed,
// which replays it.
#ifndef HANDLER_INSPECT_CONTRACT_SEQUENCES_H
#define HANDLER_INSPECT_CONTRACT_SEQUENCES_H

#include <cstdint>
#include <string>
#include <vector>

#include "contract/model.h"
#include "contract/steps.h"
#include "contract/world.h"

namespace handler_inspect::contract {

/// The seed of a check that names none: fixed, so that reports stay the same.
constexpr std::uint64_t default_seed = 1;
/// The calls a check makes: about 80 ms of the plug-in's natively and 3 s
/// under qemu-user; twice what every broken fixture of the tests needs.
constexpr long default_budget = 40000;
/// The calls that earn a second beyond the time-out, for the check's child:
/// a failure's shrink and replays cost up to about three runs' calls.
constexpr long calls_per_second = 1000;

struct Sequence_Options {
    std::uint64_t seed = default_seed;
    long budget = default_budget; ///< calls, the lone ones included
    double soak_seconds = 0;      ///< above 0: run in real time, for that long, the clock untouched
    Features features;
    int most_replays = 150; ///< runs spent on shrinking a failure, at most (and `budget` calls)
};

struct Sequence_Outcome {
    bool failed = false;
    Violation violation;
    std::uint64_t seed = 0;
    std::vector<std::string> steps;    ///< the failing sequence, the failing step last
    bool shrunk = false;               ///< false: shown as drawn, the failure did not recur shorter
    bool recurred = true;              ///< false: not even the drawn sequence failed again
    bool at_the_end = false;           ///< it failed once every handler and record was released
    long calls = 0;                    ///< calls made by the first run
    long steps_run = 0;                ///< steps of the first run
    std::vector<std::string> left_out; ///< what this build could not check

    /// The verdict's one line: the violation, the steps and the seed.
    std::string summary() const;
};

/// Runs the sequences of `options` on the library's factory and judges them.
/// Forks: call it in a process that may fork, with the library loaded.
Sequence_Outcome run_sequences(const Library_Access& library, const Sequence_Options& options);

} // namespace handler_inspect::contract

#endif // HANDLER_INSPECT_CONTRACT_SEQUENCES_H
