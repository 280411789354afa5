/*
 * Keeps one offset in nanoseconds and replaces the C library's time functions so that every clock
 * reading of the process is moved on by it. Each replacement calls the real function, found once
 * by dlsym, and then adds the offset. Readers go through real_clock_gettime and shifted. Waiting
 * functions go through until, which takes the offset off an absolute deadline before passing it to
 * the real function, so a deadline computed from a moved clock ends after the same real wait.
 * advance and reset only change the offset, and each replacement reads it afresh on every call.
 */
#include "clock_hooks.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace {

constexpr std::int64_t nanoseconds_per_second = 1'000'000'000;

// The one offset shared by every replacement and every clock id; it only grows through advance and
// goes back to 0 through reset.
std::atomic<std::int64_t> offset_ns{0};

/// The C library's function `name`, found once: the definition that the
/// replacement below hides.
template <class Function>
Function real(std::atomic<Function>& cache, const char* name) noexcept
{
    // Acquire pairs with the release store below, so a thread that finds a pointer in the cache
    // sees the one another thread stored.
    Function function = cache.load(std::memory_order_acquire);
    if (function == nullptr) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): dlsym's only interface
        function = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
        // A null result is stored as null, so it is looked up again on the next call; two threads
        // that both find the cache empty each look it up and store it.
        cache.store(function, std::memory_order_release);
    }
    return function;
}

// Adds `by` nanoseconds, positive or negative, to a normalized time, carrying or borrowing one
// second. Traced: 10 s 900000000 ns by 1500000000 gives nanoseconds 1400000000, so 10+1+1 = 12 s
// and 400000000 ns. 10 s 200000000 ns by -1500000000 gives -300000000, because % keeps the
// dividend's sign, so 10-1-1 = 8 s and 700000000 ns.
timespec shifted(timespec time, std::int64_t by) noexcept
{
    const std::int64_t nanoseconds = time.tv_nsec + by % nanoseconds_per_second;
    time.tv_sec += static_cast<time_t>(by / nanoseconds_per_second + (nanoseconds < 0 ? -1 : 0) +
                                       (nanoseconds >= nanoseconds_per_second ? 1 : 0));
    // For a normalized input, nanoseconds lies in (-1e9, 2e9), so adding one second keeps the
    // operand of % positive.
    time.tv_nsec =
        static_cast<long>((nanoseconds + nanoseconds_per_second) % nanoseconds_per_second);
    return time;
}

// Reads a clock without the offset. When dlsym finds no clock_gettime, it makes the system call
// directly, which also returns -1 and sets errno on failure.
int real_clock_gettime(clockid_t clock, timespec* time) noexcept
{
    using Function = int (*)(clockid_t, timespec*);
    static std::atomic<Function> cache{nullptr};
    const Function function = real(cache, "clock_gettime");
    if (function == nullptr) {
        return static_cast<int>(syscall(SYS_clock_gettime, clock, time));
    }
    return function(clock, time);
}

/// Calls the C library's `name` through `call`, with `deadline`, a time on
/// a clock that was moved on, taken back to the real clock.
template <class Function, class Call>
int until(std::atomic<Function>& cache, const char* name, const timespec* deadline, Call call)
{
    const Function function = real(cache, name);
    // The pthread and clock_nanosleep functions report errors by their return value rather than
    // errno, so a missing function gives ENOSYS.
    if (function == nullptr) {
        return ENOSYS;
    }
    // A null deadline goes through untouched, so the C library answers for it as it would.
    if (deadline == nullptr) {
        return call(function, deadline);
    }
    // With the offset at 24 h, a deadline 50 ms ahead of a moved clock becomes 50 ms ahead of the
    // real one. Since every clock carries the same offset, this fits a deadline on any clock.
    const timespec real_deadline = shifted(*deadline, -offset_ns.load());
    return call(function, &real_deadline);
}

} // namespace

namespace clock_hooks {

void advance(std::chrono::nanoseconds by) noexcept
{
    // A count of zero or below adds nothing, so advance never moves a clock back. The += is an
    // atomic read-modify-write, so concurrent moves add up.
    offset_ns += by.count() > 0 ? static_cast<std::int64_t>(by.count()) : 0;
}

void reset() noexcept
{
    offset_ns = 0;
}

std::chrono::nanoseconds offset() noexcept
{
    return std::chrono::nanoseconds(offset_ns.load());
}

timespec real_time(clockid_t clock) noexcept
{
    timespec now{};
    // The status of the read is dropped.
    real_clock_gettime(clock, &now);
    return now;
}

} // namespace clock_hooks

// The replacements. Each reads the real clock and adds the offset, or takes
// the offset off a deadline before it waits. A failing call fails as the C
// library's does.
extern "C" {

int clock_gettime(clockid_t clock, timespec* time) noexcept
{
    // Every clock id gets the same offset, CPU-time clocks included; on failure *time is left as
    // the C library left it.
    const int status = real_clock_gettime(clock, time);
    if (status == 0) {
        *time = shifted(*time, offset_ns.load());
    }
    return status;
}

// NOLINTNEXTLINE(readability-non-const-parameter): the C library's signature
int gettimeofday(timeval* time, void* zone) noexcept
{
    using Function = int (*)(timeval*, void*);
    static std::atomic<Function> cache{nullptr};
    const Function function = real(cache, "gettimeofday");
    if (function == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    const int status = function(time, zone);
    if (status == 0) {
        // The microseconds go through shifted as nanoseconds and come back truncated to whole
        // microseconds: 5 µs moved by 1500 ns is 6500 ns, then 6 µs.
        const timespec moved =
            shifted({time->tv_sec, static_cast<long>(time->tv_usec) * 1000}, offset_ns.load());
        time->tv_sec = moved.tv_sec;
        time->tv_usec = static_cast<suseconds_t>(moved.tv_nsec / 1000);
    }
    return status;
}

time_t time(time_t* result) noexcept
{
    timespec now{};
    // Going through the replaced clock_gettime applies the offset exactly once; a failed read
    // gives -1, as time does, and leaves *result unset.
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return static_cast<time_t>(-1);
    }
    if (result != nullptr) {
        *result = now.tv_sec;
    }
    return now.tv_sec;
}

int timespec_get(timespec* time, int base) noexcept
{
    // Only TIME_UTC is answered: any other base returns 0 without touching *time, and a failed
    // read also returns 0.
    return base == TIME_UTC && clock_gettime(CLOCK_REALTIME, time) == 0 ? base : 0;
}

int clock_nanosleep(clockid_t clock, int flags, const timespec* request, timespec* remain)
{
    using Function = int (*)(clockid_t, int, const timespec*, timespec*);
    static std::atomic<Function> cache{nullptr};
    // A relative sleep lasts the same whatever a clock reads, so only TIMER_ABSTIME deadlines are
    // shifted.
    if ((flags & TIMER_ABSTIME) == 0) {
        const auto function = real(cache, "clock_nanosleep");
        return function == nullptr ? ENOSYS : function(clock, flags, request, remain);
    }
    return until(cache, "clock_nanosleep", request, [&](auto function, const timespec* deadline) {
        return function(clock, flags, deadline, remain);
    });
}

int pthread_cond_timedwait(pthread_cond_t* condition, pthread_mutex_t* mutex,
                           const timespec* deadline)
{
    using Function = int (*)(pthread_cond_t*, pthread_mutex_t*, const timespec*);
    static std::atomic<Function> cache{nullptr};
    // The deadline is on the clock the condition variable's attributes chose, CLOCK_REALTIME by
    // default; the same shift fits either.
    return until(
        cache, "pthread_cond_timedwait", deadline,
        [&](auto function, const timespec* real) { return function(condition, mutex, real); });
}

int pthread_cond_clockwait(pthread_cond_t* condition, pthread_mutex_t* mutex, clockid_t clock,
                           const timespec* deadline)
{
    using Function = int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const timespec*);
    static std::atomic<Function> cache{nullptr};
    // The clock argument only says which clock the deadline is on; the offset is taken off
    // regardless.
    return until(cache, "pthread_cond_clockwait", deadline,
                 [&](auto function, const timespec* real) {
                     return function(condition, mutex, clock, real);
                 });
}

int pthread_mutex_timedlock(pthread_mutex_t* mutex, const timespec* deadline) noexcept
{
    using Function = int (*)(pthread_mutex_t*, const timespec*);
    static std::atomic<Function> cache{nullptr};
    return until(cache, "pthread_mutex_timedlock", deadline,
                 [&](auto function, const timespec* real) { return function(mutex, real); });
}

int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock,
                            const timespec* deadline) noexcept
{
    using Function = int (*)(pthread_mutex_t*, clockid_t, const timespec*);
    static std::atomic<Function> cache{nullptr};
    return until(cache, "pthread_mutex_clocklock", deadline,
                 [&](auto function, const timespec* real) { return function(mutex, clock, real); });
}

// A reader's and a writer's timed lock are shifted in the same way as the mutex locks above.
int pthread_rwlock_timedrdlock(pthread_rwlock_t* lock, const timespec* deadline) noexcept
{
    using Function = int (*)(pthread_rwlock_t*, const timespec*);
    static std::atomic<Function> cache{nullptr};
    return until(cache, "pthread_rwlock_timedrdlock", deadline,
                 [&](auto function, const timespec* real) { return function(lock, real); });
}

int pthread_rwlock_timedwrlock(pthread_rwlock_t* lock, const timespec* deadline) noexcept
{
    using Function = int (*)(pthread_rwlock_t*, const timespec*);
    static std::atomic<Function> cache{nullptr};
    return until(cache, "pthread_rwlock_timedwrlock", deadline,
                 [&](auto function, const timespec* real) { return function(lock, real); });
}

int pthread_rwlock_clockrdlock(pthread_rwlock_t* lock, clockid_t clock,
                               const timespec* deadline) noexcept
{
    using Function = int (*)(pthread_rwlock_t*, clockid_t, const timespec*);
    static std::atomic<Function> cache{nullptr};
    return until(cache, "pthread_rwlock_clockrdlock", deadline,
                 [&](auto function, const timespec* real) { return function(lock, clock, real); });
}

int pthread_rwlock_clockwrlock(pthread_rwlock_t* lock, clockid_t clock,
                               const timespec* deadline) noexcept
{
    using Function = int (*)(pthread_rwlock_t*, clockid_t, const timespec*);
    static std::atomic<Function> cache{nullptr};
    return until(cache, "pthread_rwlock_clockwrlock", deadline,
                 [&](auto function, const timespec* real) { return function(lock, clock, real); });
}

} // extern "C"
