/*
 * Turns raw bits back into a set of calls, refusing any bit that no call has, and names the calls
 * of a set in English. Both walk one table of each call with its name, so a call missing from the
 * table is neither accepted nor named.
 */
#include "calls.h"

#include <vector>

namespace handler_inspect {

namespace {

/// Each call and its name, in the order of Call.
const std::pair<Call, const char*> names[] = {
    {Call::load, "load"},
    {Call::factory, "factory"},
    {Call::probe_instances, "probe_instances"},
    {Call::get_state, "get_state"},
    {Call::logon, "logon"},
    {Call::exterminator, "exterminator"},
    {Call::unload, "unload"},
    {Call::release, "release of the records"},
    {Call::base, "the base's own operations"},
};

} // namespace

std::optional<Calls> Calls::from_bits(std::uint32_t bits) noexcept
{
    Calls known;
    for (const auto& [call, name] : names) {
        known = known | call;
    }
    // Zero passes and gives the empty set.
    if ((bits & ~known.bits_) != 0) {
        return std::nullopt;
    }
    return Calls(bits);
}

std::string to_string(Calls calls)
{
    std::vector<const char*> named;
    for (const auto& [call, name] : names) {
        if (calls.contains(call)) {
            named.push_back(name);
        }
    }
    std::string text;
    for (std::size_t i = 0; i < named.size(); ++i) {
        // Two names are joined by " and ", more by commas and a final " and ": load, factory and
        // unload gives "load, factory and unload".
        text += (i == 0 ? "" : i + 1 == named.size() ? " and " : ", ") + std::string(named[i]);
    }
    return text;
}

} // namespace handler_inspect
