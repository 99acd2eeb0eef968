// Insertion order of the Delaunay build: the Hilbert curve visits every grid
// cell once, stepping to a face neighbour each time; the BRIO order is a
// permutation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "kit/detail/spatial_sort.h"
#include "kit/support/kit_oracle.h"
#include "pool/parallel_for.h"

namespace {

TEST(SpatialSort, HilbertCurveStepsBetweenFaceNeighbours) {
    for (int bits : {1, 2, 3, 4}) {
        const uint32_t side = 1u << bits;
        std::vector<std::array<uint32_t, 3>> cell(size_t(side) * side * side, {~0u, ~0u, ~0u});
        for (uint32_t x = 0; x < side; ++x)
            for (uint32_t y = 0; y < side; ++y)
                for (uint32_t z = 0; z < side; ++z) {
                    const uint64_t h = tn::detail::hilbert_index(x, y, z, bits);
                    ASSERT_LT(h, cell.size());
                    ASSERT_EQ(cell[h][0], ~0u) << "index " << h << " used twice";
                    cell[h] = {x, y, z};
                }
        for (size_t h = 1; h < cell.size(); ++h) {
            int dist = 0;
            for (int k = 0; k < 3; ++k) dist += std::abs(int(cell[h][k]) - int(cell[h - 1][k]));
            EXPECT_EQ(dist, 1) << "bits " << bits << " step " << h;
        }
    }
}

// Skilling's transform as published (with branches), bit by bit: the keys
// fix the insertion order, and the tet arrays of a build follow it.
uint64_t hilbert_plain(uint32_t x, uint32_t y, uint32_t z, int bits) {
    uint32_t X[3] = {x, y, z};
    const uint32_t m = 1u << (bits - 1);
    for (uint32_t q = m; q > 1; q >>= 1) {
        const uint32_t p = q - 1;
        for (int i = 0; i < 3; ++i) {
            if (X[i] & q) {
                X[0] ^= p;
            } else {
                const uint32_t t = (X[0] ^ X[i]) & p;
                X[0] ^= t;
                X[i] ^= t;
            }
        }
    }
    X[1] ^= X[0];
    X[2] ^= X[1];
    uint32_t t = 0;
    for (uint32_t q = m; q > 1; q >>= 1)
        if (X[2] & q) t ^= q - 1;
    for (int i = 0; i < 3; ++i) X[i] ^= t;
    uint64_t key = 0;
    for (int b = bits - 1; b >= 0; --b)
        for (int i = 0; i < 3; ++i) key = (key << 1) | ((X[i] >> b) & 1u);
    return key;
}

TEST(SpatialSort, HilbertKeysOfTheBuildGrid) {
    std::mt19937_64 rng(8);
    for (int bits : {5, 16, 21}) {
        std::uniform_int_distribution<uint32_t> coord(0, (1u << bits) - 1);
        for (int k = 0; k < 20000; ++k) {
            const uint32_t x = coord(rng), y = coord(rng), z = coord(rng);
            ASSERT_EQ(tn::detail::hilbert_index(x, y, z, bits), hilbert_plain(x, y, z, bits))
                << "bits " << bits << " at " << x << ' ' << y << ' ' << z;
        }
    }
}

// Rounds large enough to compute their keys on several threads give the
// order of one thread.
TEST(SpatialSort, BrioOrderOnOneAndEightThreads) {
    std::mt19937_64 rng(6);
    const std::vector<double> xyz = kor_test::random_points(200000, rng);
    std::vector<uint32_t> order[2];
    for (int k = 0; k < 2; ++k) {
        tn::pool::set_default_threads(k == 0 ? 1 : 8);
        tn::detail::brio_hilbert_order(xyz.data(), 200000, 3, order[k]);
    }
    tn::pool::set_default_threads(0);
    EXPECT_EQ(order[0], order[1]);
}

TEST(SpatialSort, BrioOrderIsAPermutation) {
    std::mt19937_64 rng(4);
    for (size_t n : {1u, 5u, 64u, 65u, 1000u, 9000u}) {
        std::vector<double> xyz = kor_test::random_points(n, rng);
        if (n == 5) std::fill(xyz.begin(), xyz.end(), 2.0);  // all points equal: a zero extent
        std::vector<uint32_t> order;
        tn::detail::brio_hilbert_order(xyz.data(), uint32_t(n), 3, order);
        std::sort(order.begin(), order.end());
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(order[i], i) << "n " << n;
    }
}

}  // namespace
