// Point queries on hand-built label grids: brick seams, cells reaching past
// the grid, overflowed bricks, ties, the size lookup, and trilinear values
// and gradients against independent evaluations.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>

#include "field_fixture.h"
#include "kernels/particle_host.h"
#include "support/kor_test_support.h"

namespace ph = tn::particle_host;
using kor_test::FieldFixture;


TEST(FieldQueries, FastCellPathEqualsPerCornerLookups)
{
    FieldFixture f = kor_test::seam_grid();
    const tn::KorDims& d = f.g.dims;
    int seam_cells = 0;
    for (int l : {0, 1, 2, 3, 7})
        for (int k = -2; k <= d.nz; ++k)
            for (int j = -2; j <= d.ny; ++j)
                for (int i = -2; i <= d.nx; ++i) {
                    float c[8];
                    ph::kor_phi_cell(KOR_TEST_PHI(f), l, i, j, k, c);
                    for (int n = 0; n < 8; ++n) {
                        float v = ph::kor_phi_vox(KOR_TEST_PHI(f), l, i + (n & 1), j + ((n >> 1) & 1), k + (n >> 2));
                        ASSERT_EQ(c[n], v) << "label " << l << " cell " << i << "," << j << "," << k << " corner " << n;
                    }
                    seam_cells += (i & 7) == 7;
                }
    EXPECT_GT(seam_cells, 0);
}

TEST(FieldQueries, VoxelLookupConventions)
{
    FieldFixture f = kor_test::seam_grid();
    const tn::KorDims& d = f.g.dims;
    // outside the grid: the exterior
    for (int l : {0, 1, 2})
        for (auto v : {std::array<int, 3>{-1, 3, 3}, {d.nx, 3, 3}, {3, d.ny, 3}, {3, 3, -1}})
            EXPECT_EQ(ph::kor_phi_vox(KOR_TEST_PHI(f), l, v[0], v[1], v[2]), l == 0 ? 1.0f : 0.0f);
    // a cell whose upper corners lie past the grid's end
    float c[8];
    ph::kor_phi_cell(KOR_TEST_PHI(f), 0, d.nx - 1, d.ny - 1, d.nz - 1, c);
    for (int n = 1; n < 8; ++n) EXPECT_EQ(c[n], 1.0f);
    ph::kor_phi_cell(KOR_TEST_PHI(f), 2, d.nx - 1, 4, 4, c);
    EXPECT_EQ(c[1], 0.0f);
    EXPECT_EQ(c[3], 0.0f);
    // a stored voxel reads its slot; the slot fields of a brick sum to 1 in
    // the smoothing's rounding
    int b = ph::kor_brick_of(d, 9, 5, 5), has = 0;
    ASSERT_GE(f.g.bl_slot[b], 0);
    float sum = 0.0f;
    for (int l = 0; l < 4; ++l) sum += ph::kor_phi_vox(KOR_TEST_PHI(f), l, 9, 5, 5);
    EXPECT_NEAR(sum, 1.0f, 1e-5f);
    int s = ph::kor_slot_of(f.g.bl_cnt.data(), f.g.bl_lab.data(), f.g.bl_slot.data(), b, 2, &has);
    EXPECT_EQ(has, 1);
    EXPECT_EQ(ph::kor_phi_vox(KOR_TEST_PHI(f), 2, 9, 5, 5), f.g.phi[(size_t)s * 512 + 1 + 8 * (5 + 8 * 5)]);
    // a label the brick does not list reads 0, even where it would be stored
    EXPECT_EQ(ph::kor_slot_of(f.g.bl_cnt.data(), f.g.bl_lab.data(), f.g.bl_slot.data(), b, 7, &has), KOR_NOSLOT);
    EXPECT_EQ(has, 0);
}

namespace {

// One 8^3 brick cycling through `count` labels 1..count voxel by voxel, with
// the exterior around it within reach (R = 1).
FieldFixture cycling_brick(int count)
{
    std::vector<uint16_t> L(512);
    for (size_t v = 0; v < L.size(); ++v) L[v] = (uint16_t)(1 + v % count);
    return kor_test::make_label_grid(L, 8, 8, 8, 1.0f, 1.0f, 1.0f, 1.0f, 1);
}

}  // namespace

TEST(FieldQueries, OverflowedBrickReadsZeroForLabelsPastTheCapacity)
{
    // KOR_BL + 1 labels plus the exterior within reach
    FieldFixture f = cycling_brick(KOR_BL + 1);
    ASSERT_EQ(f.g.bl_cnt[0], KOR_BL + 1);
    EXPECT_EQ(f.g.n_overflow, 1);
    EXPECT_EQ(f.g.slot_brick.size(), size_t(KOR_BL));
    // scan order z, y, x from the low corner: the exterior, then labels 1 .. KOR_BL - 1
    for (int s = 0; s < KOR_BL; ++s) EXPECT_EQ(f.g.bl_lab[s], s) << s;
    // the last two labels are lost in this brick, in their own voxels too
    const int last = KOR_BL - 1;  // voxel of label KOR_BL
    EXPECT_EQ(f.L[size_t(last)], KOR_BL);
    EXPECT_EQ(ph::kor_phi_vox(KOR_TEST_PHI(f), KOR_BL, last % 8, last / 8 % 8, last / 64), 0.0f);
    const int after = KOR_BL;  // voxel of label KOR_BL + 1
    EXPECT_EQ(f.L[size_t(after)], KOR_BL + 1);
    EXPECT_EQ(ph::kor_phi_at(KOR_TEST_PHI(f), KOR_BL + 1, float(after % 8) + 0.2f, float(after / 8 % 8), float(after / 64)),
              0.0f);
    const int kept = KOR_BL - 2;  // voxel of label KOR_BL - 1, the last one listed
    EXPECT_GT(ph::kor_phi_vox(KOR_TEST_PHI(f), KOR_BL - 1, kept % 8, kept / 8 % 8, kept / 64), 0.0f);
    // exactly KOR_BL within reach: no overflow
    FieldFixture g = cycling_brick(KOR_BL - 1);
    EXPECT_EQ(g.g.bl_cnt[0], KOR_BL);
    EXPECT_EQ(g.g.n_overflow, 0);
}

TEST(FieldQueries, LabelOfOwnerRunnerUpAndMargin)
{
    FieldFixture f = kor_test::seam_grid();
    int second = -5;
    float margin = -5.0f;
    struct Case {
        float x, y, z;
        int voxmode, label, second;  // second -2: any other label
        float margin;  // < 0: only its sign is checked
    };
    const Case cases[] = {
        {-3.0f, 2.0f, 2.0f, 0, 0, KOR_NOLAB, 1.0f},     // outside the grid
        {5.0f, 100.0f, 2.0f, 1, 0, KOR_NOLAB, 1.0f},    // outside, voxel mode
        {7.0f, 4.0f, 5.0f, 0, 1, 2, -1.0f},             // label 1 side of the seam
        {11.0f, 4.0f, 5.0f, 0, 2, 1, -1.0f},            // label 2 side
        {16.0f, 6.0f, 8.125f, 0, 3, -2, -1.0f},         // inside the label 3 block
    };
    for (const Case& c : cases) {
        int l = ph::kor_label_of(KOR_TEST_FIELD(f), c.voxmode, c.x, c.y, c.z, &second, &margin);
        EXPECT_EQ(l, c.label) << c.x << "," << c.y << "," << c.z;
        if (c.second != -2) {
            EXPECT_EQ(second, c.second) << c.x << "," << c.y << "," << c.z;
        } else {
            EXPECT_TRUE(second != l && second != KOR_NOLAB) << second;
        }
        if (c.margin >= 0.0f) {
            EXPECT_EQ(margin, c.margin);
        } else {
            EXPECT_GT(margin, 0.0f);
        }
    }
    // voxel mode: the nearest voxel's label even where the smooth fields
    // favour another; the runner-up still comes from the fields. Voxel
    // (9, 1, 1) is label 1 but lies in the label 0 frame's smooth reach at
    // its corner: at x = 9.4 the voxel is still 9.
    int lsm = ph::kor_label_of(KOR_TEST_FIELD(f), 0, 9.45f, 0.76f, 1.26f, &second, &margin);
    int lvx = ph::kor_label_of(KOR_TEST_FIELD(f), 1, 9.45f, 0.76f, 1.26f, &second, &margin);
    EXPECT_EQ(lvx, 1);
    EXPECT_NE(lsm, 1);
}

TEST(FieldQueries, EqualMembershipsGoToTheLowerLabel)
{
    // one brick listing labels 1, 2, 3 with constant hand-set fields
    FieldFixture f = kor_test::make_constant_brick({1, 2, 3}, {0.4f, 0.4f, 0.2f}, 2);
    int second;
    float margin;
    EXPECT_EQ(ph::kor_label_of(KOR_TEST_FIELD(f), 0, 3.3f, 3.6f, 2.2f, &second, &margin), 1);
    EXPECT_EQ(second, 2);
    EXPECT_EQ(margin, 0.0f);
    // voxel mode: the voxel says 2, so the owner may equal the runner-up
    EXPECT_EQ(ph::kor_label_of(KOR_TEST_FIELD(f), 1, 3.3f, 3.6f, 2.2f, &second, &margin), 2);
    EXPECT_EQ(second, 2);
}

TEST(FieldQueries, SizeLookupTakesNearestVoxelClampedToTheGrid)
{
    FieldFixture f = kor_test::seam_grid();
    const tn::KorDims& d = f.g.dims;
    auto h = [&](int i, int j, int k) { return f.g.hvox[i + (size_t)d.nx * (j + (size_t)d.ny * k)]; };
    EXPECT_EQ(ph::kor_h_at(d, f.g.hvox.data(), 3.4f, 0.75f * 2.6f, 1.25f * 4.5f), h(3, 3, 5));
    EXPECT_EQ(ph::kor_h_at(d, f.g.hvox.data(), 3.5f, 0.0f, 0.0f), h(4, 0, 0));
    EXPECT_EQ(ph::kor_h_at(d, f.g.hvox.data(), -40.0f, 1e9f, 3.0f), h(0, d.ny - 1, 2));
    EXPECT_EQ(ph::kor_h_at(d, f.g.hvox.data(), 1e30f, -1e30f, NAN), h(d.nx - 1, 0, 0));
}

TEST(FieldQueries, TrilinearValuesMatchScipy)
{
    FieldFixture f = kor_test::seam_grid();
    const tn::KorDims& d = f.g.dims;
    kor_test::ScratchDir dir;
    // dense fields of labels 1 and 2 at the voxel centres, and sample points
    std::vector<float> dense;
    for (int l : {1, 2})
        for (int k = 0; k < d.nz; ++k)
            for (int j = 0; j < d.ny; ++j)
                for (int i = 0; i < d.nx; ++i) dense.push_back(ph::kor_phi_vox(KOR_TEST_PHI(f), l, i, j, k));
    std::mt19937 rng(12345);
    std::uniform_real_distribution<float> ux(0.0f, (d.nx - 1) * d.vx), uy(0.0f, (d.ny - 1) * d.vy),
        uz(0.0f, (d.nz - 1) * d.vz);
    std::vector<float> pts;
    for (int n = 0; n < 400; ++n) pts.insert(pts.end(), {ux(rng), uy(rng), uz(rng)});
    for (float x : {7.0f, 8.0f, 9.5f}) pts.insert(pts.end(), {x, 7.5f * 0.75f, 8.0f * 1.25f});  // brick seams
    kor_test::write_file(dir / "dense.f32", std::string((const char*)dense.data(), dense.size() * 4));
    kor_test::write_file(dir / "pts.f32", std::string((const char*)pts.data(), pts.size() * 4));
    std::string script = R"(
import sys, numpy as np
from scipy.ndimage import map_coordinates
nx, ny, nz, vx, vy, vz = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]), float(sys.argv[6])
dense = np.fromfile('dense.f32', dtype=np.float32).astype(np.float64).reshape(2, nz, ny, nx)
p = np.fromfile('pts.f32', dtype=np.float32).astype(np.float64).reshape(-1, 3)
coords = np.stack([p[:, 2] / vz, p[:, 1] / vy, p[:, 0] / vx])
out = np.stack([map_coordinates(dense[l], coords, order=1, mode='nearest') for l in range(2)])
out.astype(np.float64).tofile('out.f64')
)";
    auto r = kor_test::run_python(script,
                                  {std::to_string(d.nx), std::to_string(d.ny), std::to_string(d.nz),
                                   std::to_string(d.vx), std::to_string(d.vy), std::to_string(d.vz)},
                                  dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string raw = kor_test::read_file(dir / "out.f64");
    size_t np = pts.size() / 3;
    ASSERT_EQ(raw.size(), 2 * np * 8);
    const double* ref = (const double*)raw.data();
    for (size_t n = 0; n < np; ++n) {
        float x = pts[3 * n], y = pts[3 * n + 1], z = pts[3 * n + 2];
        float p1 = ph::kor_phi_at(KOR_TEST_PHI(f), 1, x, y, z), p2 = ph::kor_phi_at(KOR_TEST_PHI(f), 2, x, y, z);
        EXPECT_NEAR(p1, ref[n], 2e-6) << x << "," << y << "," << z;
        EXPECT_NEAR(p2, ref[np + n], 2e-6) << x << "," << y << "," << z;
        EXPECT_NEAR(ph::kor_psi(KOR_TEST_FIELD(f), 1, 2, x, y, z), ref[n] - ref[np + n], 4e-6);
        EXPECT_EQ(ph::kor_phi_f(KOR_TEST_FIELD(f), 1, x, y, z), p1);
    }
}

TEST(FieldQueries, GradientMatchesFiniteDifferencesInsideCells)
{
    FieldFixture f = kor_test::seam_grid();
    const tn::KorDims& d = f.g.dims;
    std::mt19937 rng(777);
    std::uniform_int_distribution<int> ci(0, d.nx - 2), cj(0, d.ny - 2), ck(0, d.nz - 2);
    std::uniform_real_distribution<float> fr(0.2f, 0.8f);
    const float e = 1e-3f;
    for (int n = 0; n < 300; ++n) {
        float x = (ci(rng) + fr(rng)) * d.vx, y = (cj(rng) + fr(rng)) * d.vy, z = (ck(rng) + fr(rng)) * d.vz;
        for (auto [a, b] : {std::pair{1, 2}, {0, 1}, {3, 2}}) {
            float g[3];
            float v = ph::kor_psi_grad(KOR_TEST_FIELD(f), a, b, x, y, z, g);
            EXPECT_EQ(v, ph::kor_psi(KOR_TEST_FIELD(f), a, b, x, y, z));
            double fd[3] = {
                (ph::kor_psi(KOR_TEST_FIELD(f), a, b, x + e, y, z) - ph::kor_psi(KOR_TEST_FIELD(f), a, b, x - e, y, z)) / (2.0 * e),
                (ph::kor_psi(KOR_TEST_FIELD(f), a, b, x, y + e, z) - ph::kor_psi(KOR_TEST_FIELD(f), a, b, x, y - e, z)) / (2.0 * e),
                (ph::kor_psi(KOR_TEST_FIELD(f), a, b, x, y, z + e) - ph::kor_psi(KOR_TEST_FIELD(f), a, b, x, y, z - e)) / (2.0 * e)};
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(g[c], fd[c], 2e-3) << "component " << c << " at " << x << "," << y << "," << z;
        }
    }
}
