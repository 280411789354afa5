// clock_hooks.h - the clocks of the process, moved on at will: the time
// functions a library reads, replaced, so that a test can let hours pass
// between two calls without waiting for them.
//
// Linked into an executable (and exported from it), the replacements serve
// every library that the executable loads: time, gettimeofday, timespec_get
// and clock_gettime for every clock, and so std::chrono's clocks, which read
// clock_gettime. The functions that wait until a time on a clock (condition
// variables, timed locks, clock_nanosleep with TIMER_ABSTIME) are replaced
// too, so that a deadline computed from a clock that was moved on still
// comes after the same wait. Until advance() is called, every replacement
// answers what the C library answers.
#ifndef TOOLS_CLOCK_HOOKS_CLOCK_HOOKS_H
#define TOOLS_CLOCK_HOOKS_CLOCK_HOOKS_H

#include <ctime>

#include <chrono>

namespace clock_hooks {

/// Moves every clock on by `by` (which must not be negative), on top of any
/// earlier move. Thread-safe; a clock read at the same time sees the move or not.
void advance(std::chrono::nanoseconds by) noexcept;

/// Back to the real clocks.
void reset() noexcept;

/// How far every clock is ahead of the real one.
std::chrono::nanoseconds offset() noexcept;

/// The real clock `clock`, whatever the offset: for deadlines of one's own.
timespec real_time(clockid_t clock) noexcept;

} // namespace clock_hooks

#endif // TOOLS_CLOCK_HOOKS_CLOCK_HOOKS_H
