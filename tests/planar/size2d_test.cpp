// The size field of the planar mesher: bounds, interface sizes, the
// curvature rule, the per-pixel override and the gradation limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "planar/planar_oracle.h"
#include "planar/detail/size2d.h"

namespace {

using tn::planar_detail::size_field;

using planar_oracle::labelled;

tn::Mesh2DOptions defaults() {
    tn::Mesh2DOptions o;
    o.K = 3;
    o.grad = 0.3;
    return o;
}

// A 40 x 40 slice: label 1 in a square inset by 4 pixels, with a small
// disc of label 2 (radius 2.5) near one corner of it.
uint16_t square_with_disc(int i, int j) {
    if (std::hypot(i - 12.0, j - 12.0) <= 2.5) return 2;
    return i >= 4 && j >= 4 && i < 36 && j < 36 ? 1 : 0;
}

float at(const tn::planar_detail::SizeField& s, int nx, int i, int j) { return s.h[size_t(j * nx + i)]; }

TEST(SizeField, DefaultsOnAOneMillimetreImage) {
    const tn::Image2D im = labelled(40, 40, square_with_disc);
    const auto field = tn::planar_detail::label_field(im, 1.0);
    const auto s = size_field(im, field, defaults());
    EXPECT_EQ(s.h0, 3);
    EXPECT_EQ(s.hmin, 1);
    EXPECT_EQ(s.lower, 1);
    EXPECT_EQ(s.upper, 3);
    float smallest = 1e9f;
    for (float h : s.h) {
        ASSERT_GE(h, 1.0f);
        ASSERT_LE(h, 3.0f);
        smallest = std::min(smallest, h);
    }
    EXPECT_EQ(smallest, 1.0f);                  // 1 / (3 kappa) < 1 at the small disc: hmin
    EXPECT_LT(at(s, 40, 12, 15), 1.5f);         // just off the disc
    EXPECT_EQ(at(s, 40, 20, 0), 3.0f);          // exterior, far from the curved corners
    EXPECT_EQ(at(s, 40, 26, 26), 3.0f);         // interior, far from every interface
    // Growth of at most 0.3 per millimetre between neighbours.
    for (int j = 0; j < 40; ++j)
        for (int i = 0; i + 1 < 40; ++i) {
            ASSERT_LE(std::fabs(at(s, 40, i + 1, j) - at(s, 40, i, j)), 0.3f + 1e-5f);
            if (j + 1 < 40) ASSERT_LE(std::fabs(at(s, 40, i + 1, j + 1) - at(s, 40, i, j)), 0.3f * std::sqrt(2.0f) + 1e-5f);
        }
}

TEST(SizeField, LabelSizeBelowHminIsReachable) {
    const tn::Image2D im = labelled(40, 40, square_with_disc);
    const auto field = tn::planar_detail::label_field(im, 1.0);
    tn::Mesh2DOptions o = defaults();
    o.lsize = {0, 0.5f};
    const auto s = size_field(im, field, o);
    EXPECT_EQ(s.lower, 0.5);
    EXPECT_EQ(s.hmin, 0.5);
    EXPECT_FLOAT_EQ(at(s, 40, 26, 26), 0.5f);
}

TEST(SizeField, NoGradationFlattensToTheSmallest) {
    const tn::Image2D im = labelled(40, 40, square_with_disc);
    const auto field = tn::planar_detail::label_field(im, 1.0);
    tn::Mesh2DOptions o = defaults();
    o.grad = 0;
    const auto s = size_field(im, field, o);
    for (float h : s.h) ASSERT_EQ(h, 1.0f);
}

// Left half label 1, right half label 2, no smoothing; no gradation to
// speak of.
TEST(SizeField, PairSizeWinsOverLabelSizes) {
    const tn::Image2D im = labelled(20, 20, [](int i, int) -> uint16_t { return i < 10 ? 1 : 2; });
    const auto field = tn::planar_detail::label_field(im, 0);
    tn::Mesh2DOptions o = defaults();
    o.grad = 100;
    o.isize.add_triples({1, 2, 0.7, 1, -1, 0.4});
    const auto s = size_field(im, field, o);
    EXPECT_FLOAT_EQ(at(s, 20, 9, 10), 0.7f);   // beside the 1|2 interface: the pair's size
    EXPECT_FLOAT_EQ(at(s, 20, 0, 10), 0.4f);   // on the border (label 1 meets the exterior): its own size
    EXPECT_FLOAT_EQ(at(s, 20, 19, 10), 3.0f);  // label 2 at the border: no size for 0|2, the global is unset
    EXPECT_FLOAT_EQ(at(s, 20, 5, 10), 3.0f);   // away from every interface
}

TEST(SizeField, SizingOverridesAndIsChecked) {
    const tn::Image2D im = labelled(10, 10, [](int i, int) -> uint16_t { return i < 5 ? 0 : 1; });
    const auto field = tn::planar_detail::label_field(im, 1.0);
    tn::Mesh2DOptions o = defaults();
    o.sizing.assign(100, 0.0f);
    o.sizing[0] = 0.2f;  // also on an exterior pixel
    const auto s = size_field(im, field, o);
    EXPECT_EQ(s.lower, double(0.2f));
    EXPECT_FLOAT_EQ(at(s, 10, 0, 0), 0.2f);
    o.sizing.pop_back();
    try {
        size_field(im, field, o);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "korvane 2-D: the sizing field must have one value per pixel");
    }
}

}  // namespace

namespace {

// The nearest pixel: halves away from zero, clamped to the image, against
// the library's rounding.
TEST(SizeField, NearestPixelRoundsHalvesAwayFromZero) {
    const long n = 10;
    const double cases[] = {0.0, 0.49999999999999994, 0.5, 1.5, 2.4999999999999996, 2.5, 8.5, 8.9999999999999982,
                            9.0, 9.5, 1e300, -0.0, -0.4999999999999999, -0.5, -3.7, -1e300};
    int compared = 0;
    for (double v : cases) {
        SCOPED_TRACE(v);
        EXPECT_EQ(tn::planar_detail::nearest_index(v, n), std::clamp(std::lround(std::clamp(v, -1e9, 1e9)), 0L, n - 1));
        ++compared;
    }
    EXPECT_EQ(compared, 16);
    EXPECT_EQ(tn::planar_detail::nearest_index(std::nan(""), n), 0);
    EXPECT_EQ(tn::planar_detail::nearest_index(std::numeric_limits<double>::infinity(), n), n - 1);
}

}  // namespace
