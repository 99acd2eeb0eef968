// The gray-scale and shape field modes of the point queries: owners and
// interfaces from the trilinear intensity, and from the signed-distance
// program with clamped memberships and unclamped psi.
#include <gtest/gtest.h>

#include <cmath>

#include "field_fixture.h"
#include "kernels/particle_host.h"
#include "kernels/tetra_host.h"

namespace ph = tn::particle_host;
using kor_test::FieldFixture;


TEST(GrayMode, OwnerRunnerUpAndMarginFromTheIntensity)
{
    FieldFixture f = kor_test::ramp_grid();
    struct Case {
        float x;  // intensity 2x
        int label, second;
        float margin;
    };
    const Case cases[] = {
        {5.0f, 1, 0, 0.0f},     // I = 10 exactly: the upper class
        {6.0f, 1, 0, 1.0f},     // I = 12
        {12.5f, 2, 1, 2.5f},    // I = 25
        {2.0f, 0, 1, 3.0f},     // I = 4: below the first threshold
        {7.5f, 1, 2, 2.5f},     // I = 15: a tie goes to the upper class
    };
    for (const Case& c : cases) {
        int second;
        float margin;
        EXPECT_EQ(ph::kor_label_of(KOR_TEST_FIELD(f), 0, c.x, 1.5f, 1.5f, &second, &margin), c.label) << c.x;
        EXPECT_EQ(second, c.second) << c.x;
        EXPECT_EQ(margin, c.margin) << c.x;
    }
    // voxel mode skips the gray path: the nearest voxel decides (I = 10 at
    // voxel 5, but x = 4.6 is nearest to voxel 5 only from 4.5 on)
    int second;
    float margin;
    EXPECT_EQ(ph::kor_label_of(KOR_TEST_FIELD(f), 1, 4.4f, 1.0f, 1.0f, &second, &margin), 0);
    EXPECT_EQ(ph::kor_label_of(KOR_TEST_FIELD(f), 1, 4.6f, 1.0f, 1.0f, &second, &margin), 1);
}

TEST(GrayMode, AdjacentClassesUseTheIsoSurfaceOthersTheStoredFields)
{
    FieldFixture f = kor_test::ramp_grid();
    float g[3];
    // psi_21 at I = 22 is +1, its gradient sg * dI/dx = 0.5 * 2
    EXPECT_EQ(ph::kor_psi(KOR_TEST_FIELD(f), 2, 1, 11.0f, 1.5f, 1.5f), 1.0f);
    EXPECT_EQ(ph::kor_psi_grad(KOR_TEST_FIELD(f), 2, 1, 11.0f, 1.5f, 1.5f, g), 1.0f);
    EXPECT_EQ(g[0], 1.0f);
    EXPECT_EQ(g[1], 0.0f);
    EXPECT_EQ(ph::kor_psi(KOR_TEST_FIELD(f), 1, 2, 11.0f, 1.5f, 1.5f), -1.0f);
    EXPECT_EQ(ph::kor_psi(KOR_TEST_FIELD(f), 0, 1, 5.0f, 1.5f, 1.5f), -0.0f);  // on the iso-surface
    // classes 0 and 2 are not adjacent: the smoothed indicators decide
    float v;
    EXPECT_EQ(ph::kor_gray_psi(f.g.dims, f.g.gI, f.g.gTW.data(), f.g.gm, 0, 2, 8.0f, 1.0f, 1.0f, &v, nullptr), 0);
    float stored = ph::kor_phi_at(KOR_TEST_PHI(f), 0, 8.3f, 1.0f, 1.0f) - ph::kor_phi_at(KOR_TEST_PHI(f), 2, 8.3f, 1.0f, 1.0f);
    EXPECT_NEAR(ph::kor_psi(KOR_TEST_FIELD(f), 0, 2, 8.3f, 1.0f, 1.0f), stored, 1e-6f);
    // memberships read the stored class fields, not the intensity
    EXPECT_EQ(ph::kor_phi_f(KOR_TEST_FIELD(f), 1, 8.3f, 1.0f, 1.0f), ph::kor_phi_at(KOR_TEST_PHI(f), 1, 8.3f, 1.0f, 1.0f));
    // corners outside the grid read t_0 - W_0 = 6
    EXPECT_EQ(ph::kor_gray_at(f.g.dims, f.g.gI, f.g.gTW.data(), f.g.gm, 15.5f, 1.0f, 1.0f, nullptr), 0.5f * 30.0f + 0.5f * 6.0f);
    EXPECT_EQ(ph::kor_gray_at(f.g.dims, f.g.gI, f.g.gTW.data(), f.g.gm, -20.0f, 1.0f, 1.0f, nullptr), 6.0f);
}

TEST(ShapeMode, MembershipsClampPsiDoesNot)
{
    std::vector<float> prog = kor_test::sphere_program();
    FieldFixture f = kor_test::make_shape_grid(prog, 17, 17, 17, 1.0f, 2);
    // far inside: s_1 = 5, s_0 = -5
    EXPECT_EQ(ph::kor_phi_f(KOR_TEST_FIELD(f), 1, 8.0f, 8.0f, 8.0f), 1.0f);
    EXPECT_EQ(ph::kor_phi_f(KOR_TEST_FIELD(f), 0, 8.0f, 8.0f, 8.0f), 0.0f);
    EXPECT_FLOAT_EQ(ph::kor_psi(KOR_TEST_FIELD(f), 1, 0, 8.0f, 8.0f, 9.0f), 8.0f / 1.5f);
    // on the surface s_1 = s_0 = 0: psi 0, gradient (grad s_1 - grad s_0) / w
    float g[3];
    EXPECT_EQ(ph::kor_psi_grad(KOR_TEST_FIELD(f), 1, 0, 13.0f, 8.0f, 8.0f, g), 0.0f);
    EXPECT_NEAR(g[0], -2.0f / 1.5f, 1e-3f);
    EXPECT_NEAR(g[1], 0.0f, 1e-3f);
    EXPECT_NEAR(g[2], 0.0f, 1e-3f);
    // halfway into the band: phi = 0.5 + s / w
    EXPECT_FLOAT_EQ(ph::kor_phi_f(KOR_TEST_FIELD(f), 1, 12.5f, 8.0f, 8.0f), 0.5f + 0.5f / 1.5f);
    // the owner ranks by s; the margin is in membership units
    int second;
    float margin;
    EXPECT_EQ(ph::kor_label_of(KOR_TEST_FIELD(f), 0, 12.5f, 8.0f, 8.0f, &second, &margin), 1);
    EXPECT_EQ(second, 0);
    EXPECT_FLOAT_EQ(margin, 1.0f / 1.5f);
    // a label the program does not have: -1e30, membership 0
    EXPECT_EQ(ph::kor_sdf_evalv(prog.data(), 2, 8.0f, 8.0f, 8.0f, 1).v, -1e30f);
    EXPECT_EQ(ph::kor_sdf_evalv(prog.data(), -1, 8.0f, 8.0f, 8.0f, 1).x, 0.0f);
    EXPECT_EQ(ph::kor_phi_f(KOR_TEST_FIELD(f), 2, 8.0f, 8.0f, 8.0f), 0.0f);
    // both host copies compute the same function
    EXPECT_EQ(tn::tetra_host::kor_psi(KOR_TEST_FIELD(f), 1, 0, 11.3f, 7.1f, 9.9f),
              ph::kor_psi(KOR_TEST_FIELD(f), 1, 0, 11.3f, 7.1f, 9.9f));
}

TEST(ShapeMode, EvaluatorValuesAndCounters)
{
    // a sphere of radius 2 at the world origin, seen from a frame whose origin
    // is (-1, 0, 0): grid point (4, 0, 0) is world (3, 0, 0)
    std::vector<float> prog = kor_test::sdf_program(1.0f, {{KOR_SDF_CONST, -1e30f}, kor_test::prim(KOR_SDF_SPHERE, {0, 0, 0, 2})});
    prog[2] = -1.0f;
    tn::kor_sdf_v r = ph::kor_sdf_evalv(prog.data(), 1, 4.0f, 0.0f, 0.0f, 1);
    EXPECT_FLOAT_EQ(r.v, -1.0f);
    EXPECT_NEAR(r.x, -1.0f, 2e-3f);  // float central differences of step 1e-4
    EXPECT_EQ(ph::kor_sdf_evalv(prog.data(), 0, 4.0f, 0.0f, 0.0f, 1).v, -1e30f);
    float g[3] = {9, 9, 9};
    EXPECT_FLOAT_EQ(ph::kor_sdf_eval(prog.data(), 1, 1.0f, 0.0f, 0.0f, g), 2.0f);
    EXPECT_EQ(g[0], 0.0f);  // the centre: symmetric differences cancel
    // exact min of two overlapping spheres
    auto a = kor_test::prim(KOR_SDF_SPHERE, {0, 0, 0, 2}), b = kor_test::prim(KOR_SDF_SPHERE, {2, 0, 0, 2});
    prog = kor_test::sdf_program(1.0f, {kor_test::cat({a, b, {KOR_SDF_MIN}})});
    EXPECT_FLOAT_EQ(ph::kor_sdf_evalv(prog.data(), 0, 0.5f, 0.0f, 0.0f, 0).v, 0.5f);
    EXPECT_FLOAT_EQ(ph::kor_sdf_evalv(prog.data(), 0, 1.5f, 0.0f, 0.0f, 0).v, 0.5f);
    // each host copy counts its own evaluations only while KOR_SDF_COUNT is set
    unsigned long long before = ph::kor_sdf_calls()[0];
    ph::kor_sdf_evalv(prog.data(), 0, 1.0f, 0.0f, 0.0f, 1);
    EXPECT_EQ(ph::kor_sdf_calls()[0] - before, ph::kor_sdf_counting() ? 1u : 0u);
    EXPECT_NE(ph::kor_sdf_calls(), tn::tetra_host::kor_sdf_calls());
}
