// A library that reads every clock, for clock_hooks_test: its calls bind to
// the time functions of the C library by versioned references, which the
// test host's replacements must satisfy.
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <ctime>

namespace {

std::int64_t seconds_of(const timespec& time)
{
    return static_cast<std::int64_t>(time.tv_sec);
}

} // namespace

/// The clock `which` in whole seconds, as this library reads it.
extern "C" [[gnu::visibility("default")]] std::int64_t library_clock(int which)
{
    timespec now{};
    switch (which) {
    case 0: return static_cast<std::int64_t>(time(nullptr));
    case 1: {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        return static_cast<std::int64_t>(tv.tv_sec);
    }
    case 2: clock_gettime(CLOCK_REALTIME, &now); return seconds_of(now);
    case 3: clock_gettime(CLOCK_MONOTONIC, &now); return seconds_of(now);
    case 4: timespec_get(&now, TIME_UTC); return seconds_of(now);
    case 5:
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    case 6:
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    default: return -1;
    }
}
