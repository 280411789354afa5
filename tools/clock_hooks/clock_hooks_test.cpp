// The replaced time functions: every clock moves on together, in this
// program and in a library it loads, the real clock stays real, and a wait
// until a time on a moved clock waits as long as it would have.
#include "clock_hooks.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

using std::chrono::duration_cast;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

std::int64_t seconds_of(const timespec& time)
{
    return static_cast<std::int64_t>(time.tv_sec);
}

// An EXPECT failing here fails the test that called the reader, under its SCOPED_TRACE.
std::int64_t read_clock(clockid_t clock)
{
    timespec now{};
    EXPECT_EQ(clock_gettime(clock, &now), 0);
    return seconds_of(now);
}

/// Every way of reading a clock that the replacements cover, in this program.
struct Reader {
    const char* what;
    std::int64_t (*read)();
};
// Each entry reads whole seconds. The lambdas capture nothing, so each converts to the plain
// function pointer that Reader holds.
const Reader readers[] = {
    {"time", [] { return static_cast<std::int64_t>(time(nullptr)); }},
    {"gettimeofday",
     [] {
         timeval tv{};
         gettimeofday(&tv, nullptr);
         return static_cast<std::int64_t>(tv.tv_sec);
     }},
    {"timespec_get",
     [] {
         timespec now{};
         EXPECT_EQ(timespec_get(&now, TIME_UTC), TIME_UTC);
         return seconds_of(now);
     }},
    {"CLOCK_REALTIME", [] { return read_clock(CLOCK_REALTIME); }},
    {"CLOCK_REALTIME_COARSE", [] { return read_clock(CLOCK_REALTIME_COARSE); }},
    {"CLOCK_MONOTONIC", [] { return read_clock(CLOCK_MONOTONIC); }},
    {"CLOCK_MONOTONIC_COARSE", [] { return read_clock(CLOCK_MONOTONIC_COARSE); }},
    {"CLOCK_MONOTONIC_RAW", [] { return read_clock(CLOCK_MONOTONIC_RAW); }},
    {"CLOCK_BOOTTIME", [] { return read_clock(CLOCK_BOOTTIME); }},
    {"CLOCK_PROCESS_CPUTIME_ID", [] { return read_clock(CLOCK_PROCESS_CPUTIME_ID); }},
    {"system_clock",
     [] {
         return static_cast<std::int64_t>(
             duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
     }},
    {"steady_clock",
     [] {
         return static_cast<std::int64_t>(
             duration_cast<seconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
     }},
};

class Clock_Hooks : public testing::Test {
protected:
    // Resets after each test so that an offset left behind by a failing test does not move the
    // clocks of the next.
    void TearDown() override { clock_hooks::reset(); }
};

TEST_F(Clock_Hooks, EveryClockMovesOnTogether)
{
    for (const auto& reader : readers) {
        SCOPED_TRACE(reader.what);
        // Each reader starts from the real clocks, so the moves of earlier iterations do not add
        // up.
        clock_hooks::reset();
        const std::int64_t before = reader.read();
        clock_hooks::advance(hours(1));
        const std::int64_t after = reader.read();
        // The hour adds exactly 3600 s; the 5 s of slack covers real time passing between the
        // reads and truncation to whole seconds. CLOCK_PROCESS_CPUTIME_ID advances only with CPU
        // time, yet it must still show the hour.
        EXPECT_GE(after, before + 3600);
        EXPECT_LE(after, before + 3605);
    }
    clock_hooks::reset();
    // Two moves of 1.5 s must add to exactly 3 s, so advance accumulates nanoseconds rather than
    // rounding each move.
    clock_hooks::advance(milliseconds(1500));
    clock_hooks::advance(milliseconds(1500));
    EXPECT_EQ(clock_hooks::offset(), seconds(3));
    // advance drops the negative move, leaving the offset at 3 s.
    clock_hooks::advance(seconds(-5)); // never backwards
    EXPECT_EQ(clock_hooks::offset(), seconds(3));
}

TEST_F(Clock_Hooks, ALoadedLibrarysClocksMoveOnToo)
{
    // RTLD_LOCAL keeps the library's own symbols from later loads, but its references to the time
    // functions still resolve through the global scope, where this executable's replacements come
    // first.
    void* library = dlopen(CLOCK_HOOKS_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    using Clock = std::int64_t (*)(int);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): dlsym's only interface
    const auto clock = reinterpret_cast<Clock>(dlsym(library, "library_clock"));
    ASSERT_NE(clock, nullptr);
    // `which` runs over library_clock's cases 0 to 6, one for each way it reads a clock; 86400 s
    // is the 24 h moved.
    for (int which = 0; which <= 6; ++which) {
        SCOPED_TRACE("clock " + std::to_string(which));
        clock_hooks::reset();
        const std::int64_t before = clock(which);
        clock_hooks::advance(hours(24));
        const std::int64_t after = clock(which);
        EXPECT_GE(after - before, 86400);
        EXPECT_LE(after - before, 86405);
    }
}

TEST_F(Clock_Hooks, TheRealClockStaysReal)
{
    // 400 days is far beyond any real drift, so a missing offset shows at once.
    clock_hooks::advance(hours(24) * 400);
    const timespec real = clock_hooks::real_time(CLOCK_MONOTONIC);
    timespec moved{};
    clock_gettime(CLOCK_MONOTONIC, &moved);
    // real_time is read first, so moved is at least the offset later; truncating both to whole
    // seconds can lose up to one, hence the -1.
    EXPECT_GE(seconds_of(moved) - seconds_of(real), 400 * 86400 - 1);
    clock_hooks::reset();
    clock_gettime(CLOCK_MONOTONIC, &moved);
    // After reset, the replaced clock again matches the real one to within a second.
    EXPECT_LE(seconds_of(moved) - seconds_of(clock_hooks::real_time(CLOCK_MONOTONIC)), 1);
}

// A deadline taken from a moved clock: each way of waiting until it times
// out after the wait asked for (50 ms), not after the day the clock moved.
TEST_F(Clock_Hooks, AWaitUntilAMovedDeadlineWaitsAsLongAsAsked)
{
    // Every wait starts under a clock moved by 24 h. A deadline that reached the C library
    // unshifted would lie a day ahead on the real clock, and the wait would not end within the 5 s
    // bound.
    struct Wait {
        const char* what;
        bool (*timed_out)(); ///< waits until 50 ms from now; true when it timed out
    };
    const Wait waits[] = {
        {"condition_variable::wait_for",
         [] {
             std::mutex mutex;
             std::condition_variable condition;
             std::unique_lock<std::mutex> lock(mutex);
             return condition.wait_for(lock, milliseconds(50)) == std::cv_status::timeout;
         }},
        {"condition_variable::wait_until (system_clock)",
         [] {
             std::mutex mutex;
             std::condition_variable condition;
             std::unique_lock<std::mutex> lock(mutex);
             return condition.wait_until(lock, std::chrono::system_clock::now() +
                                                   milliseconds(50)) == std::cv_status::timeout;
         }},
        {"pthread_cond_timedwait",
         [] {
             pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
             pthread_cond_t condition = PTHREAD_COND_INITIALIZER;
             timespec deadline{};
             // The deadline is read from the moved CLOCK_REALTIME, the clock a condition variable
             // made with PTHREAD_COND_INITIALIZER waits on.
             clock_gettime(CLOCK_REALTIME, &deadline);
             deadline.tv_nsec += 50'000'000;
             // Carries into tv_sec so that tv_nsec stays below one second, as
             // pthread_cond_timedwait requires of a deadline.
             if (deadline.tv_nsec >= 1'000'000'000) {
                 ++deadline.tv_sec;
                 deadline.tv_nsec -= 1'000'000'000;
             }
             pthread_mutex_lock(&mutex);
             const int status = pthread_cond_timedwait(&condition, &mutex, &deadline);
             pthread_mutex_unlock(&mutex);
             return status == ETIMEDOUT;
         }},
        {"timed_mutex::try_lock_for",
         [] {
             std::timed_mutex mutex;
             std::thread holder([&] { mutex.lock(); });
             // The mutex stays locked with no owner left to unlock it, so try_lock_for can only
             // time out.
             holder.join(); // locked by a thread that is gone: never released
             return !mutex.try_lock_for(milliseconds(50));
         }},
        {"shared_timed_mutex::try_lock_shared_for",
         [] {
             std::shared_timed_mutex mutex;
             // The main thread holds the mutex exclusively while the reader thread asks for a
             // shared lock, so that attempt can only time out.
             mutex.lock();
             bool timed_out = false;
             std::thread reader([&] { timed_out = !mutex.try_lock_shared_for(milliseconds(50)); });
             reader.join();
             mutex.unlock();
             return timed_out;
         }},
        {"clock_nanosleep TIMER_ABSTIME",
         [] {
             timespec deadline{};
             clock_gettime(CLOCK_MONOTONIC, &deadline);
             deadline.tv_sec += 0;
             deadline.tv_nsec += 50'000'000;
             if (deadline.tv_nsec >= 1'000'000'000) {
                 ++deadline.tv_sec;
                 deadline.tv_nsec -= 1'000'000'000;
             }
             // With TIMER_ABSTIME, 0 means the sleep ran to its deadline.
             return clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == 0;
         }},
        {"this_thread::sleep_until (system_clock)",
         [] {
             // sleep_until has no result; only the time it took is checked below.
             std::this_thread::sleep_until(std::chrono::system_clock::now() + milliseconds(50));
             return true;
         }},
    };
    // One move serves every wait: each deadline below is taken from a clock a day ahead.
    clock_hooks::advance(hours(24));
    for (const auto& wait : waits) {
        SCOPED_TRACE(wait.what);
        // The wait is measured on the real clock, so its length does not depend on the
        // replacements under test.
        const auto start = clock_hooks::real_time(CLOCK_MONOTONIC);
        EXPECT_TRUE(wait.timed_out());
        const auto end = clock_hooks::real_time(CLOCK_MONOTONIC);
        // The nanosecond part can be negative: from 1 s 950 ms to 2 s 10 ms gives 1000000000 -
        // 940000000, which is 60 ms.
        const auto waited = nanoseconds((end.tv_sec - start.tv_sec) * 1'000'000'000LL +
                                        (end.tv_nsec - start.tv_nsec));
        // The lower bound allows 10 ms below the 50 ms asked for; the upper bound is far below the
        // day that an unshifted deadline would wait.
        EXPECT_GE(waited, milliseconds(40));
        EXPECT_LT(waited, seconds(5));
    }
}

} // namespace
