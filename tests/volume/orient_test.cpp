// Canonical orientation: permutation and signs, the canonical matrix, and the
// copies onto the canonical grid and back.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "volume/orient.h"

using dorv::Axes3;
using dorv::Dims3;
using dorv::Mat44;

namespace {

// Checks how the axes of a file are matched to world axes, and how matrix and voxels follow.
// axes_to_canonical derives a permutation and signs from a matrix; canonicalize_affine and
// copy_reorient_to_canonical have to get the same pair, or matrix and voxels would disagree.
// copy_reorient_from_canonical undoes the copy with that pair and the file's extents. Matrices are
// row-major, and rows adds the fixed last row. Volume dims go from slowest to fastest axis.
Mat44 rows(std::array<float, 12> top) {
    Mat44 m{};
    for (int i = 0; i < 12; ++i) m[i] = top[i];
    m[15] = 1.0f;
    return m;
}

// perm and sign are indexed by file axis: perm[0] is the world axis that file axis 0 runs along,
// and sign[0] its direction.
struct AxesCase {
    const char* name;
    Mat44 a;
    Axes3 perm;
    Axes3 sign;
};

}  // namespace

TEST(Orient, AxesToCanonicalTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Axes are served in order, each taking the free row with the largest magnitude. In the tie
    // case axis 0 takes row 0, so axis 1, whose one nonzero entry is there, must settle for row 1.
    // The cyclic case tells perm from its inverse: {1, 2, 0} inverted is {2, 0, 1}.
    const AxesCase cases[] = {
        {"identity", rows({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}), {0, 1, 2}, {1, 1, 1}},
        {"swap xy, flip", rows({0, -3, 0, 5, 2, 0, 0, 6, 0, 0, 1, 7}), {1, 0, 2}, {1, -1, 1}},
        {"LPS", rows({-1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1, 0}), {0, 1, 2}, {-1, -1, 1}},
        {"cyclic", rows({0, 0, 2, 0, -2, 0, 0, 0, 0, 2, 0, 0}), {1, 2, 0}, {-1, 1, 1}},
        {"tie goes to lower row", rows({0.7f, 0.7f, 0, 0, 0.7f, 0, 0, 0, 0, 0, 1, 0}),
         {0, 1, 2}, {1, 1, 1}},
        {"zero column takes lowest free row", rows({0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0}),
         {0, 1, 2}, {1, 1, 1}},
        {"negative zero counts as +1", rows({-0.0f, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}),
         {0, 1, 2}, {1, 1, 1}},
        {"NaN column still gets a row", rows({nan, 0, 1, 0, nan, 1, 0, 0, nan, 0, 0, 0}),
         {0, 1, 2}, {1, 1, 1}},
    };
    for (const AxesCase& c : cases) {
        // Starts from values that no case expects, so an entry left unwritten is caught.
        Axes3 perm{-1, -1, -1}, sign{0, 0, 0};
        dorv::axes_to_canonical(c.a, perm, sign);
        EXPECT_EQ(perm, c.perm) << c.name;
        EXPECT_EQ(sign, c.sign) << c.name;
    }
}

TEST(Orient, CanonicalAffineOfPermutedFlippedMatrix) {
    // Rows (0,-3,0,tx), (2,0,0,ty), (0,0,1,tz): axis 0 -> y, axis 1 -> -x.
    const Mat44 a = rows({0, -3, 0, 10, 2, 0, 0, 20, 0, 0, 1, 30});
    Axes3 perm{}, sign{};
    dorv::axes_to_canonical(a, perm, sign);
    const Dims3 n{4, 5, 6};
    const Mat44 c = dorv::canonicalize_affine(a, perm, sign, n);
    // Five voxels at -3 along x end at 10 - 3 * 4 = -2, the new origin. Columns are swapped and
    // the spacing becomes positive.
    const Mat44 want = rows({3, 0, 0, 10 - 3 * 4, 0, 2, 0, 20, 0, 0, 1, 30});
    EXPECT_EQ(c, want);
    // Every canonical voxel lands where its file voxel does.
    dorv::Volume v;
    std::vector<float> src(4 * 5 * 6);
    // Gives each voxel its own value, so a misplaced one cannot match by chance.
    std::iota(src.begin(), src.end(), 0.0f);
    dorv::copy_reorient_to_canonical(src.data(), 4, 5, 6, perm, sign, v);
    EXPECT_EQ(v.dims, (Dims3{6, 4, 5}));
    for (int s2 = 0; s2 < 6; ++s2)
        for (int s1 = 0; s1 < 5; ++s1)
            for (int s0 = 0; s0 < 4; ++s0) {
                const float wx = a[0] * s0 + a[1] * s1 + a[3];
                const float wy = a[4] * s0 + a[5] * s1 + a[7];
                // canonical index from world: i = (wx - cx) / 3, j = (wy - cy) / 2
                const int i = static_cast<int>(std::lround((wx - c[3]) / c[0]));
                const int j = static_cast<int>(std::lround((wy - c[7]) / c[5]));
                const int k = s2;
                // For file voxel (1, 2, 0), wx = -6 + 10 = 4 and i = (4 + 2) / 3 = 2; wy = 2 + 20
                // = 22 and j = 1. Canonical element 2 + 5 * 1 = 7 must therefore equal src[1 + 4 *
                // 2] = src[9].
                ASSERT_EQ(v.data[i + 5 * (j + 4 * k)], src[s0 + 4 * (s1 + 5 * s2)]);
            }
}

TEST(Orient, RoundTripEveryPermutationAndSign) {
    // Three different extents, so that mixing up two axes changes the layout.
    const int64_t n0 = 3, n1 = 4, n2 = 5;
    std::vector<float> src(n0 * n1 * n2);
    std::iota(src.begin(), src.end(), 1.0f);
    std::vector<uint8_t> src8(src.size());
    for (size_t i = 0; i < src.size(); ++i) src8[i] = static_cast<uint8_t>(i * 3);
    const Axes3 perms[] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (const Axes3& perm : perms)
        for (int bits = 0; bits < 8; ++bits) {
            // Bit a of the counter reverses file axis a: bits = 5 gives {-1, 1, -1}.
            const Axes3 sign{bits & 1 ? -1 : 1, bits & 2 ? -1 : 1, bits & 4 ? -1 : 1};
            dorv::Volume v;
            dorv::copy_reorient_to_canonical(src.data(), n0, n1, n2, perm, sign, v);
            // -1 is not among the source values, so a voxel that is never written back shows up.
            std::vector<float> back(src.size(), -1.0f);
            dorv::copy_reorient_from_canonical(v.data.data(), v.dims[0], v.dims[1], v.dims[2], n0,
                                               n1, n2, perm, sign, back.data());
            EXPECT_EQ(back, src) << "perm " << perm[0] << perm[1] << perm[2] << " signs " << bits;

            dorv::Volume v8;
            dorv::copy_reorient_to_canonical(src8.data(), n0, n1, n2, perm, sign, v8);
            // Narrowing to bytes loses nothing: the values are whole numbers up to 59 * 3 = 177.
            std::vector<uint8_t> canon8(v8.data.begin(), v8.data.end());
            std::vector<uint8_t> back8(src8.size());
            dorv::copy_reorient_from_canonical(canon8.data(), v8.dims[0], v8.dims[1], v8.dims[2],
                                               n0, n1, n2, perm, sign, back8.data());
            EXPECT_EQ(back8, src8);
        }
}

TEST(Orient, ZeroCountLeavesDataEmpty) {
    dorv::Volume v;
    // Old contents that the call has to clear, not just leave behind an empty extent.
    v.data = {1, 2, 3};
    const float one = 1;
    dorv::copy_reorient_to_canonical(&one, 0, 1, 1, {0, 1, 2}, {1, 1, 1}, v);
    EXPECT_TRUE(v.data.empty());
    EXPECT_EQ(v.dims, (Dims3{1, 1, 0}));
    float out = 7;
    dorv::copy_reorient_from_canonical(&one, 1, 1, 0, 0, 1, 1, {0, 1, 2}, {1, 1, 1}, &out);
    // With no voxels to copy, the output must stay untouched.
    EXPECT_EQ(out, 7);
}

TEST(Orient, ElementConversionToFloat) {
    const int32_t big = 16777217;  // 2^24 + 1: nearest float is 2^24
    const uint32_t ubig = 4294967295u;
    const double d = 0.1;
    // One volume serves all three calls; each has to replace the voxel of the one before.
    dorv::Volume v;
    dorv::copy_reorient_to_canonical(&big, 1, 1, 1, {0, 1, 2}, {1, 1, 1}, v);
    EXPECT_EQ(v.data[0], 16777216.0f);
    dorv::copy_reorient_to_canonical(&ubig, 1, 1, 1, {0, 1, 2}, {1, 1, 1}, v);
    EXPECT_EQ(v.data[0], 4294967296.0f);
    dorv::copy_reorient_to_canonical(&d, 1, 1, 1, {0, 1, 2}, {1, 1, 1}, v);
    EXPECT_EQ(v.data[0], 0.1f);
}
