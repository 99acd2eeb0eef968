// The boundary guard: a wedge tet (u, v, a, b) that would join the mesh
// across its two boundary faces (u, v, a) and (u, v, b), against one more
// boundary face nearby. The wedge spans x, y >= 0, x + y <= 1 - |z| around
// the z axis; each face below is placed by hand inside, across or beside it.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "tetra/kor_surface_guard.h"

namespace {

using P3 = std::array<float, 3>;

constexpr int32_t U = 0, V = 1, A = 2, B = 3;

struct Scene {
    std::vector<float> P;
    std::vector<int32_t> faces;
    int32_t add(const P3& p) {
        P.insert(P.end(), p.begin(), p.end());
        return int32_t(P.size() / 3 - 1);
    }
};

Scene wedge_scene(bool with_old_faces) {
    Scene s;
    s.add({0, 0, 1});
    s.add({0, 0, -1});
    s.add({1, 0, 0});
    s.add({0, 1, 0});
    if (with_old_faces) s.faces = {U, V, A, U, V, B};
    return s;
}

TEST(SurfaceGuard, WedgeAgainstANearbyFace) {
    // third corner: a point or an id of the wedge (-1 - id)
    struct Corner {
        int32_t id;
        P3 p;
    };
    auto at = [](float x, float y, float z) { return Corner{-1, {x, y, z}}; };
    auto node = [](int32_t id) { return Corner{id, {}}; };
    const struct {
        const char* name;
        std::array<Corner, 3> face;
        bool allowed;
    } cases[] = {
        {"a face away from the wedge", {at(-1, -1, 0), at(-2, -1, 0), at(-1, -2, 0.5f)}, true},
        {"a face just past the new faces, boxes overlapping", {at(0.6f, 0.6f, 0), at(2, 2, 0.5f), at(2, 2, -0.5f)}, true},
        {"a face sharing corner a, outside", {node(A), at(2, -1, 0), at(2, 1, 0.3f)}, true},
        {"a corner inside", {at(0.2f, 0.2f, 0), at(2, 2, 0.5f), at(2, 3, -0.5f)}, false},
        {"a corner exactly on a new face", {at(0.5f, 0.5f, 0), at(2, 2, 0.5f), at(2, 2, -0.5f)}, false},
        {"an edge through, corners outside", {at(0.2f, 0.2f, -0.9f), at(0.2f, 0.2f, 0.9f), at(3, 3, 0)}, false},
        {"a face the wedge's edge u-v pierces", {at(-1, -1, 0), at(4, -1, 0), at(-1, 4, 0)}, false},
        {"a face sharing corner a, entering", {node(A), at(-1, 0.5f, 0), at(-1, 0.6f, 0.1f)}, false},
        {"a face sharing edge a-b, folded into the wedge", {node(A), node(B), at(0.1f, 0.1f, 0.05f)}, false},
    };
    for (const auto& c : cases) {
        Scene s = wedge_scene(true);
        for (const Corner& k : c.face) s.faces.push_back(k.id >= 0 ? k.id : s.add(k.p));
        const tn::SurfaceGuard guard(s.P, s.faces);
        const int32_t w[4] = {U, V, A, B};
        EXPECT_EQ(guard.may_fill(w), c.allowed) << c.name;
        const int32_t turned[4] = {V, U, A, B};  // the answer does not depend on the corner order
        EXPECT_EQ(guard.may_fill(turned), c.allowed) << c.name;
    }
}

TEST(SurfaceGuard, RefusesWedgesOffTheBoundaryOrFlat) {
    Scene apart = wedge_scene(false);
    apart.faces = {apart.add({5, 5, 5}), apart.add({6, 5, 5}), apart.add({5, 6, 5})};
    const int32_t w[4] = {U, V, A, B};
    EXPECT_FALSE(tn::SurfaceGuard(apart.P, apart.faces).may_fill(w)) << "no face of the wedge on the boundary";

    Scene flat = wedge_scene(true);
    flat.P[3 * B + 2] = 0;
    flat.P[3 * B + 0] = -1;  // b on the line through a and the axis: u, v, a, b coplanar
    flat.P[3 * B + 1] = 0;
    EXPECT_FALSE(tn::SurfaceGuard(flat.P, flat.faces).may_fill(w)) << "flat wedge";
}

TEST(SurfaceGuard, ToggleTracksTheBoundary) {
    Scene s = wedge_scene(true);
    tn::SurfaceGuard guard(s.P, s.faces);
    const int32_t w[4] = {U, V, A, B};
    guard.toggle(w);  // the wedge joins: its two old faces go, its two new faces come
    EXPECT_FALSE(guard.is_face(U, V, A));
    EXPECT_FALSE(guard.is_face(B, V, U));
    EXPECT_TRUE(guard.is_face(A, B, U));
    EXPECT_TRUE(guard.is_face(V, B, A));
    EXPECT_EQ(guard.faces(), 2u);
    // the new faces are in the index: a second wedge over them is checked against them
    const int32_t far = s.add({0.9f, 0.9f, 0});
    const int32_t over[4] = {U, A, B, far};
    EXPECT_TRUE(guard.may_fill(over));
    const int32_t below = s.add({0.3f, 0.3f, -0.5f});  // past the new face (v, a, b)
    const int32_t through[4] = {U, A, B, below};
    EXPECT_FALSE(guard.may_fill(through)) << "a tet reaching through the other new face";
    guard.toggle(w);  // and leaves again
    EXPECT_TRUE(guard.is_face(U, V, A));
    EXPECT_FALSE(guard.is_face(U, A, B));
}

}  // namespace
