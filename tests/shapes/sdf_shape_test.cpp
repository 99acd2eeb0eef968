// The host entry points of the evaluator and the stack-depth measure of a
// label code against the depth worked out from each random expression tree.
#include <gtest/gtest.h>

#include "sdf_random.h"
#include "shapes/kor_sdfshape.h"

namespace {

// The result is the instruction code, the type, then the parameters as given. No length is stored
// or checked, so the list must hold exactly what the type takes: a sphere has four, which makes
// the instruction six floats.
std::vector<float> prim(int type, std::initializer_list<float> params)
{
    std::vector<float> c = {(float)KOR_SDF_PRIM, (float)type};
    c.insert(c.end(), params);
    return c;
}

std::vector<float> cat(std::initializer_list<std::vector<float>> parts)
{
    std::vector<float> c;
    for (const auto& p : parts) c.insert(c.end(), p.begin(), p.end());
    return c;
}

// Header of N labels (field width 1, origin 0, exact min / max, no culling,
// no bricks), then each code with its end mark.
std::vector<float> sdf_program(const std::vector<std::vector<float>>& codes)
{
    const int N = (int)codes.size();
    std::vector<float> p = {(float)N, 1.0f, 0.0f, 0.0f, 0.0f};
    // The offset table gets its full size before any code is appended, because offsets count from
    // the front of the program. With two labels the header is 5 + 2 + 4 = 11 floats, so label 0
    // starts at index 11.
    p.resize(5 + N);
    p.insert(p.end(), {0.0f, 0.0f, 1e30f, 0.0f});
    for (int l = 0; l < N; ++l) {
        // Taken before the append, so it is the index of the code's first float.
        p[5 + l] = (float)p.size();
        p.insert(p.end(), codes[l].begin(), codes[l].end());
        p.push_back(KOR_SDF_END);
    }
    return p;
}

}  // namespace

TEST(ShapeProgram, DepthMatchesTheTreesDepth)
{
    kor_test::SdfGenerator gen(5150);
    int compared = 0, deepest_seen = 0;
    for (int i = 0; i < 300; ++i) {
        kor_test::RandomProgram rp = gen.program(3, false, false, i % 2 == 1);
        for (int l = 0; l < rp.labels; ++l) {
            int measured = tn::sdf_depth(rp.prog, (size_t)rp.prog[5 + l]);
            EXPECT_EQ(measured, rp.depth[l]) << "program " << i << " label " << l;
            deepest_seen = std::max(deepest_seen, measured);
            ++compared;
        }
    }
    EXPECT_EQ(compared, 900);
    // Some tree must reach the limit and none may pass it; without this the loop could agree on
    // shallow codes alone.
    EXPECT_EQ(deepest_seen, tn::kSdfStackLimit);
}

TEST(ShapeProgram, DepthOfOddCodes)
{
    struct Case {
        const char* what;
        std::vector<float> code;
        int depth;
    };
    auto ball = prim(KOR_SDF_SPHERE, {0, 0, 0, 1});
    // The box row shows the count: the first ball makes 1, the skippable body of two six-float
    // balls (length 12) raises it to 3, and the two operators bring it back to 1. The peak, 3, is
    // the depth.
    const Case cases[] = {
        {"one primitive", cat({ball, {KOR_SDF_END}}), 1},
        {"split term", cat({ball, ball, {KOR_SDF_NEG, KOR_SDF_ADD, KOR_SDF_SCALE, 0.5f, KOR_SDF_MIN, KOR_SDF_END}}), 2},
        {"a box's body counts as if inside",
         cat({ball, {KOR_SDF_BBOX, 0, 0, 0, 1, 1, 1, 12, -1}, ball, ball, {KOR_SDF_MAX, KOR_SDF_MIN, KOR_SDF_END}}), 3},
        {"an unknown primitive type takes two floats", {KOR_SDF_PRIM, 99, KOR_SDF_CONST, 1, KOR_SDF_ADD, KOR_SDF_END}, 2},
        {"unknown codes are skipped one float each", {42, KOR_SDF_MCONST, 1, 77, KOR_SDF_END}, 1},
        {"no end code: stops at the program's end", {KOR_SDF_CONST, 1, KOR_SDF_CONST, 2}, 2},
        {"operators first", {KOR_SDF_MIN, KOR_SDF_CONST, 1, KOR_SDF_END}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(tn::sdf_depth(c.code, 0), c.depth) << c.what;
    EXPECT_EQ(tn::sdf_depth({KOR_SDF_CONST, 1}, 2), 0) << "offset at the end";
    EXPECT_EQ(tn::sdf_depth({KOR_SDF_CONST, 1}, 99), 0) << "offset past the end";
}

TEST(ShapeProgram, HostEntryPoints)
{
    // label 1: a sphere of radius 2 at world (5, 0, 0); origin (1, -1, 0.5)
    tn::ShapeScene scene;
    scene.program = sdf_program({{KOR_SDF_CONST, -1e30f}, prim(KOR_SDF_SPHERE, {5, 0, 0, 2})});
    // Grid position = world position - origin, with field width 1: (8, 0, 0) - (1, -1, 0.5) = (7,
    // 1, -0.5). Values are positive inside, so the point 3 away from the centre gets 2 - 3 = -1.
    scene.program[2] = 1.0f, scene.program[3] = -1.0f, scene.program[4] = 0.5f;
    scene.nlab = 2;
    const float grid[3] = {7.0f, 1.0f, -0.5f};  // world (8, 0, 0)
    EXPECT_EQ(tn::sdf_eval(scene.program, 1, grid), -1.0f);
    EXPECT_EQ(tn::sdf_eval(scene.program, 0, grid), -1e30f);
    // A label equal to the label count, and an empty program, both give the far-outside value.
    EXPECT_EQ(tn::sdf_eval(scene.program, 2, grid), -1e30f);
    EXPECT_EQ(tn::sdf_eval({}, 0, grid), -1e30f);
    const double world[3] = {8.0, 0.0, 0.0}, inside[3] = {5.5, 0.0, 0.0};
    // Unlike sdf_eval this takes world coordinates and applies the origin itself, so the same
    // point gives the same -1.
    EXPECT_EQ(tn::scene_sdf(scene, 1, world), -1.0);
    EXPECT_EQ(tn::scene_sdf(scene, 1, inside), 1.5);
}
