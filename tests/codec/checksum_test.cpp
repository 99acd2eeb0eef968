// CRC-32 and Adler-32 against zlib's, serially, in parallel and combined,
// and the work sharing they run on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <set>
#include <thread>

#include "codec/checksum.h"
#include "compress_oracle.h"

using namespace codec_test;
namespace zd = orbasu::zlib::detail;

namespace {
uint32_t zcrc(const uint8_t* d, uint64_t n) { return static_cast<uint32_t>(crc32_z(0, d, n)); }
uint32_t zadler(const uint8_t* d, uint64_t n) { return static_cast<uint32_t>(adler32_z(1, d, n)); }
}  // namespace

TEST(Checksum, SerialValuesEqualZlib) {
    EXPECT_EQ(zd::checksum(true, nullptr, 0, 1), 0u);
    EXPECT_EQ(zd::checksum(false, nullptr, 0, 1), 1u);
    Bytes in = random_bytes(300000, 1);
    Bytes ff(20000, 0xFF);  // the largest sums Adler-32 can see before its modulo
    for (uint64_t n : {1, 3, 7, 8, 9, 15, 16, 17, 5551, 5552, 5553, 11104, 65536, 300000}) {
        EXPECT_EQ(zd::checksum(true, in.data(), n, 1), zcrc(in.data(), n)) << n;
        EXPECT_EQ(zd::checksum(false, in.data(), n, 1), zadler(in.data(), n)) << n;
    }
    EXPECT_EQ(zd::checksum(false, ff.data(), ff.size(), 1), zadler(ff.data(), ff.size()));
}

TEST(Checksum, CrcRegisterContinuesOverPiecesOfAnySize) {
    Bytes in = random_bytes(10000, 2);
    std::mt19937 rng(2);
    uint32_t whole = zd::crc_update(0xFFFFFFFFu, in.data(), in.size());
    for (int r = 0; r < 20; ++r) {
        uint32_t st = 0xFFFFFFFFu;
        for (size_t off = 0; off < in.size();) {
            size_t k = std::min<size_t>(in.size() - off, rng() % (r < 10 ? 9 : 3000));
            st = zd::crc_update(st, in.data() + off, k);
            off += k;
        }
        EXPECT_EQ(st, whole);
    }
    EXPECT_EQ(~whole, zcrc(in.data(), in.size()));
}

TEST(Checksum, ParallelEqualsSerialAroundTheChunkSize) {
    const uint64_t mib4 = 4194304;
    Bytes in = random_bytes(3 * mib4 + 12345, 3);
    unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    for (uint64_t n : {mib4, mib4 + 1, 2 * mib4, 3 * mib4 + 12345}) {
        uint32_t c = zcrc(in.data(), n), a = zadler(in.data(), n);
        for (int t : {1, 2, 0, -3, static_cast<int>(hw), 64}) {
            EXPECT_EQ(zd::checksum(true, in.data(), n, t), c) << n << " threads " << t;
            EXPECT_EQ(zd::checksum(false, in.data(), n, t), a) << n << " threads " << t;
        }
    }
}

TEST(Checksum, CombinationEqualsZlibOnRandomSplits) {
    Bytes in = random_bytes(200000, 4);
    std::mt19937 rng(4);
    for (int r = 0; r < 200; ++r) {
        size_t cut = r == 0 ? 0 : r == 1 ? in.size() : rng() % (in.size() + 1);
        const uint8_t* a = in.data();
        const uint8_t* b = in.data() + cut;
        size_t nb = in.size() - cut;
        uint32_t ca = zcrc(a, cut), cb = zcrc(b, nb);
        uint32_t aa = zadler(a, cut), ab = zadler(b, nb);
        EXPECT_EQ(zd::crc32_combine(ca, cb, nb), static_cast<uint32_t>(crc32_combine(ca, cb, nb))) << cut;
        EXPECT_EQ(zd::crc32_combine(ca, cb, nb), zcrc(in.data(), in.size()));
        EXPECT_EQ(zd::adler32_combine(aa, ab, nb), static_cast<uint32_t>(adler32_combine(aa, ab, nb))) << cut;
        EXPECT_EQ(zd::adler32_combine(aa, ab, nb), zadler(in.data(), in.size()));
    }
    // Lengths far beyond memory: only the arithmetic is compared.
    for (uint64_t len : {uint64_t(1) << 32, (uint64_t(1) << 40) + 17, uint64_t(65521) * 65521}) {
        uint32_t x = static_cast<uint32_t>(rng()), y = static_cast<uint32_t>(rng());
        EXPECT_EQ(zd::crc32_combine(x, y, len), static_cast<uint32_t>(crc32_combine(x, y, static_cast<z_off_t>(len))));
        uint32_t ax = x % 65521 | (y % 65521) << 16, ay = y % 65521 | (x % 65521) << 16;
        EXPECT_EQ(zd::adler32_combine(ax, ay, len),
                  static_cast<uint32_t>(adler32_combine(ax, ay, static_cast<z_off_t>(len))));
    }
}

TEST(Checksum, ParallelForRunsEachIndexOnceAndPassesThrowsOn) {
    zd::parallel_for(0, 8, [](uint64_t) { FAIL() << "nothing should run"; });

    // Serial cases run in ascending order on the calling thread.
    for (auto [count, threads] : {std::pair<uint64_t, int>{1, 8}, {50, 1}}) {
        std::vector<uint64_t> order;
        auto self = std::this_thread::get_id();
        zd::parallel_for(count, threads, [&](uint64_t i) {
            EXPECT_EQ(std::this_thread::get_id(), self);
            order.push_back(i);
        });
        std::vector<uint64_t> want(count);
        std::iota(want.begin(), want.end(), 0);
        EXPECT_EQ(order, want);
    }

    // Parallel: every index once.
    std::vector<std::atomic<int>> runs(1000);
    zd::parallel_for(1000, 8, [&](uint64_t i) { runs[i]++; });
    for (auto& r : runs) EXPECT_EQ(r.load(), 1);

    // A throw reaches the caller as it was thrown, on one thread or several,
    // after every thread joined; no index runs twice. (How many indices still
    // start while the exception unwinds is timing; that none starts once it
    // is kept is in the code.)
    for (int threads : {1, 8}) {
        std::vector<std::atomic<int>> seen(1000);
        try {
            zd::parallel_for(1000, threads, [&](uint64_t i) {
                seen[i]++;
                if (i == 123) throw std::bad_alloc();
            });
            ADD_FAILURE() << "no exception, " << threads << " threads";
        } catch (const std::bad_alloc&) {
        }
        for (auto& r : seen) EXPECT_LE(r.load(), 1);
        EXPECT_EQ(seen[123].load(), 1);
        if (threads == 1) EXPECT_EQ(seen[124].load(), 0);  // in order, on the caller
    }
    EXPECT_THROW(zd::parallel_for(3, 8, [](uint64_t i) { if (i == 1) throw std::runtime_error("x"); }),
                 std::runtime_error);
}

TEST(ParallelForRanges, RangesCoverEveryIndexOnceOnGrainBoundaries)
{
    for (uint64_t count : {0u, 1u, 7u, 8u, 9u, 1000u}) {
        for (int threads : {1, 8}) {
            std::vector<int> hits(count, 0);
            std::atomic<int> bad{0};
            zd::parallel_for_ranges(count, 8, threads, [&](uint64_t begin, uint64_t end) {
                if (begin % 8 != 0 || end <= begin || end - begin > 8 || (end != count && end - begin != 8)) bad = 1;
                for (uint64_t i = begin; i < end; ++i) hits[i]++;  // each range owns its entries
            });
            EXPECT_EQ(bad.load(), 0) << count << " " << threads;
            EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), static_cast<long>(count)) << count << " " << threads;
        }
    }
}
