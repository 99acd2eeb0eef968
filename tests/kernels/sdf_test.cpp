// The signed-distance evaluator behind shape mode: blended min / max at
// creases, gap closing between facing surfaces, bounding-box culling, the
// per-brick programs, short stacks, and values-only calls that must agree
// with calls that ask for the gradient.
#include <gtest/gtest.h>

#include "field_fixture.h"
#include "kernels/particle_host.h"

namespace ph = tn::particle_host;
using kor_test::cat;
using kor_test::prim;

namespace {

// One label whose code is `code`, with blend radius k, gap radius kgap and
// cull margin m written into the header.
std::vector<float> one_label(const std::vector<float>& code, float k, float kgap, float m)
{
    std::vector<float> p = kor_test::sdf_program(1.0f, {code});
    p[6] = k, p[7] = kgap, p[8] = m;
    return p;
}

float value(const std::vector<float>& p, float x, float y, float z, int wantg = 0)
{
    return ph::kor_sdf_evalv(p.data(), 0, x, y, z, wantg).v;
}

const std::vector<float> kBehindX = prim(KOR_SDF_PLANE, {0, 0, 0, 1, 0, 0});   // s = -x
const std::vector<float> kBehindY = prim(KOR_SDF_PLANE, {0, 0, 0, 0, 1, 0});   // s = -y
const std::vector<float> kAheadX = prim(KOR_SDF_PLANE, {0, 0, 0, -1, 0, 0});   // s = x

}  // namespace

TEST(ShapeEvaluator, CreaseBlendAndGapClosing)
{
    struct Case {
        const char* what;
        std::vector<float> prog;
        float x, y, z;
        float expect;
    };
    const float k = 0.2f, kgap = 0.4f;
    const Case cases[] = {
        {"exact min at a right-angle crease", one_label(cat({kBehindX, kBehindY, {KOR_SDF_MIN}}), 0, 0, 1e30f), 0, 0, 0, 0.0f},
        {"blended min: k/4 lower", one_label(cat({kBehindX, kBehindY, {KOR_SDF_MIN}}), k, 0, 1e30f), 0, 0, 0, -k / 4},
        {"blended max: k/4 higher", one_label(cat({kBehindX, kBehindY, {KOR_SDF_MAX}}), k, 0, 1e30f), 0, 0, 0, k / 4},
        {"blend beyond k: exact", one_label(cat({kBehindX, kBehindY, {KOR_SDF_MIN}}), k, 0, 1e30f), -1, 0, 0, 0.0f},
        {"surfaces on each other: no blend",
         one_label(cat({kBehindX, prim(KOR_SDF_PLANE, {0.05f, 0, 0, 1, 0, 0}), {KOR_SDF_MIN}}), k, 0, 1e30f), 0, 0, 0, 0.0f},
        // facing surfaces 0.1 apart: t = 0.1 loses kgap (1 - t / kgap)^2
        {"gap closing by MIN",
         one_label(cat({kAheadX, prim(KOR_SDF_PLANE, {0.1f, 0, 0, 1, 0, 0}), {KOR_SDF_MIN}}), 0, kgap, 1e30f), 0.05f, 0, 0,
         0.05f - kgap * 0.75f * 0.75f},
        {"no gap closing by CMIN",
         one_label(cat({kAheadX, prim(KOR_SDF_PLANE, {0.1f, 0, 0, 1, 0, 0}), {KOR_SDF_CMIN}}), 0, kgap, 1e30f), 0.05f, 0, 0,
         0.05f},
        {"full kgap at contact",
         one_label(cat({kAheadX, kBehindX, {KOR_SDF_MIN}}), 0, kgap, 1e30f), 0, 0, 0, -kgap},
    };
    for (const Case& c : cases) {
        float with_grad = value(c.prog, c.x, c.y, c.z, 1);
        EXPECT_NEAR(with_grad, c.expect, 1e-6f) << c.what;
        EXPECT_EQ(value(c.prog, c.x, c.y, c.z, 0), with_grad) << c.what << ": values-only call";
    }
}

TEST(ShapeEvaluator, CullingBrickProgramsAndShortStacks)
{
    const float m = 2.0f;
    auto ball = prim(KOR_SDF_SPHERE, {0, 0, 0, 1});
    // BBOX lo, hi, wrapped length, f: far outside the box grown by m, f * m
    std::vector<float> boxed = cat({{KOR_SDF_BBOX, -1, -1, -1, 1, 1, 1, (float)ball.size(), -1}, ball});
    EXPECT_EQ(value(one_label(boxed, 0, 0, m), 10, 0, 0), -m);
    EXPECT_FLOAT_EQ(value(one_label(boxed, 0, 0, m), 2.5f, 0, 0), -1.5f);  // inside the grown box: evaluated
    EXPECT_FLOAT_EQ(value(one_label(boxed, 0, 0, 1e30f), 10, 0, 0), -9.0f);  // m = 1e30 never culls
    // one entry on the stack: ADD and MAX leave it; SCALE and NEG act on it
    EXPECT_FLOAT_EQ(value(one_label(cat({ball, {KOR_SDF_ADD, KOR_SDF_MAX}}), 0, 0, 1e30f), 3, 0, 0), -2.0f);
    EXPECT_FLOAT_EQ(value(one_label(cat({ball, {KOR_SDF_SCALE, 0.5f, KOR_SDF_NEG}}), 0, 0, 1e30f), 3, 0, 0), 1.0f);
    EXPECT_FLOAT_EQ(value(one_label({KOR_SDF_MCONST, -3}, 0, 0, m), 0, 0, 0), -6.0f);
    // an unknown opcode ends the pass with the current top
    EXPECT_FLOAT_EQ(value(one_label(cat({ball, {99.0f, KOR_SDF_NEG}}), 0, 0, 1e30f), 3, 0, 0), -2.0f);
    EXPECT_EQ(value(one_label({99.0f}, 0, 0, 1e30f), 3, 0, 0), -1e30f);

    // brick programs: two bricks along x (voxel 1), each a constant
    std::vector<float> p = kor_test::sdf_program(1.0f, {{KOR_SDF_CONST, 7}});
    size_t brick0 = p.size();
    p.insert(p.end(), {(float)(brick0 + 1), KOR_SDF_CONST, 10, KOR_SDF_END});
    size_t brick1 = p.size();
    p.insert(p.end(), {(float)(brick1 + 1), KOR_SDF_CONST, 11, KOR_SDF_END});
    p[9] = (float)p.size();  // brick-table offset T
    p.insert(p.end(), {2, 1, 1, 1.0f, (float)brick0, (float)brick1});
    struct At { float x, expect; };
    for (At a : {At{3, 10}, At{7.4f, 10}, At{7.6f, 11}, At{100, 11}, At{-50, 10}})
        EXPECT_EQ(ph::kor_sdf_evalv(p.data(), 0, a.x, 0, 0, 0).v, a.expect) << a.x;
}
