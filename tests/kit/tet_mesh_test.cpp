// Delaunay TetMesh: validity on random and degenerate point sets, order
// independence of the result, the array operations callers use, failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "kit/support/kit_oracle.h"
#include "kit/tet_mesh.h"
#include "tetra/kor_canonical.h"

namespace {

using kor_test::check_delaunay;

// Appends a point as a tessellation pass does before inserting it.
void append_vertex(tn::TetMesh& mesh, double x, double y, double z) {
    // The three per-vertex arrays grow together, so one index addresses the same vertex in each.
    // kNoTet records that no tet holds the point yet.
    mesh.vertices.emplace_back(x, y, z);
    mesh.inc_tet.push_back(tn::kNoTet);
    mesh.vertex_flag.push_back(0);
}

struct PointSet {
    const char* name;
    std::vector<double> xyz;
};

// Random points plus every point of a 4 x 4 grid on each face of their
// bounding cube: many points coplanar with hull faces, cocircular on them.
std::vector<double> hull_coplanar_points(std::mt19937_64& rng) {
    std::vector<double> xyz = kor_test::random_points(60, rng);
    for (int axis = 0; axis < 3; ++axis)
        for (double side : {-1.0, 1.0})
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j) {
                    double p[3];
                    p[axis] = side;
                    // Steps 0 to 3 give -1, -1/3, 1/3 and 1. Points on a cube edge thus come from
                    // two faces and corners from three: 96 grid points, 56 of them distinct, so
                    // this set tests exact duplicates too.
                    p[(axis + 1) % 3] = -1.0 + i * (2.0 / 3.0);
                    p[(axis + 2) % 3] = -1.0 + j * (2.0 / 3.0);
                    xyz.insert(xyz.end(), p, p + 3);
                }
    return xyz;
}

// Random points, then copies of some of them at higher and lower indices.
std::vector<double> duplicate_points(std::mt19937_64& rng) {
    std::vector<double> xyz = kor_test::random_points(80, rng);
    // The copies take indices 0 to 4 and the originals move up by 5, so here the copy is the one
    // with the smaller index. The loop below adds ten more at 85 to 94, where the original (point
    // 10 is now 15) comes first.
    std::vector<double> out(xyz.begin(), xyz.begin() + 3 * 5);  // 5 copies in front
    out.insert(out.end(), xyz.begin(), xyz.end());
    for (int i = 10; i < 40; i += 3) out.insert(out.end(), xyz.begin() + 3 * i, xyz.begin() + 3 * i + 3);
    return out;
}

// A lattice whose zero coordinates come as both +0.0 and -0.0: equal points.
std::vector<double> signed_zero_points() {
    std::vector<double> xyz = kor_test::lattice_points(3, 3, 3);
    // Fixed before the loop, which appends to the same vector; testing against the growing size
    // would not end.
    const size_t n = xyz.size();
    for (size_t i = 0; i < n; ++i) xyz.push_back(xyz[i] == 0.0 ? -0.0 : xyz[i]);
    for (size_t i = 0; i < n; i += 3) {  // and one negative-zero copy first
        if (xyz[i] == 0.0 && xyz[i + 1] == 0.0 && xyz[i + 2] == 0.0) {
            // At index 0 this copy precedes the equal points, so the negative zeros are what
            // represents the origin. Inserting shifts the elements the loop is reading, hence the
            // break right after it.
            xyz.insert(xyz.begin(), {-0.0, -0.0, -0.0});
            break;
        }
    }
    return xyz;
}

// One generator with a fixed seed serves the sets in turn, so adding or moving a set that draws
// from it changes the random points of the sets after it.
std::vector<PointSet> point_sets() {
    std::mt19937_64 rng(7);
    std::vector<PointSet> sets;
    sets.push_back({"random", kor_test::random_points(300, rng)});
    // The eight corners of a lattice cell lie on one sphere, so several tetrahedralizations
    // satisfy the empty-sphere property and the builder has to break ties consistently.
    sets.push_back({"lattice", kor_test::lattice_points(5, 5, 5)});
    sets.push_back({"fine lattice", kor_test::lattice_points(6, 5, 4, 0.1)});
    sets.push_back({"hull coplanar", hull_coplanar_points(rng)});
    sets.push_back({"duplicates", duplicate_points(rng)});
    sets.push_back({"signed zeros", signed_zero_points()});
    // Points on a sphere: heavily cospherical, up to rounding.
    std::vector<double> sphere;
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 8; ++j) {
            // The half step keeps the six rings between 15 and 165 degrees, so none collapses into
            // a pole and repeats one point eight times.
            const double th = 3.141592653589793 * (i + 0.5) / 6, ph = 2 * 3.141592653589793 * j / 8;
            sphere.insert(sphere.end(), {std::sin(th) * std::cos(ph), std::sin(th) * std::sin(ph), std::cos(th)});
        }
    sphere.insert(sphere.end(), {0, 0, 0});
    sets.push_back({"sphere", sphere});
    return sets;
}

TEST(TetMesh, BuildsValidDelaunayOnEveryPointSet) {
    for (const PointSet& s : point_sets()) {
        SCOPED_TRACE(s.name);
        const tn::TetMesh mesh = kor_test::delaunay(s.xyz);
        EXPECT_EQ(check_delaunay(mesh), "");
        // A finished build must leave no deleted bit or other mark behind on a tet.
        for (uint32_t t = 0; t < mesh.numTets(); ++t) EXPECT_EQ(mesh.tet_mark[t], 0u);
    }
}

// tetrahedrize, and insertion in random orders from the device path's seed
// table, give the same tets: identical arrays once canonical.
TEST(TetMesh, ResultDoesNotDependOnInsertionOrder) {
    for (const PointSet& s : point_sets()) {
        SCOPED_TRACE(s.name);
        tn::TetMesh ref = kor_test::delaunay(s.xyz);
        // Tets are stored in an order that depends on how the mesh was built, so both sides are
        // brought to canonical form before their arrays are compared entry by entry. With
        // cospherical sets, equality also shows that ties do not depend on the insertion order.
        tn::canonicalize_tets(ref);
        for (uint64_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(seed);
            std::mt19937_64 rng(seed);
            tn::TetMesh other;
            kor_test::build_by_random_insertion(other, s.xyz, rng);
            ASSERT_EQ(check_delaunay(other), "");
            tn::canonicalize_tets(other);
            EXPECT_EQ(other.tet_node, ref.tet_node);
            EXPECT_EQ(other.tet_neigh, ref.tet_neigh);
            EXPECT_EQ(other.inc_tet, ref.inc_tet);
        }
    }
}

// Incremental insertion after a build, as a tessellation pass appends nodes.
TEST(TetMesh, AppendedVerticesInsertLikeAFreshBuild) {
    std::mt19937_64 rng(11);
    const std::vector<double> xyz = kor_test::random_points(400, rng);
    tn::TetMesh mesh = kor_test::delaunay(xyz, 250);
    // The hint goes in and comes out: after an insertion it is the position in tet_node of the
    // first corner of a tet holding the new vertex, which the search below confirms, and the next
    // insertion starts from it.
    uint64_t hint = 0;
    for (uint32_t i = 250; i < 400; ++i) {
        append_vertex(mesh, xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]);
        EXPECT_EQ(mesh.insertExistingVertex(i, hint), tn::InsertResult::Inserted);
        EXPECT_NE(std::find(&mesh.tet_node[hint], &mesh.tet_node[hint] + 4, i), &mesh.tet_node[hint] + 4);
    }
    // Insertions can leave deleted slots, and the oracle expects a mesh without them.
    mesh.removeDelTets();
    EXPECT_EQ(check_delaunay(mesh), "");
    tn::TetMesh fresh = kor_test::delaunay(xyz, 400);
    EXPECT_EQ(kor_test::finite_tet_set(mesh), kor_test::finite_tet_set(fresh));
}

// The centre of a slightly uneven shell, inserted last, has most of the
// shell in its star: far more boundary vertices than the direct table of
// the star's edges takes, so the new tets are paired by hashing.
TEST(TetMesh, CavityOfTheWholeShell) {
    std::mt19937_64 rng(12);
    std::normal_distribution<double> g(0.0, 1.0);
    std::uniform_real_distribution<double> jitter(0.99, 1.01);
    std::vector<double> xyz;
    for (int i = 0; i < 300; ++i) {
        const double d[3] = {g(rng), g(rng), g(rng)};
        // Scaling a normal sample to unit length gives an even spread of directions. The radius
        // then varies by one percent, so the points are not on a common sphere but the centre
        // still sees a nearly empty ball.
        const double r = jitter(rng) / std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        xyz.insert(xyz.end(), {r * d[0], r * d[1], r * d[2]});
    }
    tn::TetMesh mesh = kor_test::delaunay(xyz);
    // Added to xyz as well as to the mesh, so that the fresh build at the end has the same 301
    // points.
    xyz.insert(xyz.end(), {0.0, 0.0, 0.0});
    append_vertex(mesh, 0.0, 0.0, 0.0);
    uint64_t hint = 0;
    ASSERT_EQ(mesh.insertExistingVertex(300, hint), tn::InsertResult::Inserted);
    mesh.removeDelTets();
    EXPECT_EQ(check_delaunay(mesh), "");
    std::vector<uint64_t> star;
    mesh.VTfull(300, star);
    std::vector<uint32_t> link;
    for (uint64_t t : star)
        for (int k = 0; k < 4; ++k)
            if (mesh.tet_node[4 * t + k] != 300) link.push_back(mesh.tet_node[4 * t + k]);
    std::sort(link.begin(), link.end());
    // std::unique removes neighbouring repeats only, hence the sort before it. The count is the
    // number of distinct vertices joined to the centre, out of the 300 in the shell.
    EXPECT_GT(std::unique(link.begin(), link.end()) - link.begin(), 200);
    EXPECT_EQ(kor_test::finite_tet_set(mesh), kor_test::finite_tet_set(kor_test::delaunay(xyz)));
}

TEST(TetMesh, DuplicateInsertionLeavesTheLaterPointOut) {
    const std::vector<double> xyz = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1, 0.2, 0.2, 0.2};
    tn::TetMesh mesh = kor_test::delaunay(xyz, 6);
    const auto before = kor_test::finite_tet_set(mesh);
    append_vertex(mesh, 0.2, 0.2, 0.2);
    uint64_t hint = 0;
    // Point 6 equals point 5. It gets no tet, the finite tets stay as they were, and the oracle
    // accepts this because the equal point with the smaller index is in the mesh. No compaction is
    // needed before that check.
    EXPECT_EQ(mesh.insertExistingVertex(6, hint), tn::InsertResult::Duplicate);
    EXPECT_EQ(mesh.inc_tet[6], tn::kNoTet);
    EXPECT_EQ(kor_test::finite_tet_set(mesh), before);
    EXPECT_EQ(check_delaunay(mesh), "");
}

TEST(TetMesh, BadHintsStillInsert) {
    std::mt19937_64 rng(5);
    const std::vector<double> xyz = kor_test::random_points(60, rng);
    enum Kind { FarOut, NoTet, DeletedSlot };
    for (Kind kind : {FarOut, NoTet, DeletedSlot}) {
        SCOPED_TRACE(int(kind));
        tn::TetMesh mesh = kor_test::delaunay(xyz, 50);
        for (uint32_t i = 50; i < 60; ++i) {
            append_vertex(mesh, xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]);
            // Hints are corner positions, so this one stands for tet 2^40, far beyond the array.
            // It is set anew for each point, so a good hint from the previous insertion cannot
            // help.
            uint64_t hint = kind == FarOut ? uint64_t(4) << 40 : tn::kNoTet;
            // Entries of deleted_tets are corner positions as well and can serve as hints
            // directly. While the list is empty the hint stays kNoTet.
            if (kind == DeletedSlot && !mesh.deleted_tets.empty()) hint = mesh.deleted_tets.front();
            EXPECT_EQ(mesh.insertExistingVertex(i, hint), tn::InsertResult::Inserted);
        }
        mesh.removeDelTets();
        EXPECT_EQ(check_delaunay(mesh), "");
    }
}

TEST(TetMesh, StarsAndFaces) {
    const std::vector<double> xyz = kor_test::lattice_points(3, 3, 3);
    tn::TetMesh mesh = kor_test::delaunay(xyz, 27);
    std::vector<uint64_t> star;
    for (uint32_t v = 0; v < 27; ++v) {
        mesh.VTfull(v, star);
        // Counted over all slots, ghosts included, as an independent measure of the star that
        // VTfull gathers.
        uint64_t expected = 0;
        for (uint64_t t = 0; t < mesh.numTets(); ++t)
            expected += std::count(&mesh.tet_node[4 * t], &mesh.tet_node[4 * t] + 4, v);
        EXPECT_EQ(star.size(), expected) << "vertex " << v;
    }
    // Every face is found from its three vertices, with both its tets.
    for (uint64_t t = 0; t < mesh.numTets(); ++t)
        for (uint32_t f = 0; f < 4; ++f) {
            uint32_t fv[3];
            mesh.getFaceVertices(4 * t + f, fv);
            uint64_t t1 = 0, t2 = 0;
            // The vertices are passed rotated, as 2, 0, 1, so the lookup may not depend on the
            // order getFaceVertices gives. The two tets may come back either way round.
            ASSERT_TRUE(mesh.getTetsFromFaceVertices(fv[2], fv[0], fv[1], t1, t2));
            const uint64_t across = tn::corner_tet(mesh.tet_neigh[4 * t + f]);
            EXPECT_TRUE((t1 == t && t2 == across) || (t1 == across && t2 == t));
        }
    uint64_t t1, t2;
    EXPECT_FALSE(mesh.getTetsFromFaceVertices(0, 13, 26, t1, t2));  // a diagonal, no face
    // Fills star first, so the check after the call on the empty mesh shows that VTfull clears old
    // contents.
    mesh.VTfull(5, star);
    tn::TetMesh empty;
    empty.VTfull(0, star);
    EXPECT_TRUE(star.empty());
}

// Deleting tets by hand (as the local moves do) and compacting.
TEST(TetMesh, RemoveDelTetsCompactsAndRelinks) {
    std::mt19937_64 rng(3);
    const std::vector<double> xyz = kor_test::random_points(40, rng);
    tn::TetMesh mesh = kor_test::delaunay(xyz, 40);
    const auto tets = kor_test::finite_tet_set(mesh);
    const uint64_t n = mesh.numTets();
    // Append three copies of live tets as deleted junk, then compact.
    mesh.resizeTets(n + 3);
    for (uint64_t t = n; t < n + 3; ++t) {
        // A deletion is recorded twice, as a bit in tet_mark and as the corner position 4 * t in
        // deleted_tets; the two must agree when compacting.
        mesh.tet_mark[t] = tn::kDeletedBit;
        mesh.deleted_tets.push_back(4 * t);
    }
    // Move tet 0 to the end and delete its old slot.
    std::copy(&mesh.tet_node[0], &mesh.tet_node[4], &mesh.tet_node[4 * (n + 1)]);
    std::copy(&mesh.tet_neigh[0], &mesh.tet_neigh[4], &mesh.tet_neigh[4 * (n + 1)]);
    mesh.tet_mark[n + 1] = 0;
    // tet_neigh gives the matching corner in the tet across a face, so following it once reaches
    // the entry that pointed at tet 0. That entry is redirected to the same face of slot n + 1.
    for (uint32_t f = 0; f < 4; ++f) mesh.tet_neigh[mesh.tet_neigh[4 * (n + 1) + f]] = 4 * (n + 1) + f;
    // inc_tet holds tet indices, not corner positions, so it is compared with 0 and set to n + 1.
    // The infinite vertex has no entry there and must be skipped.
    for (uint32_t i = 0; i < 4; ++i)
        if (mesh.tet_node[i] != tn::kInfinite && mesh.inc_tet[mesh.tet_node[i]] == 0) mesh.inc_tet[mesh.tet_node[i]] = n + 1;
    mesh.deleted_tets.erase(std::find(mesh.deleted_tets.begin(), mesh.deleted_tets.end(), 4 * (n + 1)));
    mesh.tet_mark[0] = tn::kDeletedBit;
    mesh.deleted_tets.push_back(0);
    mesh.removeDelTets();
    // Of the n + 3 slots, 0, n and n + 2 are deleted, which leaves n. Slot 0 is a gap at the
    // front, so compacting has to move a live tet and renumber the links to it.
    EXPECT_EQ(mesh.numTets(), n);
    EXPECT_EQ(check_delaunay(mesh), "");
    EXPECT_EQ(kor_test::finite_tet_set(mesh), tets);
}

TEST(TetMesh, RefusesPointSetsWithoutVolume) {
    struct Case {
        const char* name;
        std::vector<double> xyz;
    };
    // The last four cases have at least four points, so a check of the count alone would let them
    // through; the refusal must come from their geometry.
    const Case cases[] = {
        {"no points", {}},
        {"three points", {0, 0, 0, 1, 0, 0, 0, 1, 0}},
        {"coplanar", kor_test::lattice_points(4, 4, 1)},
        {"collinear", {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4}},
        {"one point many times", {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}},
        {"three distinct points", {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1, 0, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        tn::TetMesh mesh;
        mesh.init_vertices(c.xyz.data(), uint32_t(c.xyz.size() / 3));
        try {
            mesh.tetrahedrize();
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "cdt: TetMesh::init() - Input vertices do not define a volume.") << c.name;
        }
    }
    // For a coordinate that is not a number the test asks for the exception type and leaves the
    // text open.
    const std::vector<double> nan = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, std::nan("")};
    tn::TetMesh mesh;
    mesh.init_vertices(nan.data(), 4);
    EXPECT_THROW(mesh.tetrahedrize(), std::runtime_error);
}

TEST(TetMesh, FourPointsMakeOneTetAndFourGhosts) {
    const std::vector<double> xyz = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    tn::TetMesh mesh = kor_test::delaunay(xyz, 4);
    // One finite tet plus one ghost behind each of its four faces.
    EXPECT_EQ(mesh.numTets(), 5u);
    EXPECT_EQ(kor_test::finite_tet_set(mesh).size(), 1u);
    EXPECT_EQ(check_delaunay(mesh), "");
}

}  // namespace

namespace {

TEST(TetMesh, InsertionRefusesBadVertices) {
    const std::vector<double> xyz = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    tn::TetMesh mesh;
    mesh.init_vertices(xyz.data(), 4);
    uint64_t hint = 0;
    // The vertices exist here but there is no tet to start from, so insertion must throw until
    // tetrahedrize has run.
    EXPECT_THROW(mesh.insertExistingVertex(0, hint), std::runtime_error);  // nothing built yet
    mesh.tetrahedrize();
    EXPECT_THROW(mesh.insertExistingVertex(9, hint), std::runtime_error);
    mesh.vertices.emplace_back(0.1, std::nan(""), 0.1);  // per-vertex arrays not grown: the kit grows them
    EXPECT_THROW(mesh.insertExistingVertex(4, hint), std::runtime_error);
    // Reuses the refused slot with a finite point inside the tet. That it now inserts, and the
    // mesh checks out, shows that the refused calls left the mesh usable.
    mesh.vertices[4].set(0.1, 0.1, 0.1);
    EXPECT_EQ(mesh.insertExistingVertex(4, hint), tn::InsertResult::Inserted);
    mesh.removeDelTets();
    EXPECT_EQ(kor_test::check_delaunay(mesh), "");
}

}  // namespace
