// Bracketed projections onto interfaces and junction curves on analytic
// fields (planes, spheres, a three-label T-junction) in shape and label mode,
// their refusals (the point stays bit for bit), and the third-label and
// validity tests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "field_fixture.h"
#include "kernels/particle_host.h"

namespace ph = tn::particle_host;
using kor_test::FieldFixture;
using kor_test::cat;
using kor_test::prim;

namespace {

// label 1: x < 5.25; label 0 the rest
std::vector<float> plane_program()
{
    auto half = prim(KOR_SDF_PLANE, {5.25f, 0, 0, 1, 0, 0});
    return kor_test::sdf_program(1.5f, {cat({half, {KOR_SDF_NEG}}), half});
}



// Three parallel layers: 1 for x < 5.25, 2 between, 3 for x > 8.25.
std::vector<float> layers_program()
{
    return kor_test::sdf_program(1.5f, {{KOR_SDF_CONST, -1e30f}, prim(KOR_SDF_PLANE, {5.25f, 0, 0, 1, 0, 0}),
                                        prim(KOR_SDF_SLAB, {0, 0, 0, 1, 0, 0, 5.25f, 8.25f}),
                                        prim(KOR_SDF_PLANE, {8.25f, 0, 0, -1, 0, 0})});
}


// Labels 1 (x < 10) and 2 on 20 x 10 x 10 voxels: the smoothed interface is
// the plane x = 9.5 by symmetry.
FieldFixture halves_grid()
{
    int nx = 20, ny = 10, nz = 10;
    std::vector<uint16_t> L((size_t)nx * ny * nz);
    for (size_t v = 0; v < L.size(); ++v) L[v] = (v % nx) < 10 ? 1 : 2;
    return kor_test::make_label_grid(L, nx, ny, nz, 1.0f, 1.0f, 1.0f, 1.0f, 3);
}

bool same_bits(const float* p, const float* q) { return std::memcmp(p, q, 3 * sizeof(float)) == 0; }

}  // namespace

TEST(Projection, OntoInterfacesOrRefused)
{
    FieldFixture plane = kor_test::make_shape_grid(plane_program(), 12, 8, 8, 1.0f, 2);
    FieldFixture ball = kor_test::make_shape_grid(kor_test::sphere_program(), 17, 17, 17, 1.0f, 2);
    FieldFixture halves = halves_grid();
    // distance of a point to the interface of its fixture
    auto dist = [&](const FieldFixture* f, const float* p) -> double {
        if (f == &plane) return std::fabs(p[0] - 5.25);
        if (f == &halves) return std::fabs(p[0] - 9.5);
        return std::fabs(std::sqrt((p[0] - 8.0) * (p[0] - 8.0) + (p[1] - 8.0) * (p[1] - 8.0) + (p[2] - 8.0) * (p[2] - 8.0)) - 5.0);
    };
    struct Case {
        const char* what;
        FieldFixture* f;
        float p[3];
        float rad;
        bool ok;
    };
    const Case cases[] = {
        {"plane, from label 1", &plane, {4.0f, 3.3f, 2.2f}, 2.0f, true},
        {"plane, from label 0", &plane, {6.9f, 1.0f, 5.0f}, 2.0f, true},
        {"plane, already on it", &plane, {5.25f, 1.0f, 1.0f}, 2.0f, true},
        {"plane, beyond the radius", &plane, {2.0f, 3.3f, 2.2f}, 2.0f, false},
        {"sphere, from inside", &ball, {8.0f, 8.0f, 11.5f}, 2.5f, true},
        {"sphere, from outside, oblique", &ball, {12.9f, 9.7f, 6.3f}, 2.0f, true},
        {"sphere, beyond the radius", &ball, {8.0f, 8.5f, 8.0f}, 2.0f, false},
        {"smoothed halves", &halves, {8.2f, 4.3f, 5.1f}, 2.0f, true},
        {"smoothed halves, constant fields", &halves, {3.5f, 5.5f, 5.5f}, 20.0f, false},
    };
    for (const Case& c : cases) {
        FieldFixture& f = *c.f;
        float p[3] = {c.p[0], c.p[1], c.p[2]};
        int a = 1, b = &f == &halves ? 2 : 0;
        int ok = ph::kor_project1(KOR_TEST_FIELD(f), a, b, p, c.rad);
        ASSERT_EQ(ok, c.ok ? 1 : 0) << c.what;
        if (!c.ok) {
            EXPECT_TRUE(same_bits(p, c.p)) << c.what;
            continue;
        }
        EXPECT_LT(dist(&f, p), 2e-4 * c.rad + 1e-5) << c.what;
        EXPECT_LT(std::fabs(ph::kor_psi(KOR_TEST_FIELD(f), a, b, p[0], p[1], p[2])), 1e-3f) << c.what;
        double moved = std::sqrt((p[0] - c.p[0]) * (p[0] - c.p[0]) + (p[1] - c.p[1]) * (p[1] - c.p[1]) +
                                 (p[2] - c.p[2]) * (p[2] - c.p[2]));
        EXPECT_LE(moved, c.rad * 1.0001) << c.what;
        if (&f == &plane) {
            EXPECT_EQ(p[1], c.p[1]) << c.what;  // straight along the normal
        }
    }
}

TEST(Projection, FirstProbeAndProbeReach)
{
    FieldFixture f = kor_test::make_shape_grid(plane_program(), 12, 8, 8, 1.0f, 2);
    const float u[3] = {-1.0f, 0.0f, 0.0f};  // psi_10 grows toward -x
    auto walk = [&](float tg, float rad, float* p) {
        float psi0 = ph::kor_psi(KOR_TEST_FIELD(f), 1, 0, p[0], p[1], p[2]);
        return ph::kor_bisect_dir(KOR_TEST_FIELD(f), 1, 0, p, u, psi0, rad, tg);
    };
    // the interface 0.5 away: a first probe of 0.25 * rad = 0.5 lands on it
    for (float tg : {0.0f, 2.0f, 5.0f, -1.0f}) {
        float p[3] = {4.75f, 2.0f, 2.0f};
        EXPECT_EQ(walk(tg, 2.0f, p), 1) << tg;
        EXPECT_EQ(p[0], 5.25f) << tg;
    }
    // a tiny guess: eight doublings reach 0.128 < 0.5, so no bracket
    float p[3] = {4.75f, 2.0f, 2.0f}, p0[3] = {4.75f, 2.0f, 2.0f};
    EXPECT_EQ(walk(0.001f, 2.0f, p), 0);
    EXPECT_TRUE(same_bits(p, p0));
    // psi0 = 0: success where it stands
    float q[3] = {5.25f, 1.0f, 1.0f};
    EXPECT_EQ(ph::kor_bisect_dir(KOR_TEST_FIELD(f), 1, 0, q, u, 0.0f, 2.0f, 0.1f), 1);
    EXPECT_EQ(q[0], 5.25f);
}

TEST(Projection, OntoJunctionCurves)
{
    FieldFixture tee = kor_test::make_shape_grid(kor_test::tee_program(), 17, 8, 13, 1.0f, 2);
    FieldFixture grid = kor_test::tee_grid();
    struct Case {
        const char* what;
        FieldFixture* f;
        int a, b, c;
        float p[3];
        float rad;
        float x, z;  // expected junction (z < 0: only x and psi are checked)
    };
    const Case cases[] = {
        {"shape tee, from label 1", &tee, 1, 2, 3, {7.6f, 4.0f, 5.5f}, 2.0f, 8.25f, 6.25f},
        {"shape tee, from label 3", &tee, 1, 2, 3, {9.1f, 3.0f, 7.0f}, 2.0f, 8.25f, 6.25f},
        {"smoothed tee", &grid, 1, 2, 3, {8.7f, 5.0f, 5.6f}, 2.5f, 9.5f, -1.0f},
        {"smoothed tee, from above", &grid, 2, 3, 1, {10.2f, 4.2f, 7.9f}, 2.5f, 9.5f, -1.0f},
    };
    for (const Case& c : cases) {
        FieldFixture& f = *c.f;
        float p[3] = {c.p[0], c.p[1], c.p[2]};
        ASSERT_EQ(ph::kor_project2(KOR_TEST_FIELD(f), c.a, c.b, c.c, p, c.rad), 1) << c.what;
        EXPECT_NEAR(p[0], c.x, 2e-3) << c.what;
        if (c.z >= 0.0f) {
            EXPECT_NEAR(p[2], c.z, 2e-3) << c.what;
        }
        EXPECT_LT(std::fabs(ph::kor_psi(KOR_TEST_FIELD(f), c.a, c.b, p[0], p[1], p[2])), 2e-3f) << c.what;
        EXPECT_LT(std::fabs(ph::kor_psi(KOR_TEST_FIELD(f), c.a, c.c, p[0], p[1], p[2])), 2e-3f) << c.what;
        EXPECT_EQ(p[1], c.p[1]) << c.what;  // the curve runs along y
    }
}

TEST(Projection, JunctionRefusalsLeaveThePoint)
{
    FieldFixture layers = kor_test::make_shape_grid(layers_program(), 14, 6, 6, 1.0f, 2);
    FieldFixture tee = kor_test::make_shape_grid(kor_test::tee_program(), 17, 8, 13, 1.0f, 2);
    FieldFixture halves = halves_grid();
    struct Case {
        const char* what;
        FieldFixture* f;
        int a, b, c;
        float p[3];
        float rad;
    };
    const Case cases[] = {
        // 1|2 and 1|3 have parallel normals: no curve
        {"parallel interfaces", &layers, 1, 2, 3, {5.0f, 3.0f, 3.0f}, 3.0f},
        // every leg stays within the radius, the end point does not
        {"junction beyond the radius", &tee, 1, 2, 3, {7.4f, 4.0f, 5.4f}, 1.0f},
        // the first leg finds no a|b interface within the radius
        {"first leg fails", &tee, 1, 2, 3, {4.0f, 4.0f, 1.0f}, 1.0f},
        // no third label at all
        {"absent third label", &halves, 1, 2, 3, {9.0f, 5.0f, 5.0f}, 2.0f},
    };
    for (const Case& c : cases) {
        FieldFixture& f = *c.f;
        float p[3] = {c.p[0], c.p[1], c.p[2]};
        EXPECT_EQ(ph::kor_project2(KOR_TEST_FIELD(f), c.a, c.b, c.c, p, c.rad), 0) << c.what;
        EXPECT_TRUE(same_bits(p, c.p)) << c.what;
    }
}

TEST(ValidityTests, ThirdLabelAndDominance)
{
    // constant memberships: 1 = 0.5, 2 = 0.3, 3 = 0.6, 4 = 0.32 (= 0.3 + 0.02 in float)
    const float slack = 0.3f + 0.02f;
    FieldFixture f = kor_test::make_constant_brick({1, 2, 3, 4}, {0.5f, 0.3f, 0.6f, slack}, 1);
    const float q[3] = {2.3f, 4.1f, 5.7f};
    EXPECT_EQ(ph::kor_third_label(KOR_TEST_FIELD(f), 1, 2, q[0], q[1], q[2]), 3);
    EXPECT_EQ(ph::kor_valid_on(KOR_TEST_FIELD(f), 1, 2, 3, q[0], q[1], q[2]), 1);  // 4 at exactly mine + 0.02
    EXPECT_EQ(ph::kor_valid_on(KOR_TEST_FIELD(f), 1, 2, KOR_NOLAB, q[0], q[1], q[2]), 0);  // 3 dominates
    f = kor_test::make_constant_brick({1, 2, 3, 4}, {0.5f, 0.3f, 0.6f, std::nextafter(slack, 1.0f)}, 1);
    EXPECT_EQ(ph::kor_valid_on(KOR_TEST_FIELD(f), 1, 2, 3, q[0], q[1], q[2]), 0);  // slightly above
    // equal memberships: the lower label; exactly half of phi_a does not count
    FieldFixture eq = kor_test::make_constant_brick({1, 2, 3, 4}, {0.5f, 0.3f, 0.4f, 0.4f}, 1);
    EXPECT_EQ(ph::kor_third_label(KOR_TEST_FIELD(eq), 1, 2, q[0], q[1], q[2]), 3);
    FieldFixture half = kor_test::make_constant_brick({1, 2, 3, 4}, {0.5f, 0.3f, 0.25f, 0.25f}, 1);
    EXPECT_EQ(ph::kor_third_label(KOR_TEST_FIELD(half), 1, 2, q[0], q[1], q[2]), KOR_NOLAB);
    // only the node's own labels near: no field is read (none is stored)
    FieldFixture own = kor_test::make_constant_brick({1, 2}, {0.5f, 0.5f}, 1);
    own.g.phi.clear();
    own.g.bl_slot = {-1};
    EXPECT_EQ(ph::kor_third_label(KOR_TEST_FIELD(own), 1, 2, q[0], q[1], q[2]), KOR_NOLAB);
    EXPECT_EQ(ph::kor_valid_on(KOR_TEST_FIELD(own), 2, 1, KOR_NOLAB, q[0], q[1], q[2]), 1);
    // on a smoothed T-junction the third label is the one across the junction
    FieldFixture tee = kor_test::tee_grid();
    EXPECT_EQ(ph::kor_third_label(KOR_TEST_FIELD(tee), 2, 3, 9.5f, 5.0f, 6.6f), 1);
    EXPECT_EQ(ph::kor_third_label(KOR_TEST_FIELD(tee), 1, 2, 9.5f, 5.0f, 6.6f), 3);
}
