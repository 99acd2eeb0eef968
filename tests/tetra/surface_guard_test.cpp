// The boundary guard: a wedge tet (u, v, a, b) that would join the mesh
// across its two boundary faces (u, v, a) and (u, v, b), against one more
// boundary face nearby. The wedge spans x, y >= 0, x + y <= 1 - |z| around
// the z axis; each face below is placed by hand inside, across or beside it.
#include <gtest/gtest.h>

#include <CGAL/Exact_predicates_exact_constructions_kernel.h>
#include <CGAL/intersections.h>

#include <algorithm>
#include <array>
#include <random>
#include <set>
#include <vector>

#include "block_mesh.h"
#include "kit/tet_layout.h"
#include "tetra/detail/mesh_topology.h"
#include "tetra/kor_surface_guard.h"

namespace {

using P3 = std::array<float, 3>;

constexpr int32_t kU = 0, kV = 1, kA = 2, kB = 3;

struct GuardScene {
    std::vector<float> P;
    std::vector<int32_t> faces;
    int32_t add(const P3& p) {
        for (float c : p) P.push_back(c);
        return int32_t(P.size() / 3 - 1);
    }
    P3 at(int32_t v) const { return {P[3 * size_t(v)], P[3 * size_t(v) + 1], P[3 * size_t(v) + 2]}; }
    std::vector<int32_t> faces_of(int32_t v) const {  // the faces that hold v
        std::vector<int32_t> out;
        for (size_t f = 0; f < faces.size(); f += 3)
            if (faces[f] == v || faces[f + 1] == v || faces[f + 2] == v)
                out.insert(out.end(), &faces[f], &faces[f] + 3);
        return out;
    }
};

GuardScene wedge_scene(bool with_old_faces) {
    GuardScene s;
    s.add({0, 0, 1});
    s.add({0, 0, -1});
    s.add({1, 0, 0});
    s.add({0, 1, 0});
    if (with_old_faces) s.faces = {kU, kV, kA, kU, kV, kB};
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
        {"a face sharing corner a, outside", {node(kA), at(2, -1, 0), at(2, 1, 0.3f)}, true},
        {"a corner inside", {at(0.2f, 0.2f, 0), at(2, 2, 0.5f), at(2, 3, -0.5f)}, false},
        {"a corner exactly on a new face", {at(0.5f, 0.5f, 0), at(2, 2, 0.5f), at(2, 2, -0.5f)}, false},
        {"an edge through, corners outside", {at(0.2f, 0.2f, -0.9f), at(0.2f, 0.2f, 0.9f), at(3, 3, 0)}, false},
        {"a face the wedge's edge u-v pierces", {at(-1, -1, 0), at(4, -1, 0), at(-1, 4, 0)}, false},
        {"a face sharing corner a, entering", {node(kA), at(-1, 0.5f, 0), at(-1, 0.6f, 0.1f)}, false},
        {"a face sharing edge a-b, folded into the wedge", {node(kA), node(kB), at(0.1f, 0.1f, 0.05f)}, false},
    };
    for (const auto& c : cases) {
        GuardScene s = wedge_scene(true);
        for (const Corner& k : c.face) s.faces.push_back(k.id >= 0 ? k.id : s.add(k.p));
        const tn::SurfaceGuard guard(s.P, s.faces);
        const int32_t w[4] = {kU, kV, kA, kB};
        EXPECT_EQ(guard.may_fill(w), c.allowed) << c.name;
        const int32_t turned[4] = {kV, kU, kA, kB};  // the answer does not depend on the corner order
        EXPECT_EQ(guard.may_fill(turned), c.allowed) << c.name;
    }
}

// Tets and faces with corners on a 4 x 4 x 4 lattice, so that many touch
// at a corner, along an edge or in a plane, the face sharing no node, one
// or two with the tet: the tet may join exactly when CGAL finds the closed
// triangle and the closed tet meeting nowhere but in the nodes they share
// (their corner, or their edge). Faces with their corners on a line are
// left out: the guard refuses them wherever it looks.
TEST(SurfaceGuard, FaceAgainstTetAsCgalSeesIt) {
    using K = CGAL::Exact_predicates_exact_constructions_kernel;
    using Point = K::Point_3;
    uint32_t seed = 2718;
    auto next = [&](uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 16) % n;
    };
    auto point = [](const GuardScene& s, int32_t v) {
        const P3 p = s.at(v);
        return Point(p[0], p[1], p[2]);
    };
    int compared[3] = {0, 0, 0}, met[3] = {0, 0, 0};
    for (int round = 0; round < 6000; ++round) {
        GuardScene s;
        for (int k = 0; k < 4; ++k) s.add({float(next(4)), float(next(4)), float(next(4))});
        const int shared = int(next(3));
        int32_t F[3];
        for (int i = 0; i < 3; ++i)
            F[i] = i < shared ? int32_t(3 - i) : s.add({float(next(4)), float(next(4)), float(next(4))});
        const K::Tetrahedron_3 tet(point(s, 0), point(s, 1), point(s, 2), point(s, 3));
        const K::Triangle_3 tri(point(s, F[0]), point(s, F[1]), point(s, F[2]));
        if (tet.is_degenerate() || tri.is_degenerate()) continue;
        // where they meet, as points: a point, a segment or a polygon's corners
        std::vector<Point> common;
        if (const auto x = CGAL::intersection(tri, tet)) {
            if (const Point* p = boost::get<Point>(&*x)) common = {*p};
            if (const K::Segment_3* e = boost::get<K::Segment_3>(&*x)) common = {e->source(), e->target()};
            if (const K::Triangle_3* t = boost::get<K::Triangle_3>(&*x)) common = {t->vertex(0), t->vertex(1), t->vertex(2)};
            if (const auto* poly = boost::get<std::vector<Point>>(&*x)) common = *poly;
        }
        bool beyond = false;  // a meeting point off the shared corner or edge
        for (const Point& p : common) {
            if (shared == 0) beyond = true;
            if (shared == 1) beyond |= p != point(s, F[0]);
            if (shared == 2) beyond |= !K::Segment_3(point(s, F[0]), point(s, F[1])).has_on(p);
        }
        s.faces = {0, 1, 2, 0, 1, 3, F[0], F[1], F[2]};  // two faces of the tet on the boundary, and the face
        const int32_t w[4] = {0, 1, 2, 3};
        ASSERT_EQ(tn::SurfaceGuard(s.P, s.faces).may_fill(w), !beyond)
            << "round " << round << ", " << shared << " nodes shared";
        met[shared] += beyond;
        ++compared[shared];
    }
    for (int shared = 0; shared < 3; ++shared) {
        EXPECT_GT(compared[shared], 1000) << shared << " nodes shared";
        EXPECT_GT(met[shared], 100) << shared << " nodes shared: the faces must meet the tets often";
        EXPECT_GT(compared[shared] - met[shared], 100) << shared << " nodes shared: and miss them often";
    }
}

TEST(SurfaceGuard, RefusesWedgesOffTheBoundaryOrFlat) {
    GuardScene apart = wedge_scene(false);
    apart.faces = {apart.add({5, 5, 5}), apart.add({6, 5, 5}), apart.add({5, 6, 5})};
    const int32_t w[4] = {kU, kV, kA, kB};
    EXPECT_FALSE(tn::SurfaceGuard(apart.P, apart.faces).may_fill(w)) << "no face of the wedge on the boundary";

    GuardScene flat = wedge_scene(true);
    flat.P[3 * kB + 2] = 0;
    flat.P[3 * kB + 0] = -1;  // b on the line through a and the axis: u, v, a, b coplanar
    flat.P[3 * kB + 1] = 0;
    EXPECT_FALSE(tn::SurfaceGuard(flat.P, flat.faces).may_fill(w)) << "flat wedge";
}

TEST(SurfaceGuard, ToggleTracksTheBoundary) {
    GuardScene s = wedge_scene(true);
    tn::SurfaceGuard guard(s.P, s.faces);
    const int32_t w[4] = {kU, kV, kA, kB};
    guard.toggle(w);  // the wedge joins: its two old faces go, its two new faces come
    EXPECT_FALSE(guard.is_face(kU, kV, kA));
    EXPECT_FALSE(guard.is_face(kB, kV, kU));
    EXPECT_TRUE(guard.is_face(kA, kB, kU));
    EXPECT_TRUE(guard.is_face(kV, kB, kA));
    EXPECT_EQ(guard.faces(), 2u);
    // the new faces are in the index: a second wedge over them is checked against them
    const int32_t far = s.add({0.9f, 0.9f, 0});
    const int32_t over[4] = {kU, kA, kB, far};
    EXPECT_TRUE(guard.may_fill(over));
    const int32_t below = s.add({0.3f, 0.3f, -0.5f});  // past the new face (v, a, b)
    const int32_t through[4] = {kU, kA, kB, below};
    EXPECT_FALSE(guard.may_fill(through)) << "a tet reaching through the other new face";
    guard.toggle(w);  // and leaves again
    EXPECT_TRUE(guard.is_face(kU, kV, kA));
    EXPECT_FALSE(guard.is_face(kU, kA, kB));
}

// Many tets joining and leaving over a few nodes: every face's presence
// follows a plain set of sorted triples, through the growth of the index
// and through removals inside runs of colliding keys.
TEST(SurfaceGuard, ToggleKeepsTheFacesASetKeeps) {
    constexpr int32_t kNodes = 12;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> coord(0.0f, 1.0f);
    GuardScene s;
    for (int32_t v = 0; v < kNodes; ++v) s.add({coord(rng), coord(rng), coord(rng)});
    tn::SurfaceGuard guard(s.P, s.faces);
    std::set<std::array<int32_t, 3>> model;
    std::uniform_int_distribution<int32_t> node(0, kNodes - 1);
    int checked = 0;
    for (int step = 1; step <= 3000; ++step) {
        std::array<int32_t, 4> w{};
        for (int k = 0; k < 4; ++k) {
            do w[size_t(k)] = node(rng);
            while (std::find(w.begin(), w.begin() + k, w[size_t(k)]) != w.begin() + k);
        }
        guard.toggle(w.data());
        for (const auto& f : {std::array<int32_t, 3>{w[1], w[2], w[3]}, {w[0], w[2], w[3]}, {w[0], w[1], w[3]},
                              {w[0], w[1], w[2]}}) {
            std::array<int32_t, 3> key = f;
            std::sort(key.begin(), key.end());
            if (!model.erase(key)) model.insert(key);
        }
        if (step % 100 != 0) continue;
        ASSERT_EQ(guard.faces(), model.size()) << "after " << step << " toggles";
        for (int32_t a = 0; a < kNodes; ++a)
            for (int32_t b = a + 1; b < kNodes; ++b)
                for (int32_t c = b + 1; c < kNodes; ++c) {
                    ASSERT_EQ(guard.is_face(c, a, b), model.count({a, b, c}) != 0)
                        << a << " " << b << " " << c << " after " << step << " toggles";
                    ++checked;
                }
    }
    EXPECT_EQ(checked, 30 * 220);
}

// kA boundary node v at the origin with a flat fan of four boundary faces
// (the mesh below, z < 0) and, above a narrow gap, other parts of the
// boundary. v moves in a straight line; its faces sweep the space between.
struct Fan : GuardScene {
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

namespace {

// Two triangulated sheets of 9 x 9 nodes, unit spacing, at z = 0 and z =
// 0.3: the boundary on both sides of a narrow gap. The batch nodes are the
// inner nodes at even (i, j) of the lower sheet and those at even or, with
// `odd_above`, odd (i, j) of the upper one (no two share a face), the lower
// sheet's first.
struct Sheets : GuardScene {
    static constexpr int kN = 9;
    std::vector<int32_t> batch;
    explicit Sheets(bool odd_above = false) {
        for (float z : {0.0f, 0.3f}) {
            const int first = z > 0 && odd_above ? 1 : 2;
            const auto base = int32_t(P.size() / 3);
            for (int j = 0; j < kN; ++j)
                for (int i = 0; i < kN; ++i) add({float(i), float(j), z});
            auto id = [&](int i, int j) { return base + j * kN + i; };
            for (int j = 0; j + 1 < kN; ++j)
                for (int i = 0; i + 1 < kN; ++i) {
                    faces.insert(faces.end(), {id(i, j), id(i + 1, j), id(i + 1, j + 1)});
                    faces.insert(faces.end(), {id(i, j), id(i + 1, j + 1), id(i, j + 1)});
                }
            for (int j = first; j + 1 < kN; j += 2)
                for (int i = first; i + 1 < kN; i += 2) batch.push_back(id(i, j));
        }
    }
};
}  // namespace

// The moves kept when each is tested, one by one in batch order, against
// the boundary the earlier kept ones left (lifted, moved and entered again).
template <class S>
std::vector<bool> kept_one_by_one(S s, const std::vector<P3>& to) {
    tn::SurfaceGuard guard(s.P, s.faces);
    const uint32_t since = guard.stamp();
    std::vector<bool> kept;
    for (size_t r = 0; r < s.batch.size(); ++r) {
        const int32_t v = s.batch[r];
        const std::vector<int32_t> faces = s.faces_of(v);
        const double q[3] = {to[r][0], to[r][1], to[r][2]};
        kept.push_back(guard.may_move(v, q, faces, since));
        if (!kept.back()) continue;
        guard.lift(faces);
        std::copy(to[r].begin(), to[r].end(), &s.P[3 * size_t(v)]);
        guard.enter(faces);
    }
    return kept;
}

// The same moves decided as a batch: each against the earlier ones alone,
// then kept unless it met an earlier kept one. Makes the kept moves in `s`
// and shifts their faces in `guard`. Counts the moves that met only earlier
// moves that were themselves refused.
template <class S>
std::vector<bool> kept_as_batch(S& s, tn::SurfaceGuard& guard, const std::vector<P3>& to, int& met_refused) {
    tn::SurfaceGuard::Batch batch;
    batch.rank.assign(s.P.size() / 3, -1);
    for (size_t r = 0; r < s.batch.size(); ++r) {
        const int32_t v = s.batch[r];
        batch.rank[size_t(v)] = int32_t(r);
        batch.to.insert(batch.to.end(), to[r].begin(), to[r].end());
        const std::vector<int32_t> faces = s.faces_of(v);
        batch.faces.insert(batch.faces.end(), faces.begin(), faces.end());
        batch.start.push_back(uint32_t(batch.faces.size() / 3));
    }
    guard.index_batch(batch);
    std::vector<bool> kept;
    std::vector<int32_t> met;
    for (size_t r = 0; r < s.batch.size(); ++r) {
        const double q[3] = {to[r][0], to[r][1], to[r][2]};
        const bool free = guard.earlier_moves_met(s.batch[r], q, s.faces_of(s.batch[r]), batch, met);
        bool blocked = !free;
        for (int32_t e : met) blocked |= kept[size_t(e)];
        met_refused += free && !met.empty() && !blocked;
        kept.push_back(!blocked);
    }
    std::vector<int32_t> moved;
    for (size_t r = 0; r < s.batch.size(); ++r) {
        if (!kept[r]) continue;
        std::copy(to[r].begin(), to[r].end(), &s.P[3 * size_t(s.batch[r])]);
        const std::vector<int32_t> faces = s.faces_of(s.batch[r]);
        moved.insert(moved.end(), faces.begin(), faces.end());
    }
    guard.shift(moved);
    return kept;
}

// The lower batch nodes where (i + j) / 2 is even move up by 0.2 (the
// others stay out of the batch), every upper one down by 0.2: alone each
// move is free, but an upper node whose lower partner moved comes down onto
// its raised fan.
TEST(SurfaceGuard, BatchRefusesMovesOntoEarlierOnes) {
    Sheets s;
    std::vector<int32_t> batch;
    std::vector<P3> to;
    std::vector<bool> expected;
    for (int32_t v : s.batch) {
        const int i = int(s.P[3 * size_t(v)]), j = int(s.P[3 * size_t(v) + 1]);
        const bool lower_moves = (i / 2 + j / 2) % 2 == 0;
        if (s.P[3 * size_t(v) + 2] == 0) {
            if (!lower_moves) continue;
            to.push_back({float(i), float(j), 0.2f});
            expected.push_back(true);
        } else {
            to.push_back({float(i), float(j), 0.1f});
            expected.push_back(!lower_moves);
        }
        batch.push_back(v);
    }
    s.batch = batch;
    tn::SurfaceGuard guard(s.P, s.faces);
    for (size_t r = 0; r < s.batch.size(); ++r) {
        const double q[3] = {to[r][0], to[r][1], to[r][2]};
        ASSERT_TRUE(guard.may_move(s.batch[r], q, s.faces_of(s.batch[r]))) << "free alone: move " << r;
    }
    EXPECT_EQ(kept_one_by_one(s, to), expected);
    int met_refused = 0;
    EXPECT_EQ(kept_as_batch(s, guard, to, met_refused), expected);
}

namespace {

// Three fans: a wide one above (z = 0.3) and two small ones below it,
// left and right. Each coming up meets the wide one coming down, but not
// the other small one. With the left fan's move first, the wide one is
// refused and the right one, which met only the wide one's move, is kept.
struct ThreeFans : GuardScene {
    std::vector<int32_t> batch;
    int32_t fan(float x, float z, float r) {
        const int32_t c = add({x, 0, z});
        const int32_t ring[4] = {add({x + r, 0, z}), add({x, r, z}), add({x - r, 0, z}), add({x, -r, z})};
        for (int k = 0; k < 4; ++k) faces.insert(faces.end(), {c, ring[k], ring[(k + 1) % 4]});
        return c;
    }
};
}  // namespace

TEST(SurfaceGuard, BatchKeepsAMoveThatMetOnlyARefusedOne) {
    const struct {
        const char* name;
        bool left_moves;
        std::vector<bool> expected;  // (left,) wide, right
        int met_refused;
    } cases[] = {
        {"left, wide, right", true, {true, false, true}, 1},
        {"wide, right", false, {true, false}, 0},
    };
    for (const auto& c : cases) {
        ThreeFans s;
        const int32_t left = s.fan(-1, 0, 0.5f), wide = s.fan(0, 0.3f, 2), right = s.fan(1, 0, 0.5f);
        std::vector<P3> to;
        if (c.left_moves) {
            s.batch.push_back(left);
            to.push_back({-1, 0, 0.25f});
        }
        s.batch.push_back(wide);
        to.push_back({0, 0, 0.1f});
        s.batch.push_back(right);
        to.push_back({1, 0, 0.25f});
        tn::SurfaceGuard guard(s.P, s.faces);
        for (size_t r = 0; r < s.batch.size(); ++r) {
            const double q[3] = {to[r][0], to[r][1], to[r][2]};
            ASSERT_TRUE(guard.may_move(s.batch[r], q, s.faces_of(s.batch[r]))) << c.name << ": free alone, move " << r;
        }
        EXPECT_EQ(kept_one_by_one(s, to), c.expected) << c.name;
        int met_refused = 0;
        EXPECT_EQ(kept_as_batch(s, guard, to, met_refused), c.expected) << c.name;
        EXPECT_EQ(met_refused, c.met_refused) << c.name;
    }
}

// Random moves of both sheets' batch nodes (the upper ones above or between
// the lower ones, the order shuffled), each free alone: the batch keeps exactly
// the moves that testing them one by one keeps, also where a move met only
// earlier moves that were refused; and the shifted index answers every
// later question as an index built afresh at the new places.
TEST(SurfaceGuard, BatchKeepsWhatOneByOneKeeps) {
    uint32_t seed = 12345;
    auto uniform = [&](float lo, float hi) {
        seed = seed * 1664525u + 1013904223u;
        return lo + (hi - lo) * float(seed >> 8) / float(1u << 24);
    };
    int refused = 0, met_refused = 0, compared = 0, probes = 0;
    for (int round = 0; round < 40; ++round) {
        Sheets s(round % 2 == 1);
        for (size_t r = s.batch.size(); r > 1; --r)
            std::swap(s.batch[r - 1], s.batch[size_t(uniform(0, float(r) - 0.01f))]);
        tn::SurfaceGuard guard(s.P, s.faces);
        std::vector<P3> to;
        for (int32_t v : s.batch) {
            const P3 q = s.at(v);
            const double d[3] = {uniform(-0.9f, 0.9f), uniform(-0.9f, 0.9f), uniform(-0.28f, 0.28f)};
            P3 moved = {q[0] + float(d[0]), q[1] + float(d[1]), q[2] + float(d[2])};
            const double qd[3] = {moved[0], moved[1], moved[2]};
            to.push_back(guard.may_move(v, qd, s.faces_of(v)) ? moved : q);  // the fit offers only free moves
        }
        // a node whose target is its place does not sweep: drop those from the batch
        std::vector<int32_t> batch;
        std::vector<P3> moving;
        for (size_t r = 0; r < s.batch.size(); ++r)
            if (to[r] != s.at(s.batch[r])) {
                batch.push_back(s.batch[r]);
                moving.push_back(to[r]);
            }
        s.batch = batch;
        const std::vector<bool> one = kept_one_by_one(s, moving);
        const std::vector<bool> together = kept_as_batch(s, guard, moving, met_refused);
        ASSERT_EQ(together, one) << "round " << round;
        compared += int(one.size());
        for (bool k : one) refused += !k;
        const tn::SurfaceGuard fresh(s.P, s.faces);
        for (int32_t v = 0; v < int32_t(s.P.size() / 3); v += 7) {
            const P3 p = s.at(v);
            const double q[3] = {p[0] + uniform(-0.3f, 0.3f), p[1] + uniform(-0.3f, 0.3f), p[2] + uniform(-0.35f, 0.35f)};
            const std::vector<int32_t> faces = s.faces_of(v);
            ASSERT_EQ(guard.may_move(v, q, faces), fresh.may_move(v, q, faces)) << "round " << round << ", node " << v;
            ++probes;
        }
    }
    EXPECT_GT(compared, 400);
    EXPECT_GT(refused, 5) << "the moves must meet each other";
    EXPECT_GT(probes, 500);
}

// Node moves on the two sheets, jittered, against CGAL's exact
// intersections: a move is free exactly when no sweep (a fan face's edge
// opposite the node, the node now and its target) is flat and no boundary
// face without the node meets a sweep beyond the nodes they share.
TEST(SurfaceGuard, NodeMovesAsCgalSeesThem) {
    using K = CGAL::Exact_predicates_exact_constructions_kernel;
    using Point = K::Point_3;
    uint32_t seed = 4242;
    auto uniform = [&](float lo, float hi) {
        seed = seed * 1664525u + 1013904223u;
        return lo + (hi - lo) * float(seed >> 8) / float(1u << 24);
    };
    auto free_as_cgal_sees_it = [](const GuardScene& s, int32_t v, const P3& to) {
        auto point = [&](int32_t u) {
            const P3 p = u < 0 ? to : s.at(u);
            return Point(p[0], p[1], p[2]);
        };
        const std::vector<int32_t> fan = s.faces_of(v);
        for (size_t f = 0; f < fan.size(); f += 3) {
            std::vector<int32_t> ring;
            for (int k = 0; k < 3; ++k)
                if (fan[f + size_t(k)] != v) ring.push_back(fan[f + size_t(k)]);
            const K::Tetrahedron_3 sweep(point(ring[0]), point(ring[1]), point(v), point(-1));
            if (sweep.is_degenerate()) return false;
            for (size_t g = 0; g < s.faces.size(); g += 3) {
                const int32_t* G = &s.faces[g];
                if (G[0] == v || G[1] == v || G[2] == v) continue;
                std::vector<Point> shared;
                for (int k = 0; k < 3; ++k)
                    if (G[k] == ring[0] || G[k] == ring[1]) shared.push_back(point(G[k]));
                const K::Triangle_3 tri(point(G[0]), point(G[1]), point(G[2]));
                std::vector<Point> common;
                if (const auto x = CGAL::intersection(tri, sweep)) {
                    if (const Point* p = boost::get<Point>(&*x)) common = {*p};
                    if (const K::Segment_3* e = boost::get<K::Segment_3>(&*x)) common = {e->source(), e->target()};
                    if (const K::Triangle_3* t = boost::get<K::Triangle_3>(&*x))
                        common = {t->vertex(0), t->vertex(1), t->vertex(2)};
                    if (const auto* poly = boost::get<std::vector<Point>>(&*x)) common = *poly;
                }
                for (const Point& p : common) {
                    const bool at_shared = (shared.size() == 1 && p == shared[0]) ||
                                           (shared.size() == 2 && K::Segment_3(shared[0], shared[1]).has_on(p));
                    if (!at_shared) return false;
                }
            }
        }
        return true;
    };
    int compared = 0, refused = 0;
    for (int round = 0; round < 6; ++round) {
        Sheets s(round % 2 == 1);
        for (size_t k = 2; k < s.P.size(); k += 3) s.P[k] += uniform(-0.05f, 0.05f);
        const tn::SurfaceGuard guard(s.P, s.faces);
        for (int32_t v = 0; v < int32_t(s.P.size() / 3); v += 3) {
            const P3 p = s.at(v);
            const P3 to = {p[0] + uniform(-0.8f, 0.8f), p[1] + uniform(-0.8f, 0.8f), p[2] + uniform(-0.5f, 0.5f)};
            const double q[3] = {to[0], to[1], to[2]};
            const bool free = free_as_cgal_sees_it(s, v, to);
            ASSERT_EQ(guard.may_move(v, q, s.faces_of(v)), free) << "round " << round << ", node " << v;
            ++compared;
            refused += !free;
        }
    }
    EXPECT_GT(compared, 300);
    EXPECT_GT(refused, 50) << "the sweeps must meet the other sheet or the fan's neighbours often";
    EXPECT_GT(compared - refused, 50) << "and miss them often";
}

// The exterior faces of a block of cubes with tets left out (a tunnel, a
// closed hole and a notch in the side), against the links found from a map
// of every face: the faces of one tet, in tet order, each with its tet's
// corners.
TEST(SurfaceGuard, ExteriorFacesAreTheFacesOfOneTet) {
    const auto block = tess_test::block_mesh(7, 6, 5, [](double x, double y, double z) {
        const bool tunnel = x > 2 && x < 3 && z > 1 && z < 2;
        const bool hole = x > 4 && x < 5 && y > 2 && y < 4 && z > 2 && z < 3 && x + y + z < 10.9;
        const bool notch = y < 1 && x + z < 2.5;
        return tunnel || hole || notch ? 0 : 1;
    });
    const tn::TetOut& mesh = block.mesh;
    const std::vector<int32_t> across = tess_test::links_by_face_map(mesh);
    std::vector<int32_t> expected;
    for (size_t t = 0; t < mesh.labels.size(); ++t)
        for (int k = 0; k < 4; ++k)
            if (across[4 * t + size_t(k)] == tn::sliver::kNone)
                for (int m = 0; m < 3; ++m) expected.push_back(mesh.tets[4 * t + size_t(tn::kFaceOf[k][m])]);
    const tn::sliver::MeshTopology topo(block.nodes.lab.size(), mesh);
    EXPECT_EQ(tn::exterior_faces(mesh, topo), expected);
    // the outer surface of 7 x 6 x 5 nodes alone would be 2 (6 5 + 6 4 + 5 4) 2 = 296 faces
    EXPECT_GT(expected.size() / 3, 296u);
}
