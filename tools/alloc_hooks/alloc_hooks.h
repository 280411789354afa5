// alloc_hooks.h - a replacement of the global operator new/delete family that
// counts every call and can make one chosen allocation fail.
//
// Linked into an executable, the replacement also serves every library that
// the executable loads, the dlopen'ed plug-in included.
#ifndef TOOLS_ALLOC_HOOKS_ALLOC_HOOKS_H
#define TOOLS_ALLOC_HOOKS_ALLOC_HOOKS_H

#include <cstddef>

namespace alloc_hooks {

struct Stats {
    long news;            ///< successful throwing allocations (new, new[])
    long nothrow_news;    ///< successful nothrow allocations
    long deletes;         ///< ordinary releases of non-null pointers (delete, delete[], sized)
    long nothrow_deletes; ///< nothrow releases of non-null pointers
    long null_deletes;    ///< releases of null, in any form
    long failures;        ///< allocations made to fail so far

    long allocations() const noexcept { return news + nothrow_news; }
    long live() const noexcept { return news + nothrow_news - deletes - nothrow_deletes; }
};

Stats stats() noexcept;

/// Makes the allocation `index` calls from now (0 = the next one) fail, once:
/// a throwing form throws std::bad_alloc, a nothrow form returns null.
void fail_allocation(long index) noexcept;
/// Cancels a failure that has not happened yet.
void disarm() noexcept;

/// The most recent block returned by a nothrow new, and the size asked for it.
const void* last_nothrow_new() noexcept;
std::size_t last_nothrow_new_size() noexcept;
/// The most recent pointer given to an ordinary delete.
const void* last_delete() noexcept;
/// The most recent pointer given to a nothrow delete.
const void* last_nothrow_delete() noexcept;

/// While on, the ordinary and nothrow releases made on the calling thread
/// keep their blocks instead of freeing them, each filled with a pattern,
/// so that a later write into freed memory shows (see quarantine_written).
/// At most quarantine_capacity blocks or quarantine_bytes bytes are kept at
/// once; past that, a released block is freed as usual.
void quarantine_frees(bool on) noexcept;
constexpr std::size_t quarantine_capacity = 4096;
constexpr std::size_t quarantine_bytes = std::size_t{4} << 20;

/// A kept block whose pattern changed since it was released.
struct Written {
    const void* block = nullptr; ///< null when every kept block is as released
    std::size_t size = 0;        ///< the block's size
    std::size_t offset = 0;      ///< where the first changed byte lies in it
};
Written quarantine_written() noexcept;

/// While `every` is above 0, each `every`th allocation made on the calling
/// thread first pauses that thread for a moment (tens of microseconds), so
/// that other threads run between two steps of the library's code: a race
/// whose window is a few instructions wide opens far more often. 0 stops it.
void pause_allocations(unsigned every) noexcept;
constexpr long pause_nanoseconds = 20000;

/// How many blocks are kept.
std::size_t quarantined() noexcept;

/// Frees every kept block.
void release_quarantine() noexcept;

/// The bytes that malloc has handed out and not taken back, in the main
/// arena (the C library's mallinfo2, or mallinfo before glibc 2.33); 0 where
/// the C library does not tell. For leaks that bypass operator new.
std::size_t malloc_in_use() noexcept;

/// Stats taken now, for the difference since a test began.
class Scope {
public:
    Scope() noexcept : start_(stats()) {}
    Stats since() const noexcept
    {
        const Stats now = stats();
        return {now.news - start_.news,
                now.nothrow_news - start_.nothrow_news,
                now.deletes - start_.deletes,
                now.nothrow_deletes - start_.nothrow_deletes,
                now.null_deletes - start_.null_deletes,
                now.failures - start_.failures};
    }

private:
    Stats start_;
};

} // namespace alloc_hooks

#endif // TOOLS_ALLOC_HOOKS_ALLOC_HOOKS_H
