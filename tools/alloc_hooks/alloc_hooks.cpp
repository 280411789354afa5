#include "alloc_hooks.h"

#include <dlfcn.h>
#include <malloc.h>
#include <sys/prctl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

namespace {

std::atomic<long> news{0};
std::atomic<long> nothrow_news{0};
std::atomic<long> deletes{0};
std::atomic<long> nothrow_deletes{0};
std::atomic<long> null_deletes{0};
std::atomic<long> failures{0};
// Allocations left before the armed failure; negative when none is armed.
std::atomic<long> countdown{-1};
std::atomic<const void*> last_nothrow_new_block{nullptr};
std::atomic<std::size_t> last_nothrow_new_bytes{0};
std::atomic<const void*> last_delete_block{nullptr};
std::atomic<const void*> last_nothrow_delete_block{nullptr};

bool should_fail() noexcept
{
    long left = countdown.load();
    while (left >= 0) {
        if (countdown.compare_exchange_weak(left, left - 1)) {
            if (left == 0) {
                ++failures;
                return true;
            }
            return false;
        }
    }
    return false;
}

// The allocations on this thread between two pauses (0: none), and those
// since the last pause.
thread_local unsigned pause_every = 0;
thread_local unsigned since_pause = 0;

void maybe_pause() noexcept
{
    if (pause_every != 0 && ++since_pause >= pause_every) {
        since_pause = 0;
        timespec moment{0, alloc_hooks::pause_nanoseconds};
        nanosleep(&moment, nullptr);
    }
}

// A replaced operator new has only malloc and free beneath it.
// NOLINTBEGIN(cppcoreguidelines-no-malloc)
void* allocate(std::size_t size) noexcept
{
    maybe_pause();
    return std::malloc(size == 0 ? 1 : size);
}

void* allocate_or_throw(std::size_t size)
{
    void* block = should_fail() ? nullptr : allocate(size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    ++news;
    return block;
}

void* allocate_nothrow(std::size_t size) noexcept
{
    void* block = should_fail() ? nullptr : allocate(size);
    if (block != nullptr) {
        ++nothrow_news;
        last_nothrow_new_block = block;
        last_nothrow_new_bytes = size;
    }
    return block;
}

// The quarantine: blocks released while it is on, kept and filled with
// `pattern` rather than freed.
constexpr unsigned char pattern = 0xA5;
thread_local bool quarantining = false;
struct Kept {
    void* block;
    std::size_t size;
};
std::mutex quarantine_mutex;
std::array<Kept, alloc_hooks::quarantine_capacity> kept{};
std::size_t kept_count = 0;
std::size_t kept_bytes = 0;

/// Keeps `block` if the quarantine is on for this thread and has room.
bool quarantine(void* block) noexcept
{
    if (!quarantining) {
        return false;
    }
    const std::size_t size = malloc_usable_size(block);
    const std::lock_guard<std::mutex> lock(quarantine_mutex);
    if (kept_count == alloc_hooks::quarantine_capacity ||
        kept_bytes + size > alloc_hooks::quarantine_bytes) {
        return false;
    }
    std::memset(block, pattern, size);
    kept.at(kept_count++) = {block, size};
    kept_bytes += size;
    return true;
}

// Frees `block`, counting the release in `count` and keeping it in `last`.
void release_counted(void* block, std::atomic<long>& count, std::atomic<const void*>& last) noexcept
{
    if (block == nullptr) {
        ++null_deletes;
    } else {
        ++count;
        last = block;
        if (!quarantine(block)) {
            std::free(block);
        }
    }
}

void release(void* block) noexcept
{
    release_counted(block, deletes, last_delete_block);
}

void release_nothrow(void* block) noexcept
{
    release_counted(block, nothrow_deletes, last_nothrow_delete_block);
}
// NOLINTEND(cppcoreguidelines-no-malloc)

} // namespace

namespace alloc_hooks {

Stats stats() noexcept
{
    return {news.load(),         nothrow_news.load(), deletes.load(), nothrow_deletes.load(),
            null_deletes.load(), failures.load()};
}

void fail_allocation(long index) noexcept
{
    countdown = index;
}

void disarm() noexcept
{
    countdown = -1;
}

const void* last_nothrow_new() noexcept
{
    return last_nothrow_new_block.load();
}

std::size_t last_nothrow_new_size() noexcept
{
    return last_nothrow_new_bytes.load();
}

const void* last_delete() noexcept
{
    return last_delete_block.load();
}

const void* last_nothrow_delete() noexcept
{
    return last_nothrow_delete_block.load();
}

void pause_allocations(unsigned every) noexcept
{
    // The kernel may stretch a sleep by the thread's timer slack, 50
    // microseconds by default: more than the pause itself.
    if (every != 0) {
        prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    }
    pause_every = every;
    since_pause = 0;
}

void quarantine_frees(bool on) noexcept
{
    quarantining = on;
}

Written quarantine_written() noexcept
{
    const std::lock_guard<std::mutex> lock(quarantine_mutex);
    for (std::size_t i = 0; i < kept_count; ++i) {
        const Kept& block = kept.at(i);
        const auto* bytes = static_cast<const unsigned char*>(block.block);
        const auto* changed = std::find_if(bytes, bytes + block.size,
                                           [](unsigned char byte) { return byte != pattern; });
        if (changed != bytes + block.size) {
            return {block.block, block.size, static_cast<std::size_t>(changed - bytes)};
        }
    }
    return {};
}

std::size_t quarantined() noexcept
{
    const std::lock_guard<std::mutex> lock(quarantine_mutex);
    return kept_count;
}

void release_quarantine() noexcept
{
    const std::lock_guard<std::mutex> lock(quarantine_mutex);
    for (std::size_t i = 0; i < kept_count; ++i) {
        std::free(kept.at(i).block); // NOLINT(cppcoreguidelines-no-malloc): the block is malloc's
    }
    kept_count = 0;
    kept_bytes = 0;
}

std::size_t malloc_in_use() noexcept
{
    // Looked up at run time: mallinfo2 is glibc 2.33's, newer than the
    // oldest C library the tool runs on, and mallinfo is deprecated there.
    // mallinfo2's struct is ten size_t fields, mallinfo's ten ints: the
    // eighth, uordblks, is the bytes in use.
    constexpr std::size_t in_use = 7;
    using Info2 = std::array<std::size_t, 10>;
    using Info = std::array<int, 10>;
    static void* const info2 = dlsym(RTLD_DEFAULT, "mallinfo2");
    static void* const info = dlsym(RTLD_DEFAULT, "mallinfo");
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): dlsym's only interface
    if (info2 != nullptr) {
        return reinterpret_cast<Info2 (*)()>(info2)().at(in_use);
    }
    if (info != nullptr) {
        return static_cast<unsigned>(reinterpret_cast<Info (*)()>(info)().at(in_use));
    }
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
    return 0;
}

} // namespace alloc_hooks

// NOLINTBEGIN(misc-new-delete-overloads)
void* operator new(std::size_t size)
{
    return allocate_or_throw(size);
}
void* operator new[](std::size_t size)
{
    return allocate_or_throw(size);
}
void* operator new(std::size_t size, const std::nothrow_t& /*tag*/) noexcept
{
    return allocate_nothrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t& /*tag*/) noexcept
{
    return allocate_nothrow(size);
}
void operator delete(void* block) noexcept
{
    release(block);
}
void operator delete[](void* block) noexcept
{
    release(block);
}
void operator delete(void* block, std::size_t /*size*/) noexcept
{
    release(block);
}
void operator delete[](void* block, std::size_t /*size*/) noexcept
{
    release(block);
}
void operator delete(void* block, const std::nothrow_t& /*tag*/) noexcept
{
    release_nothrow(block);
}
void operator delete[](void* block, const std::nothrow_t& /*tag*/) noexcept
{
    release_nothrow(block);
}
// NOLINTEND(misc-new-delete-overloads)
