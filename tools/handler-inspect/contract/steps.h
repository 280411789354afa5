// steps.h - the steps of a call sequence: what the agent does, one step at a
// time, drawn from a seed. A step names its handler, table and arguments by
// small numbers (slots and variants), which the world resolves when it runs
// the step: the same step means the same call in every run, so that a
// sequence replays from its seed and any part of it can be run alone.
#ifndef HANDLER_INSPECT_CONTRACT_STEPS_H
#define HANDLER_INSPECT_CONTRACT_STEPS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace handler_inspect::contract {

/// How many handlers may be alive at once, and how many tables the agent keeps.
constexpr int handler_slots = 4;
constexpr int table_slots = 3;

struct Step {
    enum class Kind : std::uint8_t {
        make,                ///< handler = factory(slot: variant)
        make_out_of_memory,  ///< the same, with its first allocation failing
        make_refused,        ///< the same, with the handler's construction throwing
        destroy,             ///< exterminator(handler)
        exterminator_null,   ///< exterminator(null)
        probe,               ///< handler.probe_instances(table)
        probe_aside,         ///< handler.probe_instances(a copy of table), the copy then dropped
        probe_out_of_memory, ///< the same, with allocation `count` failing
        get_state,           ///< handler.get_state(name: variant / 8, into a string: variant % 8)
        logon,               ///< handler.logon(arguments: variant)
        get_states,          ///< handler.get_states(map: variant)
        logoff,              ///< handler.logoff(name: variant)
        init,                ///< handler.init(arguments: variant)
        fini,                ///< handler.fini()
        update_options,      ///< handler.update_options(arguments: variant)
        repeat,              ///< parts[0], `count` times
        time_passes,         ///< every clock moves on by duration: variant
        seed,                ///< the record constructor gives fields: variant (0: none)
        new_table,           ///< table = a new table of content: variant
        drop_table,          ///< the agent releases table
        hold,                ///< the agent keeps entry variant of table aside
        release_held,        ///< the agent releases what it kept aside
        life,     ///< parts on a handler of their own, from factory to exterminator, measured
        together, ///< each of parts on a thread of its own, `count` times, at once
        churn,    ///< factory, probe and exterminator `count` times beside parts, at once
    };
    Kind kind = Kind::make;
    std::uint8_t handler = 0;
    std::uint8_t table = 0;
    std::uint16_t variant = 0;
    std::uint16_t count = 1;
    std::vector<Step> parts;
};

/// What the generator may draw.
struct Features {
    bool framework_controls = true; ///< seeds and refused constructions (the stand-in's)
    bool threads = true;            ///< steps on several threads at once
    bool clock = true;              ///< time that passes on the controlled clock
};

/// Draws steps from a seed; the same seed gives the same steps.
class Generator {
public:
    Generator(std::uint64_t seed, const Features& features);
    Step next();

private:
    std::uint64_t draw();
    unsigned below(unsigned bound);
    void refill();
    Step drawn(Step::Kind kind);
    int live_handler();

    std::uint64_t state_;
    Features features_;
    std::vector<Step::Kind> round_;
    std::size_t at_ = 0;
    /// One of `choices`, drawn.
    template <class T, std::size_t N>
    const T& one_of(const std::array<T, N>& choices)
    {
        return choices.at(below(static_cast<unsigned>(N)));
    }

    std::array<bool, handler_slots> live_{};
    std::array<bool, table_slots> table_made_{};
    bool holding_ = false;
};

/// How many calls a step makes, for the budget: a count, never a time.
long calls_of(const Step& step);

/// The durations of time_passes, in seconds.
long long seconds_of_duration(int variant);

} // namespace handler_inspect::contract

#endif // HANDLER_INSPECT_CONTRACT_STEPS_H
