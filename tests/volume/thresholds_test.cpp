// Gray-scale thresholds with optional Gaussian pre-smoothing.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "volume/kor_volume.h"

namespace {

// Checks that apply_thresholds turns gray values into labels by counting the thresholds at or
// below each voxel, after smoothing the gray values in place when sigma is positive. gray_volume
// supplies the input; its filler label 9 is not a valid result in these tests, so a voxel that is
// not relabelled is noticed. The thresholds are kept in the volume in ascending order.
tn::LabelVolume gray_volume(int nx, int ny, int nz, std::vector<float> gray) {
    tn::LabelVolume v;
    v.nx = nx;
    v.ny = ny;
    v.nz = nz;
    v.labels.assign(gray.size(), 9);
    v.gray = std::move(gray);
    return v;
}

}  // namespace

TEST(Thresholds, CountsThresholdsAtOrBelow) {
    struct Case {
        std::vector<float> thresholds;
        std::vector<float> gray;
        std::vector<uint16_t> labels;
        int max_label;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // In the second case 1.5 reaches 1 but not 2 and gets label 1, although the list is given in
    // descending order. A voxel equal to a threshold counts it. NaN compares false with
    // everything, so it gets 0.
    const Case cases[] = {
        {{0.5f}, {0, 0.5f, 1}, {0, 1, 1}, 1},
        {{2, 1}, {1.5f, 2, 0.9f}, {1, 2, 0}, 2},
        {{1, 1}, {1, 0}, {2, 0}, 2},  // duplicates kept
        {{}, {5, 6}, {0, 0}, 0},
        {{0}, {nan, 1}, {0, 1}, 1},
    };
    for (const Case& c : cases) {
        tn::LabelVolume v = gray_volume(static_cast<int>(c.gray.size()), 1, 1, c.gray);
        tn::apply_thresholds(v, c.thresholds, 0.0f);
        EXPECT_EQ(v.labels, c.labels);
        EXPECT_EQ(v.max_label, c.max_label);
        EXPECT_TRUE(std::is_sorted(v.thresholds.begin(), v.thresholds.end()));
        EXPECT_EQ(v.thresholds.size(), c.thresholds.size());
    }
}

TEST(Thresholds, SmoothingMatchesSeparableGaussian) {
    // A delta in a 7^3 volume: the smoothed value is the product of the 1-D
    // normalised weights, and the mass is kept away from the border.
    const int n = 7;
    std::vector<float> g(n * n * n, 0.0f);
    // Index 171, the centre. With radius 2 the weights reach indices 1 to 5 on each axis and stay
    // inside 0 to 6.
    g[3 + n * (3 + n * 3)] = 1.0f;
    tn::LabelVolume v = gray_volume(n, n, n, g);
    const float sigma = 0.6f;
    tn::apply_thresholds(v, {0.1f}, sigma);
    const int r = static_cast<int>(std::ceil(3.0f * sigma));  // 2
    std::vector<double> w(2 * r + 1);
    double sum = 0;
    // Fills the weights and adds them up in one go; the division after it makes them sum to 1.
    for (int t = -r; t <= r; ++t) sum += w[t + r] = std::exp(-0.5 * t * t / (sigma * sigma));
    for (double& x : w) x /= sum;
    double total = 0;
    for (int k = 0; k < n; ++k)
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                const float got = v.gray[i + n * (j + n * k)];
                total += got;
                const int di = i - 3, dj = j - 3, dk = k - 3;
                const double want = (std::abs(di) <= r && std::abs(dj) <= r && std::abs(dk) <= r)
                                        ? w[di + r] * w[dj + r] * w[dk + r]
                                        : 0.0;
                ASSERT_NEAR(got, want, 1e-6) << i << " " << j << " " << k;
            }
    EXPECT_NEAR(total, 1.0, 1e-5);
    // Labels come from the smoothed values. The centre weight is about 0.66 per axis, 0.29 when
    // cubed, which is above 0.1; the corner is out of reach and stays 0.
    EXPECT_EQ(v.labels[3 + n * (3 + n * 3)], 1);
    EXPECT_EQ(v.labels[0], 0);
}

TEST(Thresholds, SmallSigmaUsesThreeTapsAndBordersRepeat) {
    // Along x only (ny = nz = 1): a step 0, 0, 1, 1 with R = 1.
    tn::LabelVolume v = gray_volume(4, 1, 1, {0, 0, 1, 1});
    const float sigma = 0.2f;
    // ceil(3 * 0.2) = 1, hence one neighbour on each side. Along y and z the single voxel is its
    // own neighbour, so those passes change nothing.
    tn::apply_thresholds(v, {}, sigma);
    const float e = std::exp(-0.5f / (sigma * sigma));
    const float w0 = 1.0f / (e + 1.0f + e), w1 = e / (e + 1.0f + e);
    EXPECT_FLOAT_EQ(v.gray[0], 0.0f);
    EXPECT_FLOAT_EQ(v.gray[1], w1);
    EXPECT_FLOAT_EQ(v.gray[2], w1 * 0 + w0 + w1);
    EXPECT_FLOAT_EQ(v.gray[3], 1.0f);  // the edge voxel repeats past the border
    EXPECT_EQ(v.max_label, 0);  // no thresholds: all 0, but still smoothed

    // The radius of ceil(4.5) = 5 is at least as large as each extent, so samples beyond the
    // border are needed everywhere. An average of equal values must still return 2.5.
    tn::LabelVolume c = gray_volume(3, 4, 5, std::vector<float>(60, 2.5f));
    tn::apply_thresholds(c, {2.5f}, 1.5f);
    for (float x : c.gray) EXPECT_NEAR(x, 2.5f, 1e-5);
    tn::LabelVolume u = gray_volume(2, 1, 1, {1, 2});
    // A negative sigma must leave the gray values exactly as they were.
    tn::apply_thresholds(u, {1.5f}, -1.0f);
    EXPECT_EQ(u.gray, (std::vector<float>{1, 2}));
}

TEST(Thresholds, NoGrayValuesIsAnError) {
    tn::LabelVolume v;
    v.nx = 2;
    v.ny = v.nz = 1;
    v.labels = {1, 2};
    try {
        tn::apply_thresholds(v, {0.5f}, 0.0f);
        // Reached when nothing is thrown; without it a silent return would pass.
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "apply_thresholds: no gray-scale data");
    }
    // The check for gray values has to come before any change, so labels and thresholds are as
    // they were.
    EXPECT_EQ(v.labels, (std::vector<uint16_t>{1, 2}));
    EXPECT_TRUE(v.thresholds.empty());
}
