// The grid builder on synthetic volumes: size bounds from the settings,
// brick lists at the 16-label limit, curvature of spheres and slabs, the
// thickness of one-voxel sheets and their thin-layer fields, gray-scale and
// soft fields, the label-preserving margin, the timing lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "grid_fixture.h"
#include "kernels/grid_host.h"
#include "kernels/particle_host.h"
#include "particles/detail/grid_stages.h"
#include "particles/kor_grid.h"
#include "support/diagnostics_scope.h"
#include "support/kor_regex.h"

namespace {

namespace gd = tn::grid_detail;
using grid_test::make_volume;

// The stored fields of a grid as the shared bodies take them.
#define GRID_PHI(g) (g).dims, (g).vol->labels.data(), (g).bl_cnt.data(), (g).bl_lab.data(), (g).bl_slot.data(), (g).phi.data()

float phi(const tn::Grid& g, int l, int i, int j, int k)
{
    return tn::grid_host::kor_phi_vox(GRID_PHI(g), l, i, j, k);
}

float kappa(const tn::Grid& g, int a, int b, int i, int j, int k)
{
    return tn::grid_host::kor_kappa_max(GRID_PHI(g), a, b, i, j, k, 1);
}

float thickness(const tn::Grid& g, float sigma, int i, int j, int k)
{
    return tn::grid_host::kor_thick_voxel(GRID_PHI(g), sigma, 2, i, j, k);
}

tn::LabelVolume ball(int n, float radius)
{
    const float c = (n - 1) / 2.0f;
    return make_volume(n, n, n, 1.0, [=](int i, int j, int k) {
        const float x = i - c, y = j - c, z = k - c;
        return x * x + y * y + z * z <= radius * radius ? 1 : 2;
    });
}

TEST(GridBuild, SizeBoundsFromTheSettings)
{
    const tn::LabelVolume vol = ball(20, 5);
    struct Case {
        const char* name;
        std::function<void(tn::GridParams&)> set;
        float hbase, hmin, hmax, hcurv;
    };
    const Case cases[] = {
        {"defaults", [](tn::GridParams&) {}, 3, 1, 3, 1},
        {"lsize 2:0.5", [](tn::GridParams& p) { p.lsize = {0, 0, 0.5f}; }, 3, 0.5f, 3, 0.5f},
        {"lsize 1:5", [](tn::GridParams& p) { p.lsize = {0, 5}; }, 3, 1, 5, 1},
        {"isize 0.5", [](tn::GridParams& p) { p.isize.parse("0.5"); }, 3, 0.5f, 3, 1},
        {"isize 1:2:0.25", [](tn::GridParams& p) { p.isize.parse("1:2:0.25"); }, 3, 0.25f, 3, 1},
        {"size 6 hmin 1.5", [](tn::GridParams& p) { p.size = 6, p.hmin = 1.5f; }, 6, 1.5f, 6, 1.5f},
        {"hmin = hmax", [](tn::GridParams& p) { p.hmin = 2, p.hmax = 2; }, 3, 2, 2, 2},
        {"thick 1", [](tn::GridParams& p) { p.thick = 1; }, 3, 0.5f, 3, 1},
    };
    for (const Case& c : cases) {
        tn::GridParams p;
        c.set(p);
        tn::Grid g;
        tn::build_grid_cpu(vol, p, g);
        EXPECT_FLOAT_EQ(g.hbase, c.hbase) << c.name;
        EXPECT_FLOAT_EQ(g.hmin, c.hmin) << c.name;
        EXPECT_FLOAT_EQ(g.hmax, c.hmax) << c.name;
        EXPECT_FLOAT_EQ(g.hcurv, c.hcurv) << c.name;
        for (size_t v = 0; v < g.hvox.size(); ++v) {
            ASSERT_GE(g.hvox[v], g.hmin) << c.name;
            ASSERT_LE(g.hvox[v], g.hmax) << c.name;
            if (g.hmin == g.hmax) {
                ASSERT_EQ(g.grade[v], 0) << c.name;
            }
        }
    }
}

TEST(GridBuild, UserSizingField)
{
    const tn::LabelVolume vol = ball(12, 3);
    tn::GridParams p;
    p.sizing.assign(vol.labels.size() - 1, 0.0f);
    tn::Grid g;
    try {
        tn::build_grid_cpu(vol, p, g);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "sizing field: 1727 values for a 12 x 12 x 12 volume");
    }
    p.sizing.assign(vol.labels.size(), 0.0f);
    p.sizing[0] = 7;    // raises hmax
    p.sizing[100] = 0.2f;  // lowers hmin
    tn::Grid g2;
    tn::build_grid_cpu(vol, p, g2);
    EXPECT_FLOAT_EQ(g2.hmin, 0.2f);
    EXPECT_FLOAT_EQ(g2.hmax, 7);
    EXPECT_FLOAT_EQ(g2.hvox[100], 0.2f);
    EXPECT_EQ(g2.grade[100], 0);
}

TEST(GridBuild, BrickFullAndOverCapacity)
{
    // One brick; outside the grid is label 0, so labels 1..n inside make n + 1.
    constexpr int full = tn::kBrickLabels - 1;
    for (const int n : {full, full + 1}) {
        const tn::LabelVolume vol = make_volume(8, 8, 8, 1.0, [n](int i, int j, int k) {
            const int v = i + 8 * (j + 8 * k);
            return v < n ? v + 1 : 1;
        });
        tn::Grid g;
        tn::build_grid_cpu(vol, tn::GridParams{}, g);
        ASSERT_EQ(g.bl_cnt.size(), 1u);
        EXPECT_EQ(g.bl_cnt[0], n == full ? tn::kBrickLabels : tn::kBrickOverflow);
        EXPECT_EQ(g.n_overflow, n == full ? 0 : 1);
        EXPECT_EQ(g.slot_brick.size(), size_t(tn::kBrickLabels));
        // The first labels met in scan order: 0 (outside, first), then 1, 2, ...
        for (int s = 0; s < tn::kBrickLabels; ++s) EXPECT_EQ(g.bl_lab[size_t(s)], s);
        EXPECT_EQ(tn::grid_overflow_warning(g).empty(), n == full);
    }
}

TEST(GridBuild, BrickLabelsByRowsEqualTheSharedBody)
{
    // Random labels in runs (the scan skips runs), sides not multiples of 8
    // and narrower than the reach, every reach, and one volume of more labels
    // than a brick holds (which labels are kept depends on the scan order).
    // Labels from 1 on, so that only the outside reads 0; the last volume
    // has bricks that reach past the grid along x alone.
    std::mt19937 rng(11);
    struct Case {
        int nx, ny, nz, labels, run;
    };
    const Case cases[] = {{19, 13, 10, 5, 3}, {5, 9, 4, 3, 1}, {17, 16, 9, 400, 2}, {24, 8, 8, 300, 6}, {20, 30, 30, 4, 5}};
    size_t compared = 0, overflowed = 0;
    for (const Case& c : cases) {
        int current = 0;
        const tn::LabelVolume vol = make_volume(c.nx, c.ny, c.nz, 1.0, [&](int, int, int) {
            if ((int)(rng() % (unsigned)c.run) == 0) current = 1 + (int)(rng() % (unsigned)c.labels);
            return current;
        });
        const tn::KorDims d{c.nx, c.ny, c.nz, (c.nx + 7) / 8, (c.ny + 7) / 8, (c.nz + 7) / 8, 1, 1, 1};
        for (int R = 1; R <= 6; ++R)
            for (int bz = 0; bz < d.nbz; ++bz)
                for (int by = 0; by < d.nby; ++by)
                    for (int bx = 0; bx < d.nbx; ++bx) {
                        std::vector<uint16_t> want(tn::kBrickLabels, tn::kNoLabel), got = want;
                        const int n = tn::grid_host::kor_brick_labels(vol.labels.data(), c.nx, c.ny, c.nz, bx, by, bz,
                                                                      R, want.data());
                        EXPECT_EQ(gd::brick_labels(vol.labels.data(), d, bx, by, bz, R, got.data()), n);
                        EXPECT_EQ(got, want) << bx << " " << by << " " << bz << " R " << R;
                        ++compared;
                        overflowed += n == tn::kBrickOverflow;
                    }
    }
    EXPECT_EQ(compared, 6u * (12 + 2 + 12 + 3 + 48));
    EXPECT_GT(overflowed, 0u);
}

TEST(GridBuild, UniformBricksAndGridSidesNotMultipleOf8)
{
    // One label everywhere: inner bricks are uniform, border bricks see the exterior.
    const tn::LabelVolume vol = make_volume(37, 30, 21, 1.0, [](int, int, int) { return 1; });
    tn::Grid g;
    tn::build_grid_cpu(vol, tn::GridParams{}, g);
    EXPECT_EQ(g.dims.nbx, 5);
    EXPECT_EQ(g.dims.nby, 4);
    EXPECT_EQ(g.dims.nbz, 3);
    for (int b = 0; b < (int)g.bl_cnt.size(); ++b) {
        const int bx = b % 5, by = b / 5 % 4, bz = b / 20;
        const bool inner = 8 * bx - 6 >= 0 && 8 * bx + 14 < 37 && 8 * by - 6 >= 0 && 8 * by + 14 < 30 &&
                           8 * bz - 6 >= 0 && 8 * bz + 14 < 21;
        EXPECT_EQ(g.bl_cnt[b], inner ? 1 : 2) << b;
        EXPECT_EQ(g.bl_slot[b] < 0, inner) << b;
    }
    // Deep inside: indicator 1 up to rounding; past the grid's end: exterior.
    EXPECT_NEAR(phi(g, 1, 18, 15, 10), 1.0f, 1e-6f);
    const int s = g.bl_slot[4 + 5 * (3 + 4 * 2)];  // the last brick, past the grid on every axis
    ASSERT_GE(s, 0);
    EXPECT_NEAR(g.phi[(size_t)s * 512 + 7 + 8 * (7 + 8 * 7)], 1.0f, 1e-6f);        // label 0 slot
    EXPECT_NEAR(g.phi[(size_t)(s + 1) * 512 + 7 + 8 * (7 + 8 * 7)], 0.0f, 1e-6f);  // label 1 slot
}

TEST(GridBuild, SphereCurvatureBoundsTheSize)
{
    const float radius = 12;
    const tn::LabelVolume vol = ball(40, radius);
    tn::GridParams p;
    p.size = 10;  // hbase 10, hcurv 10/3: the curvature bound radius / K = 4 shows
    p.grad = 10;  // no limiting in the way
    tn::Grid g;
    tn::build_grid_cpu(vol, p, g);
    const float c = 19.5f;
    int checked = 0;
    double sum = 0;
    for (int k = 0; k < 40; ++k)
        for (int j = 0; j < 40; ++j)
            for (int i = 0; i < 40; ++i) {
                const float r = std::sqrt((i - c) * (i - c) + (j - c) * (j - c) + (k - c) * (k - c));
                if (std::fabs(r - radius) > 0.6f) continue;
                const size_t v = i + 40 * (j + 40 * (size_t)k);
                // Flat facets of the digital sphere (its poles) curve less.
                EXPECT_LE(g.hvox[v], std::max(radius / 3, g.hcurv) * 1.3f) << i << " " << j << " " << k;
                EXPECT_GE(g.hvox[v], g.hcurv);
                sum += g.hvox[v];
                ++checked;
            }
    ASSERT_GT(checked, 500);
    EXPECT_LE(sum / checked, std::max(radius / 3, g.hcurv) * 1.05f);
    EXPECT_LT(std::max(radius / 3, g.hcurv), g.hbase);
    sum = 0;
    // The curvature itself, from the wide fields, is near 1 / radius.
    tn::GridParams q;
    q.sigma_thin = 0;
    tn::Grid wide;
    q.sigma = 2;  // the interface fields equal the wide fields
    tn::build_grid_cpu(vol, q, wide);
    checked = 0;
    for (int k = 0; k < 40; ++k)
        for (int j = 0; j < 40; ++j)
            for (int i = 0; i < 40; ++i) {
                const float r = std::sqrt((i - c) * (i - c) + (j - c) * (j - c) + (k - c) * (k - c));
                if (std::fabs(r - radius) > 0.5f) continue;
                const float kap = kappa(wide, 1, 2, i, j, k);
                EXPECT_NEAR(kap, 1 / radius, 0.3f / radius) << i << " " << j << " " << k;
                sum += kap;
                ++checked;
            }
    EXPECT_NEAR(sum / checked, 1 / radius, 0.1f / radius);
}

TEST(GridBuild, FlatSlabHasNoCurvature)
{
    const tn::LabelVolume vol = make_volume(40, 40, 32, 1.0, [](int, int, int k) { return k < 16 ? 1 : 2; });
    tn::GridParams p;
    p.sigma = 2;
    p.sigma_thin = 0;
    tn::Grid g;
    tn::build_grid_cpu(vol, p, g);
    for (int k = 13; k <= 18; ++k)
        for (int i = 10; i < 30; i += 3) EXPECT_NEAR(kappa(g, 1, 2, i, 20, k), 0, 1e-4f);
    // Inside, away from the grid's border, the size stays hbase.
    EXPECT_FLOAT_EQ(g.hvox[20 + 40 * (20 + 40 * (size_t)15)], 3.0f);
    EXPECT_FLOAT_EQ(g.hvox[20 + 40 * (20 + 40 * (size_t)16)], 3.0f);
}

TEST(GridBuild, OneVoxelSheet)
{
    // A one-voxel sheet of label 2 at z = 16 in label 1.
    const tn::LabelVolume vol = make_volume(32, 32, 33, 1.0, [](int, int, int k) { return k == 16 ? 2 : 1; });
    tn::GridParams p;
    p.thick = 1;
    tn::Grid g;
    tn::build_grid_cpu(vol, p, g);
    // Wide-field thickness of the sheet (sigma_size 2): about one voxel.
    tn::GridParams wp;
    wp.sigma = 2;
    wp.sigma_thin = 0;
    tn::Grid wide;
    tn::build_grid_cpu(vol, wp, wide);
    const float t = thickness(wide, 2.0f, 16, 16, 16);
    EXPECT_NEAR(t, 1.0f, 0.1f);
    // --thick 1 bounds the sheet's size by its thickness; the floor lowers hmin.
    EXPECT_FLOAT_EQ(g.hmin, 0.5f);
    EXPECT_LE(g.hvox[16 + 32 * (16 + 32 * (size_t)16)], 1.1f);
    // The thin-layer field keeps the sheet's own label strongest on it ...
    EXPECT_GT(phi(g, 2, 16, 16, 16), phi(g, 1, 16, 16, 16));
    // ... which the ordinary smoothing alone loses.
    tn::GridParams off;
    off.sigma_thin = 0;
    tn::Grid g0;
    tn::build_grid_cpu(vol, off, g0);
    EXPECT_LT(phi(g0, 2, 16, 16, 16), phi(g0, 1, 16, 16, 16));
    EXPECT_FLOAT_EQ(g0.hmin, 1.0f);  // no --thick: no floor
}

TEST(GridBuild, SlabThicknessWithinHalfAVoxel)
{
    // Slabs of label 2, 1 to 6 voxels thick, in label 1; the wide fields
    // (sigma 2, the interface width set equal) read back each thickness on
    // the slab's middle layers, beyond the smoothing's reach of the grid's
    // border (the exterior).
    int compared = 0;
    for (int t = 1; t <= 6; ++t) {
        const int z0 = 16, z1 = z0 + t;  // the slab is z0 .. z1 - 1
        const tn::LabelVolume vol =
            make_volume(32, 32, 40, 1.0, [=](int, int, int k) { return k >= z0 && k < z1 ? 2 : 1; });
        tn::GridParams p;
        p.sigma = 2;
        p.sigma_thin = 0;
        tn::Grid wide;
        tn::build_grid_cpu(vol, p, wide);
        for (int k : {z0 + (t - 1) / 2, z0 + t / 2})
            for (int j = 10; j < 22; j += 3)
                for (int i = 10; i < 22; i += 3) {
                    EXPECT_NEAR(thickness(wide, 2.0f, i, j, k), (float)t, 0.5f) << "slab " << t << " at " << k;
                    ++compared;
                }
    }
    EXPECT_EQ(compared, 6 * 2 * 16);
}

TEST(GridBuild, SizeVoxelBodyCompetitorsAndUniformBricks)
{
    // One 8^3 brick of label 1 listing labels 1, 2, 3 with constant fields
    // (no gradient: no curvature bound): 1 at 0.5, the competitors 2 and 3
    // equal at 0.3, both inside the 0.45 band.
    const tn::KorDims d{8, 8, 8, 1, 1, 1, 1.0f, 1.0f, 1.0f};
    const std::vector<uint16_t> L(512, 1);
    std::vector<uint16_t> lab(tn::kBrickLabels, tn::kNoLabel);
    lab[0] = 1, lab[1] = 2, lab[2] = 3;
    std::vector<float> field(3 * 512, 0.3f);
    std::fill(field.begin(), field.begin() + 512, 0.5f);
    const std::vector<float> hlab = {0, 0, 0.7f, 0.4f};  // label sizes of 2 and 3
    struct Case {
        const char* name;
        int count, slot;               // listed labels and first slot of the brick
        std::vector<float> ilab, ipair;
        float iglob, want;
    };
    const Case cases[] = {
        // equal competitors: the first listed (2) is the strongest and gives
        // its label size 0.7, not label 3's 0.4
        {"equal competitors", 3, 0, {}, {}, 0, 0.7f},
        // every competitor inside the band bounds h by its interface size
        {"pair size of the weaker competitor", 3, 0, {}, {1, 3, 0.5f}, 0, 0.5f},
        {"label interface sizes", 3, 0, {0, 0.9f, 0, 0.6f}, {}, 0, 0.6f},
        {"global interface size, clamped to hmin", 3, 0, {}, {}, 0.1f, 0.25f},
        // a uniform brick: its label's size (or hbase), no interface bound
        {"uniform brick", 1, tn::kNoSlot, {}, {}, 0.1f, 2.0f},
    };
    for (const Case& c : cases) {
        const int32_t cnt = c.count, slot = c.slot;
        const float h = tn::grid_host::kor_size_voxel(
            d, L.data(), &cnt, lab.data(), &slot, field.data(), hlab.data(), (int)hlab.size(), 2.0f, 0.25f, 3.0f, 3.0f,
            0.25f, c.iglob, c.ilab.data(), (int)c.ilab.size(), c.ipair.data(), (int)c.ipair.size() / 3, 4, 4, 4,
            nullptr);
        EXPECT_FLOAT_EQ(h, c.want) << c.name;
    }
    // The exterior starts at hmax.
    const std::vector<uint16_t> L0(512, 0);
    const int32_t cnt = 3, slot = 0;
    EXPECT_FLOAT_EQ(tn::grid_host::kor_size_voxel(d, L0.data(), &cnt, lab.data(), &slot, field.data(), hlab.data(), 4,
                                                  2.0f, 0.25f, 3.0f, 3.0f, 0.25f, 0.1f, nullptr, 0, nullptr, 0, 4, 4,
                                                  4, nullptr),
                    3.0f);
}

TEST(GridBuild, ThicknessStageEqualsThePerVoxelBody)
{
    // A sheet, a ball and the grid's border (exterior label 0 around label 1).
    const tn::LabelVolume vol = make_volume(21, 19, 18, 1.0, [](int i, int j, int k) {
        if (k == 9) return 3;
        return (i - 10) * (i - 10) + (j - 9) * (j - 9) + (k - 4) * (k - 4) < 12 ? 2 : (i == 0 ? 0 : 1);
    });
    tn::GridParams p;
    p.sigma = 2;  // the interface fields are then the wide fields
    p.sigma_thin = 0;
    tn::Grid wide;
    tn::build_grid_cpu(vol, p, wide);
    p.sigma_thin = 0.35f;  // the blend asks for the thickness
    gd::GridBuild b(vol, p, wide);
    gd::thickness_field(b);
    ASSERT_EQ(b.thickness.size(), vol.labels.size());
    size_t v = 0, thin = 0;
    for (int k = 0; k < 18; ++k)
        for (int j = 0; j < 19; ++j)
            for (int i = 0; i < 21; ++i, ++v) {
                ASSERT_EQ(b.thickness[v], thickness(wide, 2.0f, i, j, k)) << i << " " << j << " " << k;
                thin += b.thickness[v] < 1e29f;
            }
    EXPECT_GT(thin, 100u);
}

TEST(GridBuild, PreserveMarginKeepsEveryVoxelsLabel)
{
    const tn::LabelVolume vol = make_volume(24, 24, 24, 1.0, [](int i, int j, int k) {
        if (k == 12) return 3;                 // a sheet the smoothing would erase
        return (i + j / 2) % 9 < 4 ? 1 : 2;    // staircase interfaces
    });
    tn::GridParams p;
    p.preserve = 0.05f;
    p.sigma_thin = 0;
    tn::Grid g;
    tn::build_grid_cpu(vol, p, g);
    for (int k = 0; k < 24; ++k)
        for (int j = 0; j < 24; ++j)
            for (int i = 0; i < 24; ++i) {
                const int a = vol.labels[i + 24 * (j + 24 * (size_t)k)];
                for (int l = 0; l <= 3; ++l)
                    if (l != a) {
                        ASSERT_GE(phi(g, a, i, j, k), phi(g, l, i, j, k) + 0.05f - 1e-6f);
                    }
            }
}

TEST(GridBuild, GrayScaleWidthsAndMemberships)
{
    // Intensity rises 10 per voxel along x; threshold 35 is crossed, 1000 never.
    tn::LabelVolume vol = make_volume(10, 9, 9, 1.0, [](int i, int, int) { return i >= 4 ? 1 : 0; });
    vol.gray.resize(vol.labels.size());
    for (size_t v = 0; v < vol.gray.size(); ++v) vol.gray[v] = 10.0f * (float)(v % 10);
    vol.thresholds = {35.0f, 1000.0f};
    tn::GridParams p;
    p.sigma = 0;  // not used by gray-scale fields
    tn::Grid g;
    tn::build_grid_cpu(vol, p, g);
    ASSERT_EQ(g.W.size(), 2u);
    EXPECT_FLOAT_EQ(g.W[0], 40.0f);
    EXPECT_FLOAT_EQ(g.W[1], 1.0f);
    EXPECT_EQ(g.gm, 2);
    EXPECT_EQ(g.gI, vol.gray.data());
    EXPECT_EQ(g.gTW, (std::vector<float>{35, 1000, 40, 1}));
    for (int i = 0; i < 10; ++i) {
        const float I = 10.0f * i;
        EXPECT_FLOAT_EQ(phi(g, 0, i, 4, 4), std::clamp(0.5f + (35 - I) / 40, 0.0f, 1.0f)) << i;
        EXPECT_FLOAT_EQ(phi(g, 1, i, 4, 4), std::clamp(0.5f + (I - 35) / 40, 0.0f, 1.0f)) << i;
    }
}

TEST(GridBuild, SoftFieldsWithSigmaZeroAreTheInterfaceFields)
{
    tn::LabelVolume vol = make_volume(9, 9, 9, 1.0, [](int i, int, int) { return i < 5 ? 1 : 2; });
    const size_t n = vol.labels.size();
    vol.soft_count = 3;
    vol.soft.assign(3 * n, 0.0f);
    for (size_t v = 0; v < n; ++v) {
        const float t = (float)(v % 9) / 8.0f;
        vol.soft[n + v] = 1 - t;
        vol.soft[2 * n + v] = t;
    }
    tn::GridParams p;
    p.sigma = 0;
    tn::Grid g;
    tn::build_grid_cpu(vol, p, g);
    EXPECT_TRUE(g.soft);
    EXPECT_EQ(g.gm, 0);
    for (int i = 0; i < 9; ++i) {
        EXPECT_FLOAT_EQ(phi(g, 1, i, 3, 6), 1 - i / 8.0f);
        EXPECT_FLOAT_EQ(phi(g, 2, i, 3, 6), i / 8.0f);
        EXPECT_FLOAT_EQ(phi(g, 0, i, 3, 6), 0.0f);
    }
}

// The soft fields handed over to the build (and freed by it after their
// last reader) give the grid that reading them in the volume gives, with
// the fields copied (sigma 0) and smoothed with the thin-layer blend.
TEST(GridBuild, SoftFieldsHandedOverGiveTheSameGrid)
{
    tn::LabelVolume vol = ball(24, 7);
    const size_t n = vol.labels.size();
    vol.soft_count = 3;  // channel 0 empty, 1 the ball, 2 around it
    vol.soft.assign(3 * n, 0.0f);
    for (int k = 0; k < 24; ++k)
        for (int j = 0; j < 24; ++j)
            for (int i = 0; i < 24; ++i) {
                const size_t v = (size_t)i + 24 * ((size_t)j + 24 * (size_t)k);
                const float r = std::sqrt((float)((i - 12) * (i - 12) + (j - 11) * (j - 11) + (k - 12) * (k - 12)));
                const float in = std::clamp(0.5f + (7.0f - r) / 3.0f, 0.0f, 1.0f);
                vol.soft[n + v] = in;
                vol.soft[2 * n + v] = 1.0f - in;
            }
    for (const float sigma : {0.0f, 1.0f}) {
        tn::GridParams p;
        p.sigma = sigma;
        tn::Grid in_place, handed;
        tn::build_grid_cpu(vol, p, in_place);
        tn::LabelVolume rest = vol;
        std::vector<float> soft = std::move(rest.soft);
        rest.soft.clear();
        tn::build_grid_cpu(rest, std::move(soft), p, handed);
        EXPECT_TRUE(handed.soft) << sigma;
        EXPECT_EQ(handed.phi, in_place.phi) << sigma;
        EXPECT_EQ(handed.hvox, in_place.hvox) << sigma;
        EXPECT_EQ(handed.grade, in_place.grade) << sigma;
        EXPECT_EQ(handed.sweeps, in_place.sweeps) << sigma;
    }
}

// The soft fields held by brick give back every voxel's value bit for bit,
// and only bricks whose grid voxels differ in some bit keep 512 values: a
// zero channel with one -0.0 the brick holding it; a ramp along x every
// brick (the last ones cut short by the grid's sides); a channel of ones
// none; a brick of NaN held as one value (its bits agree). Rows read at
// once give the same.
TEST(GridBuild, SoftFieldsByBrickKeepEveryValue)
{
    const int nx = 19, ny = 10, nz = 17;  // 3 x 2 x 3 bricks, the last of each axis partial
    const size_t n = (size_t)nx * ny * nz;
    std::vector<float> f(4 * n, 0.0f);
    for (int k = 0; k < nz; ++k)
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i) {
                const size_t v = (size_t)i + (size_t)nx * ((size_t)j + (size_t)ny * (size_t)k);
                f[n + v] = 0.1f * (float)i;
                f[2 * n + v] = 1.0f;
                f[3 * n + v] = (i < 8 && j < 8 && k >= 8 && k < 16) ? std::nanf("") : 0.5f;
            }
    f[9 + (size_t)nx * (3 + (size_t)ny * 12)] = -0.0f;  // brick (1, 0, 1)
    const gd::BrickFields b = gd::pack_by_brick(f.data(), 4, nx, ny, nz);
    EXPECT_EQ(b.values.size(), (18u + 1u) * tn::kSlotSize);
    for (int c = 0; c < 4; ++c)
        for (int k = 0; k < nz; ++k)
            for (int j = 0; j < ny; ++j)
                for (int i = 0; i < nx; ++i) {
                    const float want = f[(size_t)c * n + (size_t)i + (size_t)nx * ((size_t)j + (size_t)ny * (size_t)k)];
                    const float got = b.at(c, i, j, k);
                    ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << c << ": " << i << " " << j << " " << k;
                }
    // Runs of a row read at once: the whole row, and one from inside a brick
    // across two brick borders.
    for (const auto& [i0, len] : {std::pair<int, int>{0, nx}, {5, 13}}) {
        std::vector<float> got((size_t)len);
        for (int c = 0; c < 4; ++c)
            for (int k = 0; k < nz; ++k)
                for (int j = 0; j < ny; ++j) {
                    b.row(c, i0, j, k, len, got.data());
                    const float* want = &f[(size_t)c * n + (size_t)i0 + (size_t)nx * ((size_t)j + (size_t)ny * (size_t)k)];
                    ASSERT_EQ(std::memcmp(got.data(), want, got.size() * sizeof(float)), 0) << c << ": " << j << " " << k;
                }
    }
}

// Grades released after a seeding come back as the build made them, on a
// grid whose sizes vary (a ball's curvature, the limiting around it).
TEST(GridBuild, GradesReleasedAndRestoredAsBuilt)
{
    const tn::LabelVolume vol = make_volume(30, 28, 26, 1.0, [](int i, int j, int k) {
        return (i - 14) * (i - 14) + (j - 13) * (j - 13) + (k - 12) * (k - 12) < 40 ? 1 : 0;
    });
    tn::Grid g;
    tn::build_grid_cpu(vol, tn::GridParams{}, g);
    const std::vector<uint8_t> built = g.grade;
    ASSERT_EQ(built.size(), vol.labels.size());
    ASSERT_NE(*std::min_element(built.begin(), built.end()), *std::max_element(built.begin(), built.end()));
    tn::release_grades(g);
    EXPECT_EQ(g.grade.capacity(), 0u);
    tn::restore_grades(g);
    EXPECT_EQ(g.grade, built);
    tn::restore_grades(g);  // held: left as they are
    EXPECT_EQ(g.grade, built);
}

// Sizes packed by brick read as the flat sizes at every voxel and at points
// outside the grid (clamped), and unpack bit for bit: on a ball's varied
// sizes (sides not multiples of 8, so bricks cut short), with a brick whose
// one differing voxel differs only in its bits (-0.0 among 0.0) and a NaN.
TEST(GridBuild, SizesPackedByBrickReadAndUnpackAsBuilt)
{
    const tn::LabelVolume vol = make_volume(30, 28, 26, 1.0, [](int i, int j, int k) {
        return (i - 14) * (i - 14) + (j - 13) * (j - 13) + (k - 12) * (k - 12) < 40 ? 1 : 0;
    });
    tn::Grid g;
    tn::build_grid_cpu(vol, tn::GridParams{}, g);
    const tn::KorDims& d = g.dims;
    auto at = [&](int i, int j, int k) -> float& {
        return g.hvox[size_t(i) + size_t(d.nx) * (size_t(j) + size_t(d.ny) * size_t(k))];
    };
    for (int k = 24; k < 26; ++k)  // the last brick of the x, y = 0 column: 0.0, one -0.0
        for (int j = 0; j < 8; ++j)
            for (int i = 0; i < 8; ++i) at(i, j, k) = 0.0f;
    at(3, 4, 25) = -0.0f;
    at(29, 27, 25) = std::nanf("");
    const std::vector<float> built = g.hvox;
    const size_t bricks = size_t(d.nbx) * d.nby * d.nbz;

    tn::pack_sizes(g);
    EXPECT_TRUE(g.hvox.empty());
    ASSERT_EQ(g.hbrick.size(), bricks);
    EXPECT_GT(g.hpack.size(), bricks);  // some bricks hold 512 values ...
    EXPECT_LT(g.hpack.size(), bricks * tn::kSlotSize);  // ... and some one
    auto same_bits = [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    for (int k = -2; k < d.nz + 2; ++k)
        for (int j = -2; j < d.ny + 2; ++j)
            for (int i = -2; i < d.nx + 2; ++i) {
                const float x = (float(i) + 0.3f) * d.vx, y = (float(j) - 0.4f) * d.vy, z = float(k) * d.vz;
                const float want = tn::particle_host::kor_h_at(d, built.data(), x, y, z);
                ASSERT_TRUE(same_bits(tn::grid_size_at(g, x, y, z), want)) << i << " " << j << " " << k;
            }
    tn::pack_sizes(g);  // packed: left as they are
    ASSERT_EQ(g.hbrick.size(), bricks);

    tn::unpack_sizes(g);
    EXPECT_TRUE(g.hbrick.empty());
    EXPECT_TRUE(g.hpack.empty());
    ASSERT_EQ(g.hvox.size(), built.size());
    EXPECT_EQ(std::memcmp(g.hvox.data(), built.data(), built.size() * sizeof(float)), 0);
    tn::unpack_sizes(g);  // held: left as they are
    EXPECT_EQ(std::memcmp(g.hvox.data(), built.data(), built.size() * sizeof(float)), 0);
}

TEST(GridBuild, ShapeInputCarriesItsProgramAndFeaturesInGridMillimetres)
{
    tn::LabelVolume vol = make_volume(10, 10, 10, 1.0, [](int i, int, int) { return i < 5 ? 1 : 2; });
    // Program header: label count, field width, origin (world mm = grid mm + origin).
    vol.sdf_program = {3, 1.5f, 10, 20, 30, 0, 0};
    vol.features = {1, 11, 22, 33,                     // point
                    2, 10, 20, 30, 12, 21, 35,         // segment
                    3, 15, 25, 35, 0, 0, 1, 4,         // circle: centre moves, normal and radius stay
                    4, 2, 10, 20, 30, 11, 21, 31};     // polyline of two points
    tn::Grid g;
    tn::build_grid_cpu(vol, tn::GridParams{}, g);
    EXPECT_EQ(g.gm, -1);
    EXPECT_EQ(g.gTW, vol.sdf_program);
    EXPECT_EQ(g.features, (std::vector<float>{1, 1, 2, 3,
                                              2, 0, 0, 0, 2, 1, 5,
                                              3, 5, 5, 5, 0, 0, 1, 4,
                                              4, 2, 0, 0, 0, 1, 1, 1}));
    EXPECT_EQ(g.n_acute, 0u);
    // Shapes always bound thin layers (B = 1), which brings the floor into hmin.
    EXPECT_FLOAT_EQ(g.hmin, 0.5f);
}

TEST(GridBuild, ProfileLinesNameEveryStage)
{
    const tn::LabelVolume vol = ball(16, 4);
    std::string err;
    {
        const kor_test::DiagnosticsScope profile([](tn::Diagnostics& d) { d.grid_profile = true; });
        testing::internal::CaptureStderr();
        tn::Grid g;
        tn::build_grid_cpu(vol, tn::GridParams{}, g);
        err = testing::internal::GetCapturedStderr();
    }
    const std::string lines(
        "\\[gridprof\\] bricks\\+slots +[0-9]+ ms\n\\[gridprof\\] smooth-curv +[0-9]+ ms\n"
        "\\[gridprof\\] thickness +[0-9]+ ms\n\\[gridprof\\] sizing +[0-9]+ ms\n"
        "\\[gridprof\\] interface +[0-9]+ ms\n\\[gridprof\\] limiting +[0-9]+ ms\n");
    EXPECT_TRUE(kor_test::re_match(err, lines)) << err;
    // Stage names padded to 12, times right-aligned in 7: 34 characters a line.
    for (size_t at = 0, end; (end = err.find('\n', at)) != std::string::npos; at = end + 1)
        EXPECT_EQ(end - at, 34u) << err.substr(at, end - at);

    testing::internal::CaptureStderr();
    tn::Grid quiet;
    tn::build_grid_cpu(vol, tn::GridParams{}, quiet);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(GridBuild, SameInputSameGrid)
{
    const tn::LabelVolume vol = ball(24, 7);
    tn::Grid a, b;
    tn::build_grid_cpu(vol, tn::GridParams{}, a);
    tn::build_grid_cpu(vol, tn::GridParams{}, b);
    EXPECT_EQ(a.phi, b.phi);
    EXPECT_EQ(a.hvox, b.hvox);
    EXPECT_EQ(a.grade, b.grade);
    EXPECT_EQ(a.sweeps, b.sweeps);
}

}  // namespace
