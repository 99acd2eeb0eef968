// Insertion order of the Delaunay build: the Hilbert curve visits every grid
// cell once, stepping to a face neighbour each time; the BRIO order is a
// permutation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "kit/detail/spatial_sort.h"
#include "kit/support/kit_oracle.h"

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
