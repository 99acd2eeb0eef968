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
// Checks the codec's checksums against zlib as the oracle, from single buffers up to threaded runs
// and the joining of partial results. These two helpers give the expected values, starting from 0
// for CRC-32 and 1 for Adler-32, which are also the checksums of empty input. Random data comes
// from fixed seeds, so a failing length or split can be reproduced.
uint32_t zcrc(const uint8_t* d, uint64_t n) { return static_cast<uint32_t>(crc32_z(0, d, n)); }
uint32_t zadler(const uint8_t* d, uint64_t n) { return static_cast<uint32_t>(adler32_z(1, d, n)); }
}  // namespace

TEST(Checksum, SerialValuesEqualZlib) {
    EXPECT_EQ(zd::checksum(true, nullptr, 0, 1), 0u);
    EXPECT_EQ(zd::checksum(false, nullptr, 0, 1), 1u);
    Bytes in = random_bytes(300000, 1);
    Bytes ff(20000, 0xFF);  // the largest sums Adler-32 can see before its modulo
    // The lengths sit on either side of 8 and 16 bytes and of 5552, the longest run zlib sums for
    // Adler-32 before it must reduce modulo 65521; 11104 is two such runs.
    for (uint64_t n : {1, 3, 7, 8, 9, 15, 16, 17, 5551, 5552, 5553, 11104, 65536, 300000}) {
        EXPECT_EQ(zd::checksum(true, in.data(), n, 1), zcrc(in.data(), n)) << n;
        EXPECT_EQ(zd::checksum(false, in.data(), n, 1), zadler(in.data(), n)) << n;
    }
    EXPECT_EQ(zd::checksum(false, ff.data(), ff.size(), 1), zadler(ff.data(), ff.size()));
}

TEST(Checksum, CrcRegisterContinuesOverPiecesOfAnySize) {
    Bytes in = random_bytes(10000, 2);
    std::mt19937 rng(2);
    // crc_update works on the raw register: it starts at all ones and is not inverted at the end,
    // which is why the last check compares ~whole with zlib.
    uint32_t whole = zd::crc_update(0xFFFFFFFFu, in.data(), in.size());
    for (int r = 0; r < 20; ++r) {
        uint32_t st = 0xFFFFFFFFu;
        for (size_t off = 0; off < in.size();) {
            // The first ten rounds draw pieces of 0 to 8 bytes, the others up to 2999. A piece of
            // length 0 must leave the register unchanged.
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
        // Zero and negative thread counts must give the same value too, as must 64 threads, far
        // more than the four 4 MiB pieces of the longest input.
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
        // Rounds 0 and 1 force an empty first part and an empty second part.
        size_t cut = r == 0 ? 0 : r == 1 ? in.size() : rng() % (in.size() + 1);
        const uint8_t* a = in.data();
        const uint8_t* b = in.data() + cut;
        size_t nb = in.size() - cut;
        uint32_t ca = zcrc(a, cut), cb = zcrc(b, nb);
        uint32_t aa = zadler(a, cut), ab = zadler(b, nb);
        // Combining needs the length of the second part only, since that is how far the first
        // checksum has to be advanced.
        EXPECT_EQ(zd::crc32_combine(ca, cb, nb), static_cast<uint32_t>(crc32_combine(ca, cb, nb))) << cut;
        EXPECT_EQ(zd::crc32_combine(ca, cb, nb), zcrc(in.data(), in.size()));
        EXPECT_EQ(zd::adler32_combine(aa, ab, nb), static_cast<uint32_t>(adler32_combine(aa, ab, nb))) << cut;
        EXPECT_EQ(zd::adler32_combine(aa, ab, nb), zadler(in.data(), in.size()));
    }
    // Lengths far beyond memory: only the arithmetic is compared.
    for (uint64_t len : {uint64_t(1) << 32, (uint64_t(1) << 40) + 17, uint64_t(65521) * 65521}) {
        uint32_t x = static_cast<uint32_t>(rng()), y = static_cast<uint32_t>(rng());
        EXPECT_EQ(zd::crc32_combine(x, y, len), static_cast<uint32_t>(crc32_combine(x, y, static_cast<z_off_t>(len))));
        // Both halves of an Adler-32 value are remainders below 65521, so raw random words are
        // reduced per half to form valid inputs. The length 65521 * 65521 is itself 0 modulo
        // 65521.
        uint32_t ax = x % 65521 | (y % 65521) << 16, ay = y % 65521 | (x % 65521) << 16;
        EXPECT_EQ(zd::adler32_combine(ax, ay, len),
                  static_cast<uint32_t>(adler32_combine(ax, ay, static_cast<z_off_t>(len))));
    }
}

