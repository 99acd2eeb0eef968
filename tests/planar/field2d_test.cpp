// The smooth label fields of the planar mesher: planes and their smoothing
// against scipy, the outside convention, psi and the projection refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>

#include "planar/detail/field2d.h"
#include "planar/detail/size2d.h"
#include "planar/kor_2d.h"
#include "pool/parallel_for.h"
#include "support/kor_test_support.h"

namespace {

using tn::planar_detail::Field;

tn::Image2D image(int nx, int ny, const std::vector<uint16_t>& labels, double sx = 1, double sy = 1) {
    tn::Image2D im;
    im.nx = nx;
    im.ny = ny;
    im.sx = sx;
    im.sy = sy;
    im.labels = labels;
    return im;
}

// 12 x 9 pixels: label 3 on the left, 5 on the right, 7 in a block at the
// top, 0 in a hole.
tn::Image2D sample() {
    std::vector<uint16_t> labels(12 * 9);
    for (int j = 0; j < 9; ++j)
        for (int i = 0; i < 12; ++i) labels[size_t(j * 12 + i)] = uint16_t(j >= 6 && i >= 4 ? 7 : (i < 6 ? 3 : 5));
    labels[size_t(2 * 12 + 2)] = 0;
    return image(12, 9, labels);
}

TEST(Field2d, DensePlanesInLabelOrder) {
    const Field f = tn::planar_detail::label_field(image(3, 1, {65534, 7, 7}), 0);
    EXPECT_EQ(f.nlab, 3);  // 0 always, then 7 and 65534
    EXPECT_EQ(f.plane_label, std::vector<int32_t>({0, 7, 65534}));
    EXPECT_EQ(f.at(2, 0, 0), 1.0f);
    EXPECT_EQ(f.at(1, 1, 0), 1.0f);
    EXPECT_EQ(f.at(0, 1, 0), 0.0f);
}

TEST(Field2d, OutsideTheImage) {
    const Field f = tn::planar_detail::label_field(sample(), 1.0);
    for (const auto& [i, j] : std::vector<std::pair<int, int>>{{-1, 3}, {12, 3}, {4, -1}, {4, 9}}) {
        EXPECT_EQ(f.at(0, i, j), 1.0f);
        for (int l = 1; l < f.nlab; ++l) EXPECT_EQ(f.at(l, i, j), 0.0f);
    }
    // Label 3 touches the left border: psi against the exterior changes sign
    // between the first column and the one outside.
    double gx, gy;
    EXPECT_GT(f.psi(1, 0, 0.0, 4.0, &gx, &gy), 0);
    EXPECT_LT(f.psi(1, 0, -1.0, 4.0, &gx, &gy), 0);
}

TEST(Field2d, RawIndicatorsGiveLinearPsi) {
    const Field f = tn::planar_detail::label_field(image(2, 1, {4, 9}, 0.5, 2.0), 0);
    double gx = 0, gy = 0;
    for (double t : {0.0, 0.25, 0.5, 0.75}) {
        EXPECT_NEAR(f.psi(1, 2, 0.5 * t, 0.0, &gx, &gy), 1 - 2 * t, 1e-12) << t;
        EXPECT_NEAR(gx, -2 / 0.5, 1e-12);
    }
    EXPECT_NEAR(f.psi(1, 2, 0.5, 0.0, &gx, &gy), -1, 1e-12);
}

TEST(Field2d, SmoothingMatchesScipy) {
    const double sigma = 1.3;
    const Field f = tn::planar_detail::label_field(sample(), sigma);
    // numpy/scipy: the same weights rule, correlation along x then y with
    // the fill value outside.
    const std::string script = R"(
import numpy as np, scipy.ndimage as nd, sys
sigma = float(sys.argv[1])
lab = np.zeros((9, 12), int)
for j in range(9):
    for i in range(12):
        lab[j, i] = 7 if (j >= 6 and i >= 4) else (3 if i < 6 else 5)
lab[2, 2] = 0
r = max(1, int(np.ceil(3 * sigma)))
w = np.exp(-0.5 * np.arange(-r, r + 1) ** 2 / sigma ** 2).astype(np.float32)
w = w / np.float32(w.sum(dtype=np.float32))
for label in (0, 3, 5, 7):
    fill = 1.0 if label == 0 else 0.0
    p = (lab == label).astype(np.float64)
    p = nd.correlate1d(p, w.astype(np.float64), axis=1, mode='constant', cval=fill)
    p = nd.correlate1d(p, w.astype(np.float64), axis=0, mode='constant', cval=fill)
    print(' '.join('%.9g' % v for v in p.ravel()))
)";
    const kor_test::RunResult r = kor_test::run_python(script, {"1.3"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::istringstream in(r.out);
    int compared = 0;
    for (int l = 0; l < 4; ++l)
        for (int j = 0; j < 9; ++j)
            for (int i = 0; i < 12; ++i) {
                double expected = 0;
                ASSERT_TRUE(in >> expected);
                EXPECT_NEAR(f.at(l, i, j), expected, 2e-6) << "plane " << l << " pixel " << i << "," << j;
                ++compared;
            }
    EXPECT_EQ(compared, 4 * 108);
}

// Planes kept in boxes and the cells' plane lists against whole planes:
// every pixel value (and the outside ring), and at points inside and
// outside the image the planes `each` visits (ascending, exact bilinear
// values), the ones it leaves out (0, after three visited zeros) and the
// dominant plane.
TEST(Field2d, BoxesAndCellListsAgreeWithWholePlanes) {
    const int nx = 40, ny = 30;
    std::vector<uint16_t> labels(size_t(nx * ny));
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i)
            labels[size_t(j * nx + i)] = uint16_t((i / 7 + 3 * (j / 6)) % 13 * 100);  // 0 .. 1200, blocks
    labels[size_t(5 * nx + 39)] = 4000;  // one pixel at the border
    labels[size_t(20 * nx + 20)] = 4001;  // one inside
    const tn::Image2D im = image(nx, ny, labels, 0.5, 0.75);
    const double sigma = 0.8;
    const Field f = tn::planar_detail::label_field(im, sigma);
    // Whole planes: each label's indicator smoothed over the whole image.
    const std::vector<float> w = tn::planar_detail::gaussian_weights(sigma);
    std::vector<std::vector<float>> whole(size_t(f.nlab), std::vector<float>(size_t(nx * ny), 0.0f));
    for (int l = 0; l < f.nlab; ++l) {
        for (size_t p = 0; p < labels.size(); ++p) whole[size_t(l)][p] = labels[p] == f.plane_label[size_t(l)] ? 1.0f : 0.0f;
        tn::planar_detail::smooth_plane(whole[size_t(l)].data(), nx, ny, w, {false, l == 0 ? 1.0f : 0.0f});
    }
    const auto at = [&](int l, int i, int j) -> double {
        if (i < 0 || j < 0 || i >= nx || j >= ny) return l == 0 ? 1.0 : 0.0;
        return whole[size_t(l)][size_t(j * nx + i)];
    };
    ASSERT_EQ(f.nlab, 15);
    for (int l = 0; l < f.nlab; ++l)
        for (int j = -1; j <= ny; ++j)
            for (int i = -1; i <= nx; ++i) ASSERT_EQ(f.at(l, i, j), float(at(l, i, j))) << l << " " << i << "," << j;
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> ux(-1.0, nx * 0.5 + 0.5), uy(-1.0, ny * 0.75 + 0.75);
    int compared = 0, soles = 0;
    for (int k = 0; k < 3000; ++k) {
        const double x = ux(rng), y = uy(rng);
        const double u = x / 0.5, v = y / 0.75, fi = std::floor(u), fj = std::floor(v), fx = u - fi, fy = v - fj;
        const int i = int(fi), j = int(fj);
        std::vector<double> full(size_t(f.nlab));
        for (int l = 0; l < f.nlab; ++l)
            full[size_t(l)] = (1 - fx) * (1 - fy) * at(l, i, j) + fx * (1 - fy) * at(l, i + 1, j) + (1 - fx) * fy * at(l, i, j + 1) +
                              fx * fy * at(l, i + 1, j + 1);
        std::vector<int> seen;
        f.each(x, y, [&](int l, double value) {
            EXPECT_EQ(value, full[size_t(l)]) << "plane " << l << " at " << x << "," << y;
            seen.push_back(l);
        });
        ASSERT_TRUE(std::is_sorted(seen.begin(), seen.end()) && std::adjacent_find(seen.begin(), seen.end()) == seen.end());
        for (int l = 0; l < f.nlab; ++l) {
            if (std::find(seen.begin(), seen.end(), l) != seen.end()) continue;
            EXPECT_EQ(full[size_t(l)], 0.0) << "plane " << l << " left out";
            const auto zeros_before = std::count_if(seen.begin(), seen.end(), [&](int m) { return m < l && full[size_t(m)] == 0.0; });
            EXPECT_GE(zeros_before, 3) << "plane " << l << " left out before three zeros";
        }
        const int dominant = int(std::max_element(full.begin(), full.end()) - full.begin());  // first of the largest
        EXPECT_EQ(f.dominant(x, y), dominant);
        // A cell's sole plane is above 0.45 and every other plane is 0.
        if (const int sole = f.sole_plane(x, y); sole >= 0) {
            ++soles;
            EXPECT_GE(full[size_t(sole)], 0.45) << x << "," << y;
            for (int l = 0; l < f.nlab; ++l)
                if (l != sole) EXPECT_EQ(full[size_t(l)], 0.0) << "plane " << l << " beside sole " << sole;
        }
        // The slope bound holds for psi of any two planes between two points.
        const double x2 = ux(rng), y2 = uy(rng);
        const int a = int(k % f.nlab), b = int((k / 7 + 1 + k % f.nlab) % f.nlab);
        double gx = 0, gy = 0;
        const double change = f.psi(a, b, x, y, &gx, &gy) - f.psi(a, b, x2, y2, &gx, &gy);
        EXPECT_LE(std::fabs(change), f.psi_slope * std::hypot(x2 - x, y2 - y)) << a << "|" << b;
        ++compared;
    }
    EXPECT_EQ(compared, 3000);
    EXPECT_GT(soles, 0);  // cells inside a block beyond the smoothing's reach
}

// The distance tests decided from squares give hypot's own answer, near the
// limit and at the ends of the range too.
TEST(Field2d, HypotComparisonsMatchHypot) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    std::vector<std::array<double, 3>> cases = {
        {3, 4, 5},         {0, 0, 0},       {0, 0, 1e-300},  {1e-160, 1e-160, 1e-160}, {1e-200, 0, 1e-200},
        {1e200, 1e200, 1e200}, {1e155, 0, 1e155}, {inf, 0, 1},  {nan, 1, 1},   {1, nan, 1e300}, {-3, -4, 5},
        {1, 1, std::sqrt(2.0)}, {0.1, 0.2, std::hypot(0.1, 0.2)}, {2, 3, -1}, {1, 2, inf}, {1, 2, nan}};
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(-10, 10);
    for (int k = 0; k < 2000; ++k) {  // limits at, and one unit in the last place around, hypot itself
        const double x = u(rng), y = u(rng), t = std::hypot(x, y);
        cases.push_back({x, y, t});
        cases.push_back({x, y, std::nextafter(t, 0.0)});
        cases.push_back({x, y, std::nextafter(t, 100.0)});
    }
    int compared = 0;
    for (const auto& [x, y, t] : cases) {
        EXPECT_EQ(tn::planar_detail::hypot_above(x, y, t), std::hypot(x, y) > t) << x << " " << y << " " << t;
        EXPECT_EQ(tn::planar_detail::hypot_below(x, y, t), std::hypot(x, y) < t) << x << " " << y << " " << t;
        ++compared;
    }
    EXPECT_EQ(compared, 6016);
}

// Images from 512 x 512 pixels on are smoothed, indexed and sized on every
// core: the same values as on one thread.
TEST(Field2d, LargeImageSameOnOneAndEightThreads) {
    const int nx = 600, ny = 520;
    std::vector<uint16_t> labels(size_t(nx * ny));
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i)
            labels[size_t(j * nx + i)] =
                uint16_t(std::hypot(i - 300, j - 260) > 240 ? 0 : 1 + (i / 37 + 3 * (j / 29)) % 11);
    tn::Image2D im = image(nx, ny, labels, 0.5, 0.5);
    const auto run = [&](int threads) {
        tn::pool::set_default_threads(threads);
        const Field f = tn::planar_detail::label_field(im, 0.8);
        const tn::planar_detail::SizeField s = tn::planar_detail::size_field(im, f, tn::Mesh2DOptions{});
        tn::pool::set_default_threads(0);
        return std::make_pair(f, s);
    };
    const auto one = run(1), eight = run(8);
    EXPECT_EQ(one.first.values, eight.first.values);
    EXPECT_EQ(one.first.cell_start, eight.first.cell_start);
    EXPECT_EQ(one.first.cell_planes, eight.first.cell_planes);
    EXPECT_EQ(one.first.cell_sole, eight.first.cell_sole);
    EXPECT_EQ(one.second.h, eight.second.h);
}

TEST(Field2d, ProjectionRefusals) {
    const Field f = tn::planar_detail::label_field(sample(), 1.0);
    // planes: 0, 3 -> 1, 5 -> 2, 7 -> 3
    struct Case {
        const char* name;
        int a, b;
        double x, y, h;
        bool moves;
    };
    const Case cases[] = {
        {"onto 3|5 from nearby", 1, 2, 4.6, 2.0, 2.0, true},
        {"both absent and flat", 1, 2, -20.0, -20.0, 2.0, false},
        {"farther than h", 1, 2, 1.0, 2.0, 1.0, false},
        {"near the 3|5|7 junction", 1, 2, 5.5, 5.6, 2.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double x = c.x, y = c.y;
        EXPECT_EQ(f.project(c.a, c.b, x, y, c.h), c.moves);
        if (!c.moves) {
            EXPECT_EQ(x, c.x);
            EXPECT_EQ(y, c.y);
            continue;
        }
        double gx, gy;
        EXPECT_LT(std::fabs(f.psi(c.a, c.b, x, y, &gx, &gy)), 1e-4);
        EXPECT_LE(std::hypot(x - c.x, y - c.y), c.h);
        EXPECT_NEAR(x, 5.5, 0.2);  // the 3|5 boundary lies midway between columns 5 and 6
    }
}

TEST(Field2d, TwoPlanesNeverCompete) {
    std::vector<uint16_t> labels(64);
    for (size_t p = 0; p < 64; ++p) labels[p] = p % 8 < 4 ? 0 : 2;
    const Field f = tn::planar_detail::label_field(image(8, 8, labels), 0.8);
    ASSERT_EQ(f.nlab, 2);
    double x = 3.2, y = 4.0;
    EXPECT_TRUE(f.project(1, 0, x, y, 2.0));
    EXPECT_NEAR(x, 3.5, 1e-3);
    EXPECT_NEAR(y, 4.0, 1e-3);
}

}  // namespace

namespace {

tn::Image2D gray_image(int nx, int ny, const std::vector<float>& gray, const std::vector<float>& thresholds) {
    tn::Image2D im;
    im.nx = nx;
    im.ny = ny;
    im.gray = gray;
    im.thresholds = thresholds;
    return im;
}

TEST(GrayField, LabelsFromSortedThresholds) {
    tn::Image2D im = gray_image(4, 1, {150, 250, 50, 100}, {200, 100});
    const Field f = tn::planar_detail::gray_field(im, 0);
    EXPECT_EQ(im.thresholds, std::vector<float>({100, 200}));
    EXPECT_EQ(im.labels, std::vector<uint16_t>({1, 2, 0, 1}));  // 100 reaches the threshold 100
    EXPECT_EQ(f.nlab, 3);
    EXPECT_EQ(f.plane_label, std::vector<int32_t>({0, 1, 2}));
}

// A two-level image (0 and 100, threshold 50): every straddling jump is
// 100, so the ramp is 400 wide and the planes are 0.5 -+ 50 / 400.
TEST(GrayField, TwoLevelRampWidth) {
    std::vector<float> gray(16);
    for (size_t p = 0; p < 16; ++p) gray[p] = p % 4 < 2 ? 0.0f : 100.0f;
    tn::Image2D im = gray_image(4, 4, gray, {50});
    const Field f = tn::planar_detail::gray_field(im, 0);
    EXPECT_FLOAT_EQ(f.at(0, 0, 0), 0.5f + 50.0f / 400);
    EXPECT_FLOAT_EQ(f.at(1, 0, 0), 0.5f - 50.0f / 400);
    EXPECT_FLOAT_EQ(f.at(0, 3, 2), 0.5f - 50.0f / 400);
    EXPECT_FLOAT_EQ(f.at(1, 3, 2), 0.5f + 50.0f / 400);
}

// Threshold 500 splits no neighbour pair: its width stays 1, so the planes
// saturate.
TEST(GrayField, UnstraddledThresholdKeepsWidthOne) {
    tn::Image2D im = gray_image(2, 1, {0, 100}, {50, 500});
    const Field f = tn::planar_detail::gray_field(im, 0);
    EXPECT_FLOAT_EQ(f.at(2, 1, 0), 0.0f);  // (100 - 500) / 1 + 0.5 clamps to 0
    EXPECT_FLOAT_EQ(f.at(1, 1, 0), 0.5f + 50.0f / 400);
}

TEST(GrayField, SmoothingRepeatsTheBorder) {
    // A constant image stays constant only when the border value repeats:
    // padding with anything else would pull the border pixels below 79.99.
    tn::Image2D im = gray_image(5, 3, std::vector<float>(15, 80.0f), {79.99f});
    tn::planar_detail::gray_field(im, 1.5);
    EXPECT_EQ(im.labels, std::vector<uint16_t>(15, 1));
}

TEST(GrayField, NeedsOneGrayValuePerPixel) {
    tn::Image2D im = gray_image(2, 2, {1, 2, 3}, {2});
    try {
        tn::planar_detail::gray_field(im, 0);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "korvane 2-D: thresholds need a gray-scale image");
    }
}

}  // namespace
