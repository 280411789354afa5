// calls.h - the calls that the agent's side makes on a library, each a bit:
// what a child announces as the step it begins (frame.h carries them as one
// word), and what each rule's row says its child makes.
#ifndef HANDLER_INSPECT_CALLS_H
#define HANDLER_INSPECT_CALLS_H

#include <cstdint>
#include <optional>
#include <string>

namespace handler_inspect {

enum class Call : std::uint32_t {
    load = 1U << 0,            ///< dlopen, and the factory's lookup
    factory = 1U << 1,         ///< the factory
    probe_instances = 1U << 2, ///< the handler's operations...
    get_state = 1U << 3,
    logon = 1U << 4,
    exterminator = 1U << 5, ///< the exterminator, on a handler or on null
    unload = 1U << 6,       ///< dlclose
    release = 1U << 7,      ///< the release of records the library made
    base = 1U << 8, ///< the base's own operations: init, fini, get_states, logoff, update_options
};

/// A set of calls.
class Calls {
public:
    constexpr Calls() noexcept = default;
    /// The set of one call: implicit, so that a call is written where calls are.
    // cppcheck-suppress noExplicitConstructor
    constexpr Calls(Call call) noexcept : bits_(static_cast<std::uint32_t>(call)) {}
    /// The set whose bits are `bits`, or nothing when a bit is no call's.
    static std::optional<Calls> from_bits(std::uint32_t bits) noexcept;

    constexpr std::uint32_t bits() const noexcept { return bits_; }
    constexpr bool empty() const noexcept { return bits_ == 0; }
    /// Whether every call of `other` is one of these.
    constexpr bool contains(Calls other) const noexcept { return (other.bits_ & ~bits_) == 0; }
    /// Whether any call of `other` is one of these.
    constexpr bool overlaps(Calls other) const noexcept { return (other.bits_ & bits_) != 0; }
    constexpr Calls operator|(Calls other) const noexcept { return Calls(bits_ | other.bits_); }
    /// These calls but those of `other`.
    constexpr Calls except(Calls other) const noexcept { return Calls(bits_ & ~other.bits_); }
    constexpr bool operator==(Calls other) const noexcept { return bits_ == other.bits_; }
    constexpr bool operator!=(Calls other) const noexcept { return bits_ != other.bits_; }

private:
    constexpr explicit Calls(std::uint32_t bits) noexcept : bits_(bits) {}
    std::uint32_t bits_ = 0;
};

constexpr Calls operator|(Call a, Call b) noexcept
{
    return Calls(a) | Calls(b);
}

/// The calls as a step is told ("the library crashed during probe_instances"):
/// each call's name, in the order of Call, "a, b and c"; "" for none.
std::string to_string(Calls calls);

} // namespace handler_inspect

#endif // HANDLER_INSPECT_CALLS_H
