// The replaced operator new's quarantine, its pauses and the count of
// malloc's bytes: a write into a released block shows, the quarantine stays
// bounded and belongs to the thread that asked for it, a thread that asked
// for pauses pauses, and malloc's leaks show.
#include "alloc_hooks.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

/// What a use after free does: writes a byte into the block at `address`,
/// which the compiler is not told was released.
void write_into(std::uintptr_t address, std::size_t at)
{
    // NOLINTNEXTLINE(performance-no-int-to-ptr,clang-analyzer-cplusplus.NewDelete): the fault
    reinterpret_cast<unsigned char*>(address)[at] = 1;
}

std::uintptr_t address_of(const void* block)
{
    return reinterpret_cast<std::uintptr_t>(block);
}

class Quarantine : public testing::Test {
protected:
    void TearDown() override
    {
        alloc_hooks::quarantine_frees(false);
        alloc_hooks::release_quarantine();
    }
};

TEST_F(Quarantine, AWriteIntoAReleasedBlockShowsWhere)
{
    struct Case {
        const char* what;
        std::size_t size;
        std::ptrdiff_t write_at; ///< negative: no write
    };
    const Case cases[] = {
        {"untouched", 48, -1},
        {"first byte", 48, 0},
        {"last asked-for byte", 48, 47},
        {"a large block", 100000, 99999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        alloc_hooks::quarantine_frees(true);
        void* block = ::operator new(c.size);
        const std::uintptr_t address = address_of(block);
        ::operator delete(block);
        alloc_hooks::quarantine_frees(false);
        EXPECT_EQ(alloc_hooks::quarantined(), 1U);
        EXPECT_EQ(alloc_hooks::quarantine_written().block, nullptr);
        if (c.write_at >= 0) {
            write_into(address, static_cast<std::size_t>(c.write_at));
            const auto written = alloc_hooks::quarantine_written();
            EXPECT_EQ(address_of(written.block), address);
            EXPECT_EQ(written.offset, static_cast<std::size_t>(c.write_at));
            EXPECT_GE(written.size, c.size);
        }
        alloc_hooks::release_quarantine();
        EXPECT_EQ(alloc_hooks::quarantined(), 0U);
    }
}

TEST_F(Quarantine, OnlyTheAskingThreadsReleasesAreKept)
{
    alloc_hooks::quarantine_frees(true);
    std::thread other([] { ::operator delete(::operator new(8)); }); // not this thread's
    other.join();
    const std::size_t before = alloc_hooks::quarantined(); // the thread's own state
    ::operator delete(::operator new(8));
    EXPECT_EQ(alloc_hooks::quarantined(), before + 1);
    // nothrow releases are kept too
    ::operator delete(::operator new(8, std::nothrow), std::nothrow);
    EXPECT_EQ(alloc_hooks::quarantined(), before + 2);
}

TEST_F(Quarantine, KeepsAtMostItsBoundsAndCountsEveryRelease)
{
    const alloc_hooks::Scope scope;
    alloc_hooks::quarantine_frees(true);
    for (std::size_t i = 0; i < alloc_hooks::quarantine_capacity + 10; ++i) {
        ::operator delete[](::operator new[](16));
    }
    EXPECT_EQ(alloc_hooks::quarantined(), alloc_hooks::quarantine_capacity);
    alloc_hooks::release_quarantine();
    for (int i = 0; i < 8; ++i) {
        ::operator delete[](::operator new[](alloc_hooks::quarantine_bytes / 4));
    }
    EXPECT_LT(alloc_hooks::quarantined(), 4U);
    alloc_hooks::quarantine_frees(false);
    EXPECT_EQ(scope.since().live(), 0); // a kept block counts as released
}

TEST(Pauses, EachNthAllocationOfTheAskingThreadPausesAndNoOtherDoes)
{
    using Clock = std::chrono::steady_clock;
    const auto took = [](int allocations) {
        const auto start = Clock::now();
        for (int i = 0; i < allocations; ++i) {
            ::operator delete(::operator new(8));
        }
        return Clock::now() - start;
    };
    const auto pauses = [](long count) {
        return std::chrono::nanoseconds(count * alloc_hooks::pause_nanoseconds);
    };
    alloc_hooks::pause_allocations(4);
    EXPECT_GE(took(400), pauses(100));
    Clock::duration other{};
    std::thread([&] { other = took(10000); }).join();
    EXPECT_LT(other, pauses(10000)) << "another thread's allocations paused";
    alloc_hooks::pause_allocations(0);
    EXPECT_LT(took(10000), pauses(10000)) << "the pauses did not stop";
}

TEST(Malloc_In_Use, AMallocLeakShowsAndAFreeTakesItBack)
{
    const std::size_t before = alloc_hooks::malloc_in_use();
    ASSERT_GT(before, 0U) << "the C library does not tell";
    std::vector<void*> blocks;
    blocks.reserve(64);
    for (int i = 0; i < 64; ++i) {
        blocks.push_back(std::malloc(64)); // NOLINT(cppcoreguidelines-no-malloc)
    }
    EXPECT_GE(alloc_hooks::malloc_in_use(), before + std::size_t{64} * 64);
    for (void* block : blocks) {
        std::free(block); // NOLINT(cppcoreguidelines-no-malloc)
    }
    blocks.clear();
    blocks.shrink_to_fit();
    EXPECT_LT(alloc_hooks::malloc_in_use(), before + std::size_t{64} * 64);
}

} // namespace
