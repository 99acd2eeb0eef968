// The huge-page hints: the range they touch is the whole 2 MiB pages
// inside the one given (never a byte outside it), and bringing pages in
// changes no value, written or fresh; nor does the heap set up for a run.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "pool/huge_pages.h"

namespace tp = tn::pool;

namespace {

TEST(HugePages, RangeIsTheWholePagesInside) {
    constexpr uintptr_t M2 = uintptr_t{2} << 20;
    struct Case {
        uintptr_t begin;
        size_t bytes;
        uintptr_t lo, hi;  // hi <= lo: empty
    };
    const Case cases[] = {
        {10 * M2, 3 * M2, 10 * M2, 13 * M2},            // aligned both ends
        {10 * M2 + 1, 3 * M2, 11 * M2, 13 * M2},        // start rounds up
        {10 * M2, 3 * M2 - 1, 10 * M2, 12 * M2},        // end rounds down
        {10 * M2 + 4096, 2 * M2 - 4096, 11 * M2, 12 * M2},
        {10 * M2 + 1, M2, 11 * M2, 11 * M2},            // no whole page
        {10 * M2, 0, 10 * M2, 10 * M2},                 // nothing
    };
    for (const Case& c : cases) {
        const tp::PageRange r = tp::huge_page_range(reinterpret_cast<const void*>(c.begin), c.bytes);
        if (c.hi <= c.lo) {
            EXPECT_TRUE(r.empty()) << c.begin << " + " << c.bytes;
            EXPECT_EQ(r.bytes(), 0u);
        } else {
            EXPECT_EQ(r.lo, c.lo) << c.begin << " + " << c.bytes;
            EXPECT_EQ(r.hi, c.hi) << c.begin << " + " << c.bytes;
        }
    }
}

TEST(HugePages, PopulateKeepsEveryValue) {
    // A half-written array of several huge pages, as a build reserves it:
    // the written half keeps its values, the rest is still usable room.
    const size_t n = size_t{5} << 20;  // 20 MiB of uint32_t
    std::vector<uint32_t> v(n / 2);
    std::iota(v.begin(), v.end(), 7u);
    v.reserve(n);
    tp::advise_and_populate(v.data(), v.capacity() * sizeof(uint32_t));
    for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], 7u + i);
    v.resize(n, 3u);
    for (size_t i = n / 2; i < n; ++i) ASSERT_EQ(v[i], 3u);

    // A range inside one small page, and an empty one, keep their values.
    uint32_t one = 5;
    tp::advise_and_populate(&one, sizeof one);
    tp::advise_huge(nullptr, 0);
    EXPECT_EQ(one, 5u);
}

TEST(HugePages, PreparedHeapKeepsEveryValue) {
    // Blocks on both sides of the heap's largest block and of the memory it
    // keeps: written, freed, made again, each holding what it was given.
    tp::prepare_heap();
    tp::prepare_heap();  // a second call changes nothing that matters
    for (size_t bytes : {size_t{100}, size_t{3} << 20, (size_t{32} << 20) - 64, size_t{40} << 20}) {
        for (int round = 0; round < 2; ++round) {
            std::vector<uint8_t> a(bytes, uint8_t(round + 1));
            std::vector<uint8_t> b(bytes / 2 + 1, uint8_t(round + 9));
            ASSERT_EQ(a.front(), round + 1);
            ASSERT_EQ(a.back(), round + 1);
            ASSERT_EQ(b[b.size() / 2], round + 9);
        }
    }
}

}  // namespace
