// The move's membership queries (owner, third label, validity, and psi with
// its gradient after the owner query) read each label of a point's brick
// list through its list entry instead of searching for its slot, and psi
// reads both labels of a cell in one pass, or not at all when a projection's
// cell record already holds that cell. They must answer as the per-label
// queries do, bit for bit: inside bricks, on cells across brick seams, past
// the grid's border, in bricks of one label, and in the gray and shape
// modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "field_fixture.h"
#include "kernels/particle_host.h"

namespace ph = tn::particle_host;
using kor_test::FieldFixture;

namespace {

// The reference answers, from the brick's list and one kor_phi_f per label.
struct Expected {
    int third;
    int valid;
};

Expected expected(const FieldFixture& f, int a, int b, int c, float x, float y, float z)
{
    unsigned short lab[KOR_BL];
    const int n = ph::kor_labels_near(f.g.dims, f.L.data(), f.g.bl_cnt.data(), f.g.bl_lab.data(), x, y, z, lab);
    const float pa = ph::kor_phi_f(KOR_TEST_FIELD(f), a, x, y, z), pb = ph::kor_phi_f(KOR_TEST_FIELD(f), b, x, y, z);
    float mine = pa < pb ? pa : pb;
    if (c != KOR_NOLAB) {
        const float pc = ph::kor_phi_f(KOR_TEST_FIELD(f), c, x, y, z);
        mine = pc < mine ? pc : mine;
    }
    Expected e{KOR_NOLAB, 1};
    float bv = 0.5f * pa;
    for (int s = 0; s < n; ++s) {
        const int l = lab[s];
        if (l == a || l == b || l == c) continue;
        const float v = ph::kor_phi_f(KOR_TEST_FIELD(f), l, x, y, z);
        if (v > mine + 0.02f) e.valid = 0;
        if (v > bv) {
            e.third = l;
            bv = v;
        }
    }
    return e;
}

// psi_ab at a point from two per-label cell reads (label fields), the form
// the one-pass reads must equal; other modes take kor_psi_grad.
float psi_reference(const FieldFixture& f, int a, int b, float x, float y, float z, float* g)
{
    const tn::KorDims d = f.g.dims;
    if (f.g.gm != 0) return ph::kor_psi_grad(KOR_TEST_FIELD(f), a, b, x, y, z, g);
    float fx, fy, fz, ca[8], cb[8];
    const int i0 = ph::kor_cell_coord(x / d.vx, &fx), j0 = ph::kor_cell_coord(y / d.vy, &fy),
              k0 = ph::kor_cell_coord(z / d.vz, &fz);
    ph::kor_phi_cell(KOR_TEST_PHI(f), a, i0, j0, k0, ca);
    ph::kor_phi_cell(KOR_TEST_PHI(f), b, i0, j0, k0, cb);
    for (int n = 0; n < 8; ++n) ca[n] = ca[n] - cb[n];
    return ph::kor_trilinear_grad(ca, fx, fy, fz, d, g);
}

// psi_ab and its gradient at (x, y, z) and at a point a tenth of a voxel
// away (mostly in the same cell), by kor_psi, kor_psi_grad and through the
// cell record pc (kept by the caller from point to point), against the
// two-read reference.
void compare_psi(const FieldFixture& f, ph::KorPsiCell& pc, int a, int b, float x, float y, float z)
{
    const tn::KorDims d = f.g.dims;
    const float pts[2][3] = {{x, y, z}, {x + 0.1f * d.vx, y - 0.1f * d.vy, z + 0.1f * d.vz}};
    for (const auto& q : pts) {
        float gr[3], g1[3], g2[3];
        const float vr = psi_reference(f, a, b, q[0], q[1], q[2], gr);
        ASSERT_EQ(ph::kor_psi_grad(KOR_TEST_FIELD(f), a, b, q[0], q[1], q[2], g1), vr)
            << a << b << " at " << q[0] << " " << q[1] << " " << q[2];
        ASSERT_EQ(ph::kor_psi_at_cell(KOR_TEST_FIELD(f), &pc, a, b, q[0], q[1], q[2], g2), vr);
        for (int k = 0; k < 3; ++k) {
            ASSERT_EQ(g1[k], gr[k]);
            ASSERT_EQ(g2[k], gr[k]);
        }
        ASSERT_EQ(ph::kor_psi(KOR_TEST_FIELD(f), a, b, q[0], q[1], q[2]), vr);
        ASSERT_EQ(ph::kor_psi_at_cell(KOR_TEST_FIELD(f), &pc, a, b, q[0], q[1], q[2], nullptr), vr);
    }
}

// Compares every query at a lattice of points reaching 1.5 voxels past the
// grid on each side, for every ordered pair (a, b) of `labels` and every c
// among them and KOR_NOLAB; counts the (point, a, b, c) cases in `cases`.
void compare_all(const FieldFixture& f, const std::vector<int>& labels, float step, long& cases)
{
    const tn::KorDims d = f.g.dims;
    cases = 0;
    ph::KorPsiCell pc[16][16];  // one record per pair, kept across points
    for (auto& row : pc)
        for (auto& r : row) ph::kor_psi_cell_clear(&r);
    for (float z = -1.5f * d.vz; z < (d.nz + 1.5f) * d.vz; z += step * d.vz)
        for (float y = -1.5f * d.vy; y < (d.ny + 1.5f) * d.vy; y += step * d.vy)
            for (float x = -1.5f * d.vx; x < (d.nx + 1.5f) * d.vx; x += step * d.vx) {
                int s1, s2;
                float m1, m2;
                const ph::KorSite st = ph::kor_site_of(d, f.g.bl_cnt.data(), f.g.bl_slot.data(), x, y, z);
                const int o1 = ph::kor_site_owner(KOR_TEST_FIELD(f), st, x, y, z, &s1, &m1);
                const int o2 = ph::kor_label_of(KOR_TEST_FIELD(f), 0, x, y, z, &s2, &m2);
                ASSERT_EQ(o1, o2) << x << " " << y << " " << z;
                ASSERT_EQ(s1, s2) << x << " " << y << " " << z;
                ASSERT_EQ(m1, m2) << x << " " << y << " " << z;
                for (int a : labels)
                    for (int b : labels) {
                        if (a == b) continue;
                        std::vector<int> cs = {KOR_NOLAB};
                        for (int c : labels)
                            if (c != a && c != b) cs.push_back(c);
                        int sa, sb, sc;
                        ph::kor_site_find(f.g.bl_lab.data(), st, a, b, KOR_NOLAB, &sa, &sb, &sc);
                        float g1[3], g2[3];
                        const float v1 = ph::kor_site_psi_grad(KOR_TEST_FIELD(f), st, sa, sb, a, b, x, y, z, g1);
                        const float v2 = ph::kor_psi_grad(KOR_TEST_FIELD(f), a, b, x, y, z, g2);
                        ASSERT_EQ(v1, v2) << a << b << " at " << x << " " << y << " " << z;
                        for (int k = 0; k < 3; ++k) ASSERT_EQ(g1[k], g2[k]);
                        compare_psi(f, pc[a][b], a, b, x, y, z);
                        for (int c : cs) {
                            const Expected e = expected(f, a, b, c, x, y, z);
                            ASSERT_EQ(ph::kor_valid_on(KOR_TEST_FIELD(f), a, b, c, x, y, z), e.valid)
                                << a << b << c << " at " << x << " " << y << " " << z;
                            ++cases;
                            if (c != KOR_NOLAB) continue;
                            int valid = -1;
                            ASSERT_EQ(ph::kor_third_and_valid(KOR_TEST_FIELD(f), a, b, x, y, z, &valid), e.third)
                                << a << b << " at " << x << " " << y << " " << z;
                            ASSERT_EQ(valid, e.valid);
                            ASSERT_EQ(ph::kor_third_label(KOR_TEST_FIELD(f), a, b, x, y, z), e.third);
                        }
                    }
            }
}

// 40^3 voxels of label 1 with a ball of 2 and a slab of 3 in one corner: the
// bricks far from them and from the border list label 1 alone and store no
// slot.
FieldFixture corner_grid()
{
    const int n = 40;
    std::vector<uint16_t> L((size_t)n * n * n, 1);
    for (int k = 0; k < n; ++k)
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                const int dx = i - 4, dy = j - 5, dz = k - 4;
                if (dx * dx + dy * dy + dz * dz <= 9) L[i + n * (j + n * k)] = 2;
                if (k < 2 && i < 9) L[i + n * (j + n * k)] = 3;
            }
    return kor_test::make_label_grid(L, n, n, n, 1.0f, 1.0f, 1.0f, 1.0f, 3);
}

// 20 x 18 x 22 voxels of twelve labels in slanted stripes: every brick
// lists many labels, so the walk over a seam cell's bricks passes entries of
// labels that neither its own list nor the queried pair holds.
FieldFixture stripes_grid()
{
    const int nx = 20, ny = 18, nz = 22;
    std::vector<uint16_t> L((size_t)nx * ny * nz);
    for (int k = 0; k < nz; ++k)
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i) L[i + nx * (j + ny * k)] = (uint16_t)((i / 3 + 2 * (j / 4) + 3 * (k / 5)) % 12);
    return kor_test::make_label_grid(L, nx, ny, nz, 1.0f, 1.25f, 0.8f, 1.0f, 2);
}

}  // namespace

// A site's walk answers each label as kor_phi_cell and the trilinear form
// do, in whatever order the labels are asked (a label below the last one
// restarts the walk), at points on seams, past the border and inside bricks.
TEST(SiteQueries, WalkReadsEveryLabelInAnyOrder)
{
    const FieldFixture f = stripes_grid();
    const tn::KorDims d = f.g.dims;
    const std::vector<std::vector<int>> orders = {
        {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {11, 9, 7, 5, 3, 1, 0}, {4, 2, 10, 0, 11, 6, 6, 3}};
    long seams = 0, cases = 0;
    for (float z = -1.2f * d.vz; z < (d.nz + 1.2f) * d.vz; z += 0.7f * d.vz)
        for (float y = -1.2f * d.vy; y < (d.ny + 1.2f) * d.vy; y += 0.7f * d.vy)
            for (float x = -1.2f * d.vx; x < (d.nx + 1.2f) * d.vx; x += 0.7f * d.vx) {
                const ph::KorSite st = ph::kor_site_of(d, f.g.bl_cnt.data(), f.g.bl_slot.data(), x, y, z);
                seams += st.direct ? 0 : 1;
                for (const auto& order : orders) {
                    ph::KorSiteWalk w;
                    ph::kor_site_walk_init(d, f.g.bl_cnt.data(), st, &w);
                    if (st.direct) continue;  // read through the brick's own slots, never walked
                    for (int l : order) {
                        float fx, fy, fz, c[8];
                        const int i0 = ph::kor_cell_coord(x / d.vx, &fx), j0 = ph::kor_cell_coord(y / d.vy, &fy),
                                  k0 = ph::kor_cell_coord(z / d.vz, &fz);
                        ph::kor_phi_cell(KOR_TEST_PHI(f), l, i0, j0, k0, c);
                        ASSERT_EQ(ph::kor_site_walk_phi(d, f.L.data(), f.g.bl_lab.data(), f.g.bl_slot.data(),
                                                        f.g.phi.data(), st, &w, l),
                                  ph::kor_trilinear(c, fx, fy, fz))
                            << "label " << l << " at " << x << " " << y << " " << z;
                        ++cases;
                    }
                }
            }
    EXPECT_GE(seams, 5000);
    EXPECT_GE(cases, 100000);
}

TEST(SiteQueries, EqualThePerLabelQueriesEverywhere)
{
    // Each fixture is built where it is used: a gray fixture's grid points
    // into its own intensity array.
    struct Case {
        const char* name;
        std::function<FieldFixture()> make;
        std::vector<int> labels;
        float step;
        long min_cases;
    };
    const std::vector<Case> cases = {
        {"brick seams, anisotropic voxels", kor_test::seam_grid, {0, 1, 2, 3}, 0.8f, 300000},
        {"T-junction", kor_test::tee_grid, {0, 1, 2, 3}, 0.8f, 300000},
        {"one-label bricks", corner_grid, {0, 1, 2, 3}, 1.3f, 1000000},
        {"many labels per brick", stripes_grid, {0, 4, 7, 11}, 0.9f, 300000},
        {"gray thresholds", kor_test::ramp_grid, {0, 1, 2}, 0.4f, 150000},
        {"shapes", [] { return kor_test::make_shape_grid(kor_test::tee_program(), 16, 12, 16, 1.0f, 3); },
         {0, 1, 2, 3}, 0.9f, 250000},
    };
    const std::vector<int32_t> slots = corner_grid().g.bl_slot;
    ASSERT_NE(std::find(slots.begin(), slots.end(), -1), slots.end()) << "no brick of one label";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FieldFixture f = c.make();
        long n = 0;
        compare_all(f, c.labels, c.step, n);
        EXPECT_GE(n, c.min_cases);
    }
}
