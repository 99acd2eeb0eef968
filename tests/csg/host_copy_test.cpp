// The exact surface's copy of the shape evaluator: the same text as the
// shape subsystem's copy, so the same bits on scene programs, with its own
// call counters.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "kernels/csg_host.h"
#include "kernels/sdf_host.h"
#include "shapes/kor_shapes.h"

namespace {

// Copies the float's bytes into an integer, so that comparing two results tells 0 from -0 and lets
// a NaN equal one with the same bits; == on the floats would do neither.
uint32_t bits(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

TEST(CsgHostCopy, SameBitsAsTheShapeCopyOnScenePrograms) {
    const std::string scenes[] = {
        // overlapping primitives of every buildable kind
        R"({"Shapes":[{"Grid":{"Tag":1,"Size":[10,10,10]}},{"Sphere":{"Tag":2,"O":[5,5,5],"R":3}},)"
        R"({"Box":{"Tag":3,"O":[1,1,1],"Size":[4,3,2]}},{"ShapeCylinder":{"Tag":4,"O":[5,5,1],"P":[5,6,8],"R":1.5}},)"
        R"({"ShapeConeFrustum":{"Tag":5,"O":[2,7,1],"P":[3,7,6],"R":[2,0.5]}},)"
        R"({"ShapeTorus":{"Tag":6,"O":[5,5,5],"N":[0,1,1],"R":3,"Rtube":0.7}}]})",
        // CSG operations
        R"({"Shapes":[{"Grid":{"Tag":1,"Size":[20,20,20]}},)"
        R"({"CSGObject":[{"Tag":2},{"CSGSubtract":[{"Sphere":{"O":[10,10,10],"R":7}},{"Box":{"O":[10,0,0],"Size":[10,20,20]}}]}]},)"
        R"({"CSGObject":[{"Tag":3},{"CSGUnion":[{"Sphere":{"O":[6,6,6],"R":3}},{"ShapeCylinder":{"O":[6,6,2],"P":[14,14,18],"R":1.2}}]}]}]})",
    };
    // The fixed seed repeats the same points on each run. The generator carries on across scenes
    // and programs, so each program gets its own points.
    std::mt19937 rng(9);
    size_t compared = 0;
    for (const std::string& doc : scenes) {
        tn::ShapeScene scene = tn::load_shapes(doc, true, "overwrite");
        // the exact surface's own copy: origin, blend, gap and bricks zeroed (offsets stay)
        std::vector<float> prog = scene.program;
        const int n = int(prog[0]);
        // The last three slots move with the count n in prog[0]: for n = 2 this clears 2, 3, 4, 7,
        // 8 and 10, and leaves 9 as it was.
        for (int i : {2, 3, 4, 5 + n, 6 + n, 8 + n}) prog[size_t(i)] = 0;
        // One range, taken from axis 0 and widened by 1 at both ends, serves all three
        // coordinates; this fits because both grids are cubes.
        std::uniform_real_distribution<float> x(float(scene.lo[0]) - 1, float(scene.hi[0]) + 1);
        for (const auto* p : {&scene.program, &prog}) {
            for (int i = 0; i < 3000; ++i) {
                const float px = x(rng), py = x(rng), pz = x(rng);
                for (int label = -1; label <= n; ++label) {
                    for (int wantg : {0, 1}) {
                        const auto a = tn::csg_host::kor_sdf_evalv(p->data(), label, px, py, pz, wantg);
                        const auto b = tn::sdf_host::kor_sdf_evalv(p->data(), label, px, py, pz, wantg);
                        ASSERT_EQ(bits(a.v), bits(b.v)) << label << " at " << px << " " << py << " " << pz;
                        ASSERT_EQ(bits(a.x), bits(b.x));
                        ASSERT_EQ(bits(a.y), bits(b.y));
                        ASSERT_EQ(bits(a.z), bits(b.z));
                        ++compared;
                    }
                }
            }
        }
    }
    // Each scene gives 2 programs x 3000 points x (n + 2) labels x 2 wantg values, or 12000 (n +
    // 2) comparisons. With n = 1 in both scenes that is 72000; with n = 0 in both it is 48000 and
    // fails here.
    EXPECT_GT(compared, 50000u);
    // labels outside the program
    EXPECT_EQ(tn::csg_host::kor_sdf_evalv(std::vector<float>{1, 1, 0, 0, 0, 10, 0, 0, 1e30f, 0, 0}.data(), 1, 0, 0, 0, 0).v,
              -1e30f);
}

TEST(CsgHostCopy, OwnCounters) {
    EXPECT_NE(tn::csg_host::kor_sdf_calls(), tn::sdf_host::kor_sdf_calls());
}

}  // namespace
