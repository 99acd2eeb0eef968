// Local vertex moves: after every move the tets equal a fresh build of the
// moved points (and CGAL's where the tetrahedralization is unique), and
// every give-up leaves each array of the mesh byte for byte as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>

#include "kit/predicates.h"
#include "kit/support/kit_oracle.h"
#include "tess_fixture.h"
#include "tetra/detail/local_move.h"

namespace {

using tn::tess::MoveResult;
using Quad = std::array<uint32_t, 4>;

// Every array of a TetMesh, for byte-for-byte comparison.
struct Snapshot {
    std::vector<double> xyz;
    std::vector<uint64_t> inc_tet, tet_neigh, deleted_tets;
    std::vector<uint8_t> vertex_flag;
    std::vector<uint32_t> tet_node, tet_mark;

    explicit Snapshot(const tn::TetMesh& m)
        : inc_tet(m.inc_tet), tet_neigh(m.tet_neigh), deleted_tets(m.deleted_tets), vertex_flag(m.vertex_flag),
          tet_node(m.tet_node), tet_mark(m.tet_mark) {
        for (const tn::genericPoint& p : m.vertices) xyz.insert(xyz.end(), p.xyz(), p.xyz() + 3);
    }
    bool operator==(const Snapshot& o) const {
        return xyz.size() == o.xyz.size() && std::memcmp(xyz.data(), o.xyz.data(), 8 * xyz.size()) == 0 &&
               inc_tet == o.inc_tet && tet_neigh == o.tet_neigh && deleted_tets == o.deleted_tets &&
               vertex_flag == o.vertex_flag && tet_node == o.tet_node && tet_mark == o.tet_mark;
    }
};

bool on_hull(const tn::TetMesh& m, uint32_t v) {
    std::vector<uint64_t> star;
    m.VTfull(v, star);
    return std::any_of(star.begin(), star.end(), [&](uint64_t t) { return m.isGhost(t); });
}

std::vector<float> as_floats(const std::vector<double>& xyz) { return std::vector<float>(xyz.begin(), xyz.end()); }

bool has_point(const std::vector<double>& xyz, const double p[3]) {
    for (size_t i = 0; i < xyz.size(); i += 3)
        if (xyz[i] == p[0] && xyz[i + 1] == p[1] && xyz[i + 2] == p[2]) return true;
    return false;
}

// A point set with a way of picking targets; all values float-exact so that
// CGAL can be fed the same points through the shared fixture.
struct Cloud {
    const char* name;
    bool unique;  // general position: CGAL's tetrahedralization is the kit's
    std::vector<double> (*points)(std::mt19937_64&);
    double small;  // size of a small move
    double grid;   // targets rounded to multiples of this (0: not rounded)
};

std::vector<double> random_cloud(std::mt19937_64& rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<double> xyz(3 * 300);
    for (double& c : xyz) c = u(rng);
    return xyz;
}

std::vector<double> jittered_lattice(std::mt19937_64& rng) {
    std::vector<double> xyz = kor_test::lattice_points(7, 7, 7);
    std::uniform_real_distribution<float> u(-0.05f, 0.05f);
    for (double& c : xyz) c = float(c + u(rng));
    return xyz;
}

std::vector<double> exact_lattice(std::mt19937_64&) { return kor_test::lattice_points(7, 7, 7); }

const Cloud kClouds[] = {
    {"random", true, random_cloud, 0.02, 0},
    {"jittered-lattice", true, jittered_lattice, 0.1, 0},
    {"exact-lattice", false, exact_lattice, 0.25, 0.25},
};

class Moves : public ::testing::TestWithParam<Cloud> {};

// Random vertices, each moved a little or to a random point of the box (far
// past its star), until 60 moves succeeded; a hull vertex must give up.
TEST_P(Moves, EachMoveGivesTheFreshTetrahedralization) {
    const Cloud& c = GetParam();
    const uint64_t seed = 23;
    std::mt19937_64 rng(seed);
    std::vector<double> xyz = c.points(rng);
    const uint32_t n = uint32_t(xyz.size() / 3);
    tn::TetMesh mesh = kor_test::delaunay(xyz);
    double lo = 1e30, hi = -1e30;
    for (double x : xyz) lo = std::min(lo, x), hi = std::max(hi, x);

    std::uniform_int_distribution<uint32_t> pick(0, n - 1);
    std::uniform_real_distribution<double> small(-c.small, c.small), box(lo, hi);
    auto round_to = [&](double x) { return c.grid > 0 ? std::round(x / c.grid) * c.grid : double(float(x)); };
    size_t moved = 0, hull = 0, compared = 0;
    for (int k = 0; k < 1000 && moved < 60; ++k) {
        const uint32_t v = pick(rng);
        const bool far = k % 2 == 1;
        double p[3];
        for (int a = 0; a < 3; ++a) p[a] = round_to(far ? box(rng) : xyz[3 * v + a] + small(rng));
        if (has_point(xyz, p)) continue;  // an equal point would take the vertex's place
        const bool was_on_hull = on_hull(mesh, v);
        const Snapshot before(mesh);
        const MoveResult r = tn::tess::move_vertex(mesh, v, p);
        if (was_on_hull) {
            ++hull;
            EXPECT_EQ(r, MoveResult::OnHull);
            EXPECT_TRUE(Snapshot(mesh) == before);
            continue;
        }
        ASSERT_EQ(r, MoveResult::Moved) << c.name << " seed " << seed << " move " << k << " vertex " << v;
        ++moved;
        std::copy(p, p + 3, &xyz[3 * v]);
        // The oracle's empty-sphere test is global on small meshes: every
        // tenth move; the equality with a fresh build after each.
        if (moved % 10 == 0) ASSERT_EQ(kor_test::check_delaunay(mesh), "") << c.name << " move " << k;
        const auto tets = kor_test::finite_tet_set(mesh);
        ASSERT_TRUE(tets == kor_test::finite_tet_set(kor_test::delaunay(xyz))) << c.name << " move " << k;
        if (c.unique) {
            std::vector<Quad> cgal;
            for (const Quad& q : tess_test::cgal_delaunay(as_floats(xyz)).cells) cgal.push_back(tess_test::sorted(q));
            std::sort(cgal.begin(), cgal.end());
            ASSERT_TRUE(tets == cgal) << c.name << " move " << k;
            ++compared;
        }
    }
    EXPECT_EQ(moved, 60u);
    EXPECT_GT(hull, 0u);
    EXPECT_EQ(compared, c.unique ? moved : 0u);
}

INSTANTIATE_TEST_SUITE_P(Clouds, Moves, ::testing::ValuesIn(kClouds),
                         [](const auto& info) {
                             std::string s = info.param.name;
                             std::replace(s.begin(), s.end(), '-', '_');
                             return s;
                         });

// --- Give-ups ---------------------------------------------------------------

// A tetrahedralization of the points and an apex inside their hull: the
// apex joined to each given hull triangle, ghost tets outside them. Not
// Delaunay in general; the triangles may be in any orientation.
tn::TetMesh cone_mesh(const std::vector<double>& xyz, const double apex[3], std::vector<std::array<uint32_t, 3>> hull) {
    tn::TetMesh m;
    std::vector<double> all = xyz;
    all.insert(all.end(), apex, apex + 3);
    m.init_vertices(all.data(), uint32_t(all.size() / 3));
    const uint32_t a = uint32_t(xyz.size() / 3);
    const size_t h = hull.size();
    m.resizeTets(2 * h);  // ghost g = 2 i, cone tet 2 i + 1
    for (size_t i = 0; i < h; ++i) {
        auto& t = hull[i];
        if (tn::orient3d(m.vertices[t[0]].xyz(), m.vertices[t[1]].xyz(), m.vertices[t[2]].xyz(), apex) < 0)
            std::swap(t[0], t[1]);
        const uint32_t ghost[4] = {t[0], t[1], t[2], tn::kInfinite}, cone[4] = {t[1], t[0], t[2], a};
        std::copy_n(ghost, 4, &m.tet_node[8 * i]);
        std::copy_n(cone, 4, &m.tet_node[8 * i + 4]);
        m.tet_neigh[8 * i + 3] = 8 * i + 7;
        m.tet_neigh[8 * i + 7] = 8 * i + 3;
        for (uint32_t w : cone) m.inc_tet[w] = 2 * i + 1;
    }
    // Faces through the infinite vertex or the apex meet across hull edges.
    std::map<std::array<uint64_t, 3>, uint64_t> open;
    for (uint64_t t = 0; t < 2 * h; ++t)
        for (uint32_t f = 0; f < 3; ++f) {
            uint32_t fv[3];
            m.getFaceVertices(4 * t + f, fv);
            std::sort(fv, fv + 3);
            const std::array<uint64_t, 3> key{t % 2, fv[0], fv[1]};  // the third is kInfinite or the apex
            const auto it = open.find(key);
            if (it == open.end()) {
                open[key] = 4 * t + f;
                continue;
            }
            m.tet_neigh[4 * t + f] = it->second;
            m.tet_neigh[it->second] = 4 * t + f;
            open.erase(it);
        }
    EXPECT_TRUE(open.empty());
    return m;
}

std::vector<std::array<uint32_t, 3>> hull_triangles(const tn::TetMesh& m) {
    std::vector<std::array<uint32_t, 3>> tris;
    for (uint64_t t = 0; t < m.numTets(); ++t)
        if (m.isGhost(t)) tris.push_back({m.tet_node[4 * t], m.tet_node[4 * t + 1], m.tet_node[4 * t + 2]});
    return tris;
}

std::array<uint32_t, 3> sorted3(std::array<uint32_t, 3> t) {
    std::sort(t.begin(), t.end());
    return t;
}

// The unit cube's corners around its centre, with the two triangles of
// one square face swapped for the other diagonal. `first`: the square that
// holds the smallest triangle of the result (its first link face), else
// another one.
tn::TetMesh cube_with_other_diagonal(bool first) {
    const std::vector<double> corners = kor_test::lattice_points(2, 2, 2);
    const auto hull = hull_triangles(kor_test::delaunay(corners));
    const double centre[3] = {0.5, 0.5, 0.5};
    for (int axis = 0; axis < 3; ++axis)
        for (int side = 0; side < 2; ++side) {
            std::vector<std::array<uint32_t, 3>> rest, square;
            for (const auto& t : hull) {
                bool on = true;
                for (uint32_t w : t) on = on && corners[3 * w + axis] == side;
                (on ? square : rest).push_back(t);
            }
            // The square's four corners; its other diagonal joins the two
            // corners that its triangles do not share.
            std::array<uint32_t, 3> s0 = sorted3(square[0]), s1 = sorted3(square[1]);
            std::vector<uint32_t> shared, lone;
            for (uint32_t w : s0) (std::count(s1.begin(), s1.end(), w) ? shared : lone).push_back(w);
            for (uint32_t w : s1)
                if (!std::count(s0.begin(), s0.end(), w)) lone.push_back(w);
            rest.push_back({lone[0], lone[1], shared[0]});
            rest.push_back({lone[0], lone[1], shared[1]});
            std::vector<std::array<uint32_t, 3>> keys;
            for (const auto& t : rest) keys.push_back(sorted3(t));
            const auto smallest = *std::min_element(keys.begin(), keys.end());
            const bool holds_first = smallest == sorted3(rest[rest.size() - 1]) || smallest == sorted3(rest[rest.size() - 2]);
            if (holds_first == first) return cone_mesh(corners, centre, rest);
        }
    ADD_FAILURE() << "no such square";
    return {};
}

// Points on two skew lines: their Delaunay tetrahedralization has about n^2
// tets against 4 n hull triangles, so a cone over that hull has a star far
// smaller than the local tetrahedralization that fills it.
tn::TetMesh skew_lines_cone(size_t& local_tets, size_t& star) {
    const int n = 48;
    std::vector<double> xyz;
    for (int i = 0; i < n; ++i) xyz.insert(xyz.end(), {double(i), 0.0, 0.0});
    for (int j = 0; j < n; ++j) xyz.insert(xyz.end(), {(n - 1) / 2.0, double(j) - (n - 1) / 2.0, double(n)});
    const tn::TetMesh local = kor_test::delaunay(xyz);
    local_tets = kor_test::finite_tet_set(local).size();
    const auto hull = hull_triangles(local);
    star = hull.size();
    const double apex[3] = {(n - 1) / 2.0 + 0.25, 0.125, n / 2.0};
    return cone_mesh(xyz, apex, hull);
}

// Two tets on the same four vertices glued face to face: the vertex's link
// has three vertices.
tn::TetMesh pillow() {
    tn::TetMesh m;
    const double xyz[] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    m.init_vertices(xyz, 4);
    uint32_t t0[4] = {3, 0, 1, 2};
    if (tn::orient3d(xyz + 9, xyz, xyz + 3, xyz + 6) > 0) std::swap(t0[1], t0[2]);
    const uint32_t t1[4] = {t0[1], t0[0], t0[2], t0[3]};
    m.resizeTets(2);
    std::copy_n(t0, 4, &m.tet_node[0]);
    std::copy_n(t1, 4, &m.tet_node[4]);
    const uint64_t across[4] = {4 + 1, 4 + 0, 4 + 2, 4 + 3};  // face f of tet 0 <-> face across[f] of tet 1
    for (uint32_t f = 0; f < 4; ++f) {
        m.tet_neigh[f] = across[f];
        m.tet_neigh[across[f]] = f;
    }
    for (uint32_t w = 0; w < 4; ++w) m.inc_tet[w] = 0;
    return m;
}

TEST(MoveGivesUp, TableLeavesEveryArrayAsItWas) {
    std::mt19937_64 rng(7);
    const std::vector<double> cloud = random_cloud(rng);
    const tn::TetMesh cloud_mesh = kor_test::delaunay(cloud);
    uint32_t hull_vertex = 0, inner_vertex = 0;
    while (!on_hull(cloud_mesh, hull_vertex)) ++hull_vertex;
    while (on_hull(cloud_mesh, inner_vertex)) ++inner_vertex;

    std::vector<double> doubled = cloud;
    doubled.insert(doubled.end(), &cloud[3 * 5], &cloud[3 * 5] + 3);  // vertex 300 equals vertex 5

    size_t local_tets = 0, star = 0;
    const tn::TetMesh skew = skew_lines_cone(local_tets, star);
    ASSERT_GT(local_tets, 8 * star + 64);  // the fixture exceeds the cap

    struct Case {
        const char* what;
        tn::TetMesh mesh;
        uint32_t v;
        MoveResult expect;
        double dx = 1e-3;  // the move along x
    };
    Case cases[] = {
        {"hull vertex", cloud_mesh, hull_vertex, MoveResult::OnHull},
        {"vertex in no tet", kor_test::delaunay(doubled), 300, MoveResult::NoStar},
        {"link of three vertices", pillow(), 3, MoveResult::FewLinkVertices},
        {"first link face not local", cube_with_other_diagonal(true), 8, MoveResult::NoFirstFace},
        {"cavity reaches a ghost", cube_with_other_diagonal(false), 8, MoveResult::ReachesGhost},
        // Out of the hull: a move that keeps the tets cannot serve.
        {"cavity past the cap", skew, 96, MoveResult::TooLarge, 1000.0},
    };
    for (Case& c : cases) {
        const Snapshot before(c.mesh);
        const double p[3] = {c.mesh.vertices[c.v].X() + c.dx, c.mesh.vertices[c.v].Y(), c.mesh.vertices[c.v].Z()};
        EXPECT_EQ(tn::tess::move_vertex(c.mesh, c.v, p), c.expect) << c.what;
        EXPECT_TRUE(Snapshot(c.mesh) == before) << c.what;
        EXPECT_FALSE(tn::dt_move_vertex(c.mesh, c.v, p)) << c.what;
        EXPECT_TRUE(Snapshot(c.mesh) == before) << c.what;
    }

    // A move by 0 of an interior vertex keeps the tets (not their slots).
    tn::TetMesh m = cloud_mesh;
    const double* at = cloud_mesh.vertices[inner_vertex].xyz();
    const double same[3] = {at[0], at[1], at[2]};
    EXPECT_TRUE(tn::dt_move_vertex(m, inner_vertex, same));
    EXPECT_EQ(kor_test::check_delaunay(m), "");
    EXPECT_TRUE(kor_test::finite_tet_set(m) == kor_test::finite_tet_set(cloud_mesh));

    // A cone over the hull triangles of the link's own tetrahedralization
    // is filled again by those tets: the move succeeds and the mesh is
    // Delaunay afterwards although it was not before.
    tn::TetMesh cube = cone_mesh(kor_test::lattice_points(2, 2, 2), std::array<double, 3>{0.5, 0.5, 0.5}.data(),
                                 hull_triangles(kor_test::delaunay(kor_test::lattice_points(2, 2, 2))));
    const double off_centre[3] = {0.375, 0.5, 0.625};
    EXPECT_TRUE(tn::dt_move_vertex(cube, 8, off_centre));
    EXPECT_EQ(kor_test::check_delaunay(cube), "");
}

// Stars that are not Delaunay: the coordinates of a Delaunay mesh shaken
// without changing its tets. Every move that gives up leaves the arrays
// untouched, whatever the reason.
TEST(MoveGivesUp, ShakenMeshesStayUntouched) {
    std::map<MoveResult, size_t> seen;
    for (uint64_t seed = 1; seed <= 6; ++seed) {
        std::mt19937_64 rng(seed);
        const std::vector<double> xyz = random_cloud(rng);
        tn::TetMesh shaken = kor_test::delaunay(xyz);
        std::uniform_real_distribution<double> u(-0.06, 0.06);
        for (auto& p : shaken.vertices) p.set(p.X() + u(rng), p.Y() + u(rng), p.Z() + u(rng));
        for (uint32_t v = 0; v < shaken.numVertices(); ++v) {
            tn::TetMesh m = shaken;
            const Snapshot before(m);
            const double* at = m.vertices[v].xyz();
            const double p[3] = {at[0], at[1], at[2]};
            MoveResult r = MoveResult::Moved;
            try {
                r = tn::tess::move_vertex(m, v, p);
            } catch (const std::runtime_error&) {
                // the re-insertion into a mesh that is not Delaunay may fail
            }
            ++seen[r];
            if (r != MoveResult::Moved) EXPECT_TRUE(Snapshot(m) == before) << "seed " << seed << " vertex " << v;
        }
    }
    // The reasons that only such stars give (counts fixed by the seeds).
    for (MoveResult r : {MoveResult::NoFirstFace, MoveResult::NoCavitySide, MoveResult::LinkFaceTwice,
                         MoveResult::ReachesGhost})
        EXPECT_GT(seen[r], 0u) << int(r);
}

}  // namespace
