/*
 * Implements the test controls over a single process-wide Framework_State, which the record and
 * handler code also reads and updates. Counters and the failure flag are atomics touched without a
 * lock, and only the seed pointer is guarded by seed_mutex. set_instance_seed stores the pointer
 * before it raises `seeded`, and clear_instance_seed lowers the flag while still holding the lock.
 */
#include "agent/testing/framework_hooks.h"

#include <utility>

#include "framework_state.h"

namespace agent_testing {

namespace detail {

// A function-local static is built on the first call, in a thread-safe way, so callers do not
// depend on any order of initialisation.
Framework_State& framework_state() noexcept
{
    static Framework_State state;
    return state;
}

} // namespace detail

Framework_Counters framework_counters() noexcept
{
    const auto& state = detail::framework_state();
    // Each counter is loaded on its own, so while other threads run, the four values need not come
    // from one moment.
    return {state.handlers_constructed.load(), state.handlers_destroyed.load(),
            state.instances_constructed.load(), state.instances_destroyed.load()};
}

Base_Calls base_calls() noexcept
{
    const auto& calls = detail::framework_state().base_calls;
    return {calls.init.load(),      calls.fini.load(),          calls.probe_instances.load(),
            calls.get_state.load(), calls.get_states.load(),    calls.logon.load(),
            calls.logoff.load(),    calls.update_options.load()};
}

void fail_next_handler_construction() noexcept
{
    detail::framework_state().fail_next_handler = true;
}

bool take_pending_construction_failure() noexcept
{
    // exchange reads and clears the flag in one atomic step.
    return detail::framework_state().fail_next_handler.exchange(false);
}

void set_instance_seed(std::string uuid, Instance::options_type options,
                       Instance::logon_type logon_options)
{
    // The seed is built before the lock is taken, so its copies and allocation stay outside the
    // critical section.
    auto seed = std::make_shared<const detail::Framework_State::Seed>(detail::Framework_State::Seed{
        std::move(uuid), std::move(options), std::move(logon_options)});
    auto& state = detail::framework_state();
    const std::lock_guard<std::mutex> lock(state.seed_mutex);
    state.seed = std::move(seed);
    state.seeded = true;
}

void clear_instance_seed() noexcept
{
    auto& state = detail::framework_state();
    std::shared_ptr<const detail::Framework_State::Seed> old;
    const std::lock_guard<std::mutex> lock(state.seed_mutex);
    state.seeded = false;
    old.swap(state.seed); // released after the lock, by `old`
}

} // namespace agent_testing
