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
        for (float c : p) P.push_back(c);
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

// A boundary node v at the origin with a flat fan of four boundary faces
// (the mesh below, z < 0) and, above a narrow gap, other parts of the
// boundary. v moves in a straight line; its faces sweep the space between.
struct Fan : Scene {
    static constexpr int32_t Vn = 0;
    std::vector<int32_t> fan;  // v's faces
    Fan() {
        add({0, 0, 0});
        const int32_t r[4] = {add({1, 0, 0}), add({0, 1, 0}), add({-1, 0, 0}), add({0, -1, 0})};
        for (int k = 0; k < 4; ++k) fan.insert(fan.end(), {Vn, r[k], r[(k + 1) % 4]});
        faces = fan;
    }
    void face(const P3& a, const P3& b, const P3& c) { faces.insert(faces.end(), {add(a), add(b), add(c)}); }
};

TEST(SurfaceGuard, NodeMovesAgainstTheBoundaryNearby) {
    const struct {
        const char* name;
        std::vector<std::array<P3, 3>> others;  // boundary faces without v
        std::array<double, 3> to;
        bool allowed;
    } cases[] = {
        {"up, short of a sheet above", {{{{-2, -2, 0.3f}, {3, -2, 0.3f}, {-2, 3, 0.3f}}}}, {0, 0, 0.2}, true},
        {"up, through the sheet", {{{{-2, -2, 0.3f}, {3, -2, 0.3f}, {-2, 3, 0.3f}}}}, {0, 0, 0.5}, false},
        {"up, to the sheet (touching)", {{{{-2, -2, 0.3f}, {3, -2, 0.3f}, {-2, 3, 0.3f}}}}, {0, 0, 0.3f}, false},
        {"down, away from the sheet", {{{{-2, -2, 0.3f}, {3, -2, 0.3f}, {-2, 3, 0.3f}}}}, {0, 0, -0.3}, true},
        // at the end the small face lies under v's faces, crossing none of
        // them: only the sweep shows that the boundary passed it
        {"up, past a small face it would swallow", {{{{0.1f, 0.1f, 0.25f}, {0.15f, 0.1f, 0.25f}, {0.1f, 0.15f, 0.26f}}}},
         {0, 0, 0.5}, false},
        {"up, beside a face near the fan's corner, boxes overlapping",
         {{{{0.8f, 0.8f, 0.05f}, {0.9f, 0.7f, 0.4f}, {0.7f, 0.9f, 0.4f}}}}, {0, 0, 0.5}, true},
        {"within the fan's plane (a flat sweep)", {}, {0.2, 0.1, 0}, false},
    };
    for (const auto& c : cases) {
        Fan s;
        for (const auto& f : c.others) s.face(f[0], f[1], f[2]);
        const tn::SurfaceGuard guard(s.P, s.faces);
        EXPECT_EQ(guard.may_move(Fan::Vn, c.to.data(), s.fan), c.allowed) << c.name;
    }
}

TEST(SurfaceGuard, MovesShareARingNodeWithTheirNeighbours) {
    Fan s;
    // a face beside the fan on the ring node (1, 0, 0), folded up over the
    // fan's corner, and one flat beside it
    const int32_t ring = 1;
    const int32_t up = s.add({0.3f, 0.2f, 0.2f}), out = s.add({2, 0, 0}), side = s.add({1.5f, 1, 0});
    s.faces.insert(s.faces.end(), {ring, out, side});
    {
        const tn::SurfaceGuard guard(s.P, s.faces);
        const double to[3] = {0, 0, 0.5};
        EXPECT_TRUE(guard.may_move(Fan::Vn, to, s.fan)) << "a flat neighbour on a shared ring node";
    }
    s.faces.insert(s.faces.end(), {ring, out, up});
    const tn::SurfaceGuard guard(s.P, s.faces);
    const double to[3] = {0, 0, 0.5};
    EXPECT_FALSE(guard.may_move(Fan::Vn, to, s.fan)) << "a neighbour folded over the fan";
    const double low[3] = {0, 0, 0.1};
    EXPECT_TRUE(guard.may_move(Fan::Vn, low, s.fan)) << "a short move under the fold";
}

// When other nodes move, their faces are lifted from the index before and
// entered after; the guard then tests against their new places.
TEST(SurfaceGuard, LiftAndEnterFollowMovedFaces) {
    Fan s;
    s.face({-2, -2, 0.3f}, {3, -2, 0.3f}, {-2, 3, 0.3f});
    const std::vector<int32_t> sheet(s.faces.end() - 3, s.faces.end());
    tn::SurfaceGuard guard(s.P, s.faces);
    const double to[3] = {0, 0, 0.5};
    EXPECT_FALSE(guard.may_move(Fan::Vn, to, s.fan));
    guard.lift(sheet);
    for (int32_t v : sheet) s.P[3 * size_t(v) + 2] = 0.8f;  // the sheet moves up, out of the way
    guard.enter(sheet);
    EXPECT_TRUE(guard.may_move(Fan::Vn, to, s.fan));
    guard.lift(sheet);
    for (int32_t v : sheet) s.P[3 * size_t(v) + 0] += 40.0f;  // far off, into cells the index never held
    guard.enter(sheet);
    guard.lift(sheet);
    for (int32_t v : sheet) {  // and back, down to where it blocks the move
        s.P[3 * size_t(v) + 0] -= 40.0f;
        s.P[3 * size_t(v) + 2] = 0.3f;
    }
    guard.enter(sheet);
    EXPECT_FALSE(guard.may_move(Fan::Vn, to, s.fan));
}

}  // namespace
