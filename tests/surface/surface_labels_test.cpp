// Cells of closed surfaces and the labels they give the faces: the cell
// decomposition's sides and volumes on small boxes, the cell labels on
// hand-made arrangements, and every outcome of the label normalisation
// with its summary line. Cells are identified by their sides and volumes,
// never by number.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "meshio/kor_meshio.h"
#include "surface/kor_cells.h"
#include "surface/kor_surflabel.h"
#include "support/kor_test_support.h"
#include "surface_fixtures.h"

namespace {

using surface_fixtures::add_box;

// The cell on the given side (0 behind, 1 in front) of every triangle in
// [first, last), or -2 when they disagree.
int32_t common_side(const tn::SurfCells& c, size_t first, size_t last, int side) {
    int32_t cell = c.sides[2 * first + size_t(side)];
    for (size_t t = first; t < last; ++t)
        if (c.sides[2 * t + size_t(side)] != cell) return -2;
    return cell;
}

TEST(SurfaceCells, BoxesOutwardInwardDisjointNested) {
    {
        tn::Mesh cube;
        add_box(cube, {0, 0, 0}, {1, 1, 1});
        tn::SurfCells c;
        c.unmatched = 7;  // reset by the call
        tn::cdt_cells(cube, c);
        ASSERT_EQ(c.count, 2);
        EXPECT_EQ(common_side(c, 0, 12, 0), 1);
        EXPECT_EQ(common_side(c, 0, 12, 1), 0);
        ASSERT_EQ(c.volumes.size(), 2u);
        EXPECT_NEAR(c.volumes[1], 1, 1e-12);
        EXPECT_NEAR(c.volumes[0], 0, 1e-12);
        EXPECT_EQ(c.unmatched, 0u);
        EXPECT_EQ(c.conflicts, 0u);
    }
    {
        tn::Mesh cube;
        add_box(cube, {0, 0, 0}, {1, 1, 1}, true);
        tn::SurfCells c;
        tn::cdt_cells(cube, c);
        ASSERT_EQ(c.count, 2);
        EXPECT_EQ(common_side(c, 0, 12, 0), 0);
        EXPECT_EQ(common_side(c, 0, 12, 1), 1);
    }
    {
        // Two unit cubes 1 apart: the outside cell holds the 1 x 1 x 1 gap
        // of their convex hull.
        tn::Mesh two;
        add_box(two, {0, 0, 0}, {1, 1, 1});
        add_box(two, {2, 0, 0}, {3, 1, 1});
        tn::SurfCells c;
        tn::cdt_cells(two, c);
        ASSERT_EQ(c.count, 3);
        const int32_t a = common_side(c, 0, 12, 0), b = common_side(c, 12, 24, 0);
        EXPECT_TRUE((a == 1 && b == 2) || (a == 2 && b == 1)) << a << ' ' << b;
        EXPECT_EQ(common_side(c, 0, 24, 1), 0);
        EXPECT_NEAR(c.volumes[0], 1, 1e-12);
        EXPECT_NEAR(c.volumes[1], 1, 1e-12);
        EXPECT_NEAR(c.volumes[2], 1, 1e-12);
    }
    {
        // A cube of side 1 in a cube of side 4: the small cube's faces have
        // the between-cell (volume 63) in front.
        tn::Mesh nested;
        add_box(nested, {0, 0, 0}, {4, 4, 4});
        add_box(nested, {1, 1, 1}, {2, 2, 2});
        tn::SurfCells c;
        tn::cdt_cells(nested, c);
        ASSERT_EQ(c.count, 3);
        const int32_t between = common_side(c, 0, 12, 0), inner = common_side(c, 12, 24, 0);
        ASSERT_GE(between, 1);
        ASSERT_GE(inner, 1);
        EXPECT_NE(between, inner);
        EXPECT_EQ(common_side(c, 0, 12, 1), 0);
        EXPECT_EQ(common_side(c, 12, 24, 1), between);
        EXPECT_NEAR(c.volumes[size_t(between)], 63, 1e-10);
        EXPECT_NEAR(c.volumes[size_t(inner)], 1, 1e-12);
    }
}

TEST(SurfaceCells, NoTrianglesAndCollinearTriangle) {
    tn::Mesh none;
    none.nodes = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    tn::SurfCells c;
    tn::cdt_cells(none, c);
    EXPECT_EQ(c.count, 0);
    EXPECT_TRUE(c.sides.empty());
    EXPECT_TRUE(c.volumes.empty());

    // A cube with one more triangle on three collinear nodes (the middle of
    // an edge): no constraint, no normal, no cells.
    tn::Mesh cube;
    add_box(cube, {0, 0, 0}, {1, 1, 1});
    cube.nodes.insert(cube.nodes.end(), {0.5, 0, 0});
    cube.tris.insert(cube.tris.end(), {0, 8, 1});
    testing::internal::CaptureStdout();
    tn::cdt_cells(cube, c);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[cdt] dropped 1 degenerate constraint triangle(s)\n");
    ASSERT_EQ(c.count, 2);
    EXPECT_EQ(c.sides[24], -1);
    EXPECT_EQ(c.sides[25], -1);
    EXPECT_EQ(common_side(c, 0, 12, 0), 1);
}

// A unit cube (outward) with some of its triangles given again, in order or
// turned: inside (1) lies behind an outward triangle and in front of a
// turned one. The constraint input keeps one triangle per corner set, so
// corners cannot tell the copies apart: a copy, or a triangle of the face
// it lies on, may stay unmatched (-1), but no side may take the other
// side's cell, and the triangles of the other faces get both of their own.
TEST(SurfaceCells, RepeatedTriangles) {
    struct Case {
        const char* name;
        std::vector<std::array<int, 2>> copies;  // (triangle, turned)
    };
    const Case cases[] = {
        {"one triangle twice", {{0, 0}}},
        {"one triangle turned", {{0, 1}}},
        {"one triangle three times", {{0, 0}, {0, 1}}},
        {"both triangles of a quad twice", {{4, 0}, {5, 0}}},
        {"two far triangles, one turned", {{2, 1}, {11, 0}}},
    };
    for (const Case& c : cases) {
        tn::Mesh cube;
        add_box(cube, {0, 0, 0}, {1, 1, 1});
        std::vector<int> turned(12, 0), repeated(12, 0);
        for (const auto& [t, turn] : c.copies) {
            const int32_t* v = &cube.tris[3 * size_t(t)];
            const int32_t copy[3] = {v[0], turn ? v[2] : v[1], turn ? v[1] : v[2]};
            cube.tris.insert(cube.tris.end(), copy, copy + 3);
            turned.push_back(turn);
            repeated.push_back(1);
            repeated[size_t(t)] = repeated[size_t(t ^ 1)] = 1;  // the two triangles of its face
        }
        tn::SurfCells cells;
        testing::internal::CaptureStdout();
        tn::cdt_cells(cube, cells);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(cells.count, 2) << c.name;
        EXPECT_NEAR(cells.volumes[1], 1, 1e-12) << c.name;
        for (size_t t = 0; t < turned.size(); ++t)
            for (int side = 0; side < 2; ++side) {
                const int32_t cell = cells.sides[2 * t + size_t(side)];
                const int32_t own = (side == 0) != (turned[t] == 1) ? 1 : 0;
                if (cell >= 0 || !repeated[t]) EXPECT_EQ(cell, own) << c.name << ", triangle " << t << " side " << side;
            }
    }
}

// The cells of the tetrahedralization and of the shells agree up to their
// numbering: one bijection maps every side, the enclosed volumes match.
void expect_same_cells(const tn::SurfCells& tet, const tn::SurfCells& shells, const std::string& name) {
    ASSERT_EQ(shells.count, tet.count) << name;
    ASSERT_EQ(shells.sides.size(), tet.sides.size()) << name;
    std::vector<int32_t> to(size_t(tet.count), -1), from(size_t(tet.count), -1);
    to[0] = from[0] = 0;
    for (size_t i = 0; i < tet.sides.size(); ++i) {
        const int32_t a = tet.sides[i], b = shells.sides[i];
        ASSERT_GE(a, 0) << name << " side " << i;
        ASSERT_GE(b, 0) << name << " side " << i;
        if (to[size_t(a)] < 0 && from[size_t(b)] < 0) to[size_t(a)] = b, from[size_t(b)] = a;
        ASSERT_EQ(to[size_t(a)], b) << name << " side " << i;
        ASSERT_EQ(from[size_t(b)], a) << name << " side " << i;
    }
    for (size_t c = 1; c < size_t(tet.count); ++c)
        if (to[c] >= 0) EXPECT_NEAR(shells.volumes[size_t(to[c])], tet.volumes[c], 1e-9 * tet.volumes[c]) << name << " cell " << c;
}

// The second box's first corner replaced by node `node` of the mesh (a
// shared corner, as the weld leaves it).
void share_corner(tn::Mesh& m, size_t box, int32_t node) {
    const int32_t first = int32_t(8 * box);
    for (size_t i = 36 * box; i < 36 * box + 36; ++i)
        if (m.tris[i] == first) m.tris[i] = node;
}

TEST(SurfaceCells, ShellsAsTheTetrahedralization) {
    struct Case {
        const char* name;
        tn::Mesh mesh;
        bool decided;  // shell_cells decides
        int32_t count;
    };
    std::vector<Case> cases;
    auto box = [](std::array<double, 3> lo, std::array<double, 3> hi, bool inward = false) {
        tn::Mesh m;
        add_box(m, lo, hi, inward);
        return m;
    };
    cases.push_back({"cube outward", box({0, 0, 0}, {1, 1, 1}), true, 2});
    cases.push_back({"cube inward", box({0, 0, 0}, {1, 1, 1}, true), true, 2});
    {
        tn::Mesh m = box({0, 0, 0}, {4, 4, 4});
        add_box(m, {1, 1, 1}, {2, 2, 2}, true);
        cases.push_back({"cube in cube, inner inward", m, true, 3});
        // The innermost holds the smallest cube's outside; the +x rays from
        // the corners (1, 1, 1) and (2, 2, 2) run along diagonals of the
        // outer cubes' faces.
        tn::Mesh three = box({0, 0, 0}, {6, 6, 6});
        add_box(three, {1, 1, 1}, {5, 5, 5});
        add_box(three, {2, 2, 2}, {3, 3, 3});
        cases.push_back({"three nested cubes", three, true, 4});
    }
    {
        tn::Mesh m = box({0, 0, 0}, {1, 1, 1});
        add_box(m, {3, 0, 0}, {5, 2, 2});
        add_box(m, {3.5, 0.5, 0.5}, {4.5, 1.5, 1.2});
        cases.push_back({"a cube beside a hollow box", m, true, 4});
    }
    {
        // Every rim edge of the middle disc carries three faces.
        tn::Mesh m;
        surface_fixtures::add_split_box(m, 1);
        add_box(m, {1.2, 0.2, 0.2}, {1.5, 0.5, 0.5});
        cases.push_back({"split box, a cube in its right half", m, true, 4});
        tn::Mesh back;
        surface_fixtures::add_split_box(back, 1, -1, true);
        add_box(back, {0.2, 0.2, 0.2}, {0.5, 0.5, 0.5});
        cases.push_back({"split box, disc back, a cube in its left half", back, true, 4});
    }
    {
        // Boxes touching in one corner: the outside meets both there.
        tn::Mesh m = box({0, 0, 0}, {1, 1, 1});
        add_box(m, {1, 1, 1}, {2, 2.5, 2});
        share_corner(m, 1, 7);
        cases.push_back({"boxes sharing a corner", m, true, 3});
        tn::Mesh in = m;
        add_box(in, {-1, -1, -1}, {3, 3, 3});
        cases.push_back({"boxes sharing a corner in a box", in, true, 4});
    }
    {
        // A tetrahedron hanging from a corner inside a cube.
        tn::Mesh m = box({0, 0, 0}, {4, 4, 4});
        const int32_t base = int32_t(m.nodes.size() / 3);
        m.nodes.insert(m.nodes.end(), {2, 2, 1, 2, 1, 2, 1, 2, 2});
        for (int32_t f : {0, 2, 1, 0, 1, 3, 1, 2, 3, 0, 3, 2}) m.tris.push_back(f == 0 ? 0 : base + f - 1);
        cases.push_back({"tetrahedron hanging from a corner", m, true, 3});
    }
    // Equal volumes: their order is the tets', not ours to give.
    {
        tn::Mesh m = box({0, 0, 0}, {1, 1, 1});
        add_box(m, {2, 0, 0}, {3, 1, 1});
        cases.push_back({"equal cubes", m, false, 3});
    }
    {
        tn::Mesh m = box({0, 0, 0}, {1, 1, 1});
        m.nodes.insert(m.nodes.end(), {0.5, 0, 0});
        m.tris.insert(m.tris.end(), {0, 8, 1});
        cases.push_back({"a collinear triangle", m, false, 0});
    }
    for (const Case& c : cases) {
        tn::SurfCells tet, shells;
        testing::internal::CaptureStdout();
        tn::cdt_cells(c.mesh, tet);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(tn::shell_cells(c.mesh, shells), c.decided) << c.name;
        if (!c.decided) continue;
        EXPECT_EQ(shells.count, c.count) << c.name;
        expect_same_cells(tet, shells, c.name);
    }
}

// The mesh with a copy at half its size beside it (2 extents along +x).
tn::Mesh with_half_copy(const tn::Mesh& m) {
    double lo = HUGE_VAL, hi = -HUGE_VAL;
    for (size_t i = 0; i < m.nodes.size(); i += 3) lo = std::min(lo, m.nodes[i]), hi = std::max(hi, m.nodes[i]);
    tn::Mesh copy = m;
    for (size_t i = 0; i < copy.nodes.size(); ++i) copy.nodes[i] = copy.nodes[i] / 2 + (i % 3 == 0 ? 2 * (hi - lo) : 0);
    tn::Mesh both = m;
    surface_fixtures::append_mesh(both, copy);
    return both;
}

// Both ways to the cells on every sample surface, through the whole
// normalisation in both --auto-labels modes and once more beside a half
// size copy of itself: the same triangles, labels and summary, and the
// same cells where the shells decide.
TEST(SurfaceLabels, ShellsAsTheTetrahedralizationOnSamples) {
    const auto folder = kor_test::shared_data("surfaces");
    KOR_REQUIRE_FILE(folder);
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".off" || entry.path().extension() == ".stl") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    size_t compared = 0, by_shells = 0;
    auto compare = [&](const std::string& name, const tn::Mesh& input, const char* mode) {
        tn::Mesh ours = input, theirs = input;
        tn::SurfLabelStats s1, s2;
        const bool r1 = tn::normalize_surface_labels(ours, {"nest", mode}, s1);
        bool decided = false;
        const bool r2 = tn::normalize_surface_labels(theirs, {"nest", mode}, s2, [&](const tn::Mesh& d, tn::SurfCells& c) {
            tn::SurfCells shells;
            tn::cdt_cells(d, c);
            decided = tn::shell_cells(d, shells);
            if (decided) expect_same_cells(c, shells, name);
        });
        EXPECT_EQ(r1, r2) << name;
        EXPECT_EQ(tn::describe(s1), tn::describe(s2)) << name;
        EXPECT_EQ(ours.tris, theirs.tris) << name;
        EXPECT_EQ(ours.tri_labels, theirs.tri_labels) << name;
        compared += r2;
        by_shells += decided;
    };
    for (const auto& file : files) {
#ifdef KOR_CHECKED  // the large ones take long in the sanitizer build
        if (std::filesystem::file_size(file) > 100000) continue;
#endif
        const std::string name = file.filename().string();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const tn::Mesh input = tn::read_mesh(file.string());
        for (const char* mode : {"cell", "depth"}) compare(name, input, mode);
        compare(name + " with a half-size copy", with_half_copy(input), "cell");
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
    }
#ifndef KOR_CHECKED
    EXPECT_GE(compared, 75u);
    EXPECT_GE(by_shells, 75u);
#endif
}

struct LabelCase {
    const char* name;
    int n;
    std::vector<int> sides;
    std::vector<std::vector<int>> face_labels;
    std::vector<double> volumes;
    const char* auto_labels;
    std::vector<int> labels;  // expected
    uint64_t cavities, conflicts;
    bool by_orientation;
};

TEST(SurfaceCells, LabelsOfCells) {
    const LabelCase cases[] = {
        // Two regions A = 1 (cell 1) and B = 2 (cell 2) given separately: the
        // shared face {1, 2} offers 2 to cell 2 from cell 1, never 1 itself.
        {"shared faces", 3, {1, 0, 2, 0, 1, 2}, {{1}, {2}, {1, 2}}, {0, 1, 1}, "cell", {0, 1, 2}, 0, 0, false},
        // Labels found in a pass wait for the next one: cell 2 is reached
        // from cell 1 only after cell 1 took its label.
        {"passes", 3, {1, 0, 2, 1}, {{4}, {9}}, {}, "cell", {0, 4, 9}, 0, 0, false},
        // Offered 3 and 5 once each: 3, one conflict; 5 twice beats 3 once.
        {"tie", 2, {1, 0, 1, 0}, {{5}, {3}}, {}, "cell", {0, 3}, 0, 1, false},
        {"majority", 2, {1, 0, 1, 0, 1, 0}, {{5}, {3}, {5}}, {}, "cell", {0, 5}, 0, 1, false},
        // Hollow region labelled like its inner boundary: the hole is a
        // cavity; reached across an unlabelled face as well, it is not and
        // takes a new label after the largest.
        {"cavity", 3, {1, 0, 2, 1}, {{1}, {1}}, {}, "cell", {0, 1, 0}, 1, 0, false},
        {"not a cavity", 3, {1, 0, 2, 1, 2, 1}, {{1}, {1}, {}}, {}, "cell", {0, 1, 2}, 0, 0, false},
        // Unreached cells by volume, largest first, then the lower index.
        {"new labels", 4, {1, 0, 2, 0, 3, 0}, {{7}, {}, {}}, {0, 1, 2, 2}, "cell", {0, 7, 8, 9}, 0, 0, false},
        // Unlabelled nested spheres, both outward: windings 1 and 2.
        {"nested outward", 3, {1, 0, 2, 1}, {{}, {}}, {0, 5, 1}, "cell", {0, 1, 2}, 0, 0, true},
        {"nested outward depth", 3, {1, 0, 2, 1}, {{}, {}}, {0, 5, 1}, "depth", {0, 1, 2}, 0, 0, true},
        // All inward: windings -1, -2 negated.
        {"nested inward", 3, {0, 1, 1, 2}, {{}, {}}, {0, 5, 1}, "depth", {0, 1, 2}, 0, 0, true},
        // A hollow whose inner surface faces inward: winding 0 inside, a cavity.
        {"hollow cell", 3, {1, 0, 1, 2}, {{}, {}}, {0, 5, 1}, "cell", {0, 1, 0}, 1, 0, true},
        {"hollow depth", 3, {1, 0, 1, 2}, {{}, {}}, {0, 5, 1}, "depth", {0, 1, 0}, 1, 0, true},
        // Windings of both signs (+1 and -1): breadth-first depths.
        {"both signs", 3, {1, 0, 0, 2}, {{}, {}}, {0, 1, 2}, "cell", {0, 2, 1}, 0, 0, false},
        // A contradiction (two faces between the same cells, opposite ways).
        {"conflicting windings", 2, {1, 0, 0, 1}, {{}, {}}, {0, 1}, "depth", {0, 1}, 0, 0, false},
        // Equal depths: larger volume first; equal volumes: lower index.
        {"equal depths", 4, {1, 0, 2, 0, 3, 0}, {{}, {}, {}}, {0, 1, 3, 1}, "cell", {0, 2, 1, 3}, 0, 0, true},
        // Nothing enclosed; faces without usable sides are skipped.
        {"one cell", 1, {-1, 0}, {{}}, {}, "cell", {0}, 0, 0, false},
        {"no cell", 0, {}, {}, {}, "depth", {0}, 0, 0, false},
    };
    for (const LabelCase& c : cases) {
        tn::SurfLabelStats stats;
        stats.by_orientation = !c.by_orientation;
        const auto labels = tn::solve_cell_labels(c.n, c.sides, c.face_labels, c.volumes, {"nest", c.auto_labels}, stats);
        EXPECT_EQ(labels, c.labels) << c.name;
        EXPECT_EQ(stats.cavities, c.cavities) << c.name;
        EXPECT_EQ(stats.conflicts, c.conflicts) << c.name;
        const bool labelled = std::any_of(c.face_labels.begin(), c.face_labels.end(), [](const auto& l) { return !l.empty(); });
        if (!labelled) EXPECT_EQ(stats.by_orientation, c.by_orientation) << c.name;
        else EXPECT_EQ(stats.by_orientation, !c.by_orientation) << c.name << ": left as it was";
    }
}

// Two unit cubes sharing the square x = 1, 16 nodes, split alike.
tn::Mesh two_cubes(int a, int b) {
    tn::Mesh m;
    add_box(m, {0, 0, 0}, {1, 1, 1}, false, a, 0);
    add_box(m, {1, 0, 0}, {2, 1, 1}, false, b, 0);
    return m;
}

// Appends a tetrahedron (faces outward) on four new nodes.
void add_tet(tn::Mesh& m, const std::array<double, 12>& p) {
    const int32_t base = int32_t(m.nodes.size() / 3);
    m.nodes.insert(m.nodes.end(), p.begin(), p.end());
    for (int32_t f : {0, 2, 1, 0, 1, 3, 1, 2, 3, 0, 3, 2}) m.tris.push_back(base + f);
}

TEST(SurfaceLabels, OutcomesAndSummaries) {
    struct Case {
        const char* name;
        tn::Mesh mesh;
        bool rewritten;
        std::string line;
    };
    std::vector<Case> cases;
    cases.push_back({"no faces", tn::Mesh{}, false, "surfaces: unlabelled, 0 faces: no faces"});
    {
        tn::Mesh m;
        add_box(m, {0, 0, 0}, {1, 1, 1}, false, 1, 2);
        m.tri_labels[1] = 0;  // one outer label 0 among outer labels
        cases.push_back({"label pairs", m, false, "surfaces: inner/outer labels, 12 faces: as given"});
    }
    {
        tn::Mesh m;
        add_box(m, {0, 0, 0}, {1, 1, 1}, false, 1, 0);
        m.tri_labels.pop_back();  // not two per face: ignored
        cases.push_back({"odd label list", m, true,
                         "surfaces: unlabelled, 12 faces -> 1 enclosed cells, by the faces' orientation: inner/outer "
                         "labels from the cells"});
    }
    {
        tn::Mesh m;
        add_box(m, {0, 0, 0}, {1, 1, 1});
        m.tris.resize(m.tris.size() - 3);
        cases.push_back({"open", m, false, "surfaces: unlabelled, 11 faces, 3 open edges: open surface: the rasterizer's rules"});
    }
    {
        // A tetrahedron piercing a cube's top face: its section there is
        // the triangle (0.46, 0.45), (0.56, 0.45), (0.51, 0.55), whose
        // lower edge lies in one top triangle and whose other two edges
        // cross the diagonal y = x: 1 + 2 + 2 pairs.
        tn::Mesh m;
        add_box(m, {0, 0, 0}, {1, 1, 1}, false, 1, 0);
        add_tet(m, {0.41, 0.4, 0.5, 0.61, 0.4, 0.5, 0.51, 0.6, 0.5, 0.51, 0.5, 1.5});
        m.tri_labels.insert(m.tri_labels.end(), {2, 0, 2, 0, 2, 0, 2, 0});
        cases.push_back({"crossing", m, false,
                         "surfaces: one label per face, 16 faces, 5 crossing pairs: surfaces cross: the rasterizer's rules"});
    }
    cases.push_back({"two cubes", two_cubes(1, 2), true,
                     "surfaces: one label per face, 24 faces (2 repeated), 4 nodes welded -> 2 enclosed cells: "
                     "inner/outer labels from the cells"});
    {
        // Labels 0 and below give no label: only the second cube names one.
        cases.push_back({"labels 0 and -3", two_cubes(0, 5), true,
                         "surfaces: one label per face, 24 faces (2 repeated), 4 nodes welded -> 2 enclosed cells: "
                         "inner/outer labels from the cells"});
        cases.back().mesh.tri_labels[0] = -3;
    }
    {
        // Every face collapses: one node within 1e-7 of the extent of the
        // others... here all four corners of a tiny tetrahedron far from a
        // point that sets the extent.
        tn::Mesh m;
        add_tet(m, {0, 0, 0, 1e-9, 0, 0, 0, 1e-9, 0, 0, 0, 1e-9});
        m.nodes.insert(m.nodes.end(), {1, 1, 1});
        cases.push_back({"all collapsed", m, true,
                         "surfaces: unlabelled, 4 faces, 3 nodes welded -> 0 enclosed cells, each a region: inner/outer "
                         "labels from the cells"});
    }
    for (Case& c : cases) {
        tn::Mesh m = c.mesh;
        tn::SurfLabelStats stats;
        stats.welded = 5;  // reset by the call
        EXPECT_EQ(tn::normalize_surface_labels(m, {}, stats), c.rewritten) << c.name;
        EXPECT_EQ(tn::describe(stats), c.line) << c.name;
        EXPECT_EQ(m.nodes, c.mesh.nodes) << c.name;
        if (!c.rewritten) {
            EXPECT_EQ(m.tris, c.mesh.tris) << c.name;
            EXPECT_EQ(m.tri_labels, c.mesh.tri_labels) << c.name;
        }
    }
}

TEST(SurfaceLabels, TwoCubesGetTheirPairs) {
    tn::Mesh m = two_cubes(3, 7);
    tn::SurfLabelStats stats;
    ASSERT_TRUE(tn::normalize_surface_labels(m, {}, stats));
    EXPECT_EQ(stats.unique_faces, 22u);
    EXPECT_EQ(stats.collapsed, 0u);
    ASSERT_EQ(m.tris.size(), 66u);
    // Each face's pair by the cube(s) it bounds: the shared square (x = 1)
    // carries 3 behind and 7 in front (first copy: cube 3's, facing +x).
    for (size_t t = 0; t < 22; ++t) {
        double x = 0;
        for (size_t k = 0; k < 3; ++k) x += m.nodes[3 * size_t(m.tris[3 * t + k])];
        const int inner = m.tri_labels[2 * t], outer = m.tri_labels[2 * t + 1];
        if (x == 3) EXPECT_TRUE(inner == 3 && outer == 7) << t;
        else if (x < 3) EXPECT_TRUE(inner == 3 && outer == 0) << t;
        else EXPECT_TRUE(inner == 7 && outer == 0) << t;
        // Node ids of the second cube's square are the first cube's.
        for (size_t k = 0; k < 3; ++k) EXPECT_LT(m.tris[3 * t + k], 12 + 4) << t;
    }
    // Both cubes labelled alike: the shared square is dropped.
    tn::Mesh same = two_cubes(4, 4);
    ASSERT_TRUE(tn::normalize_surface_labels(same, {}, stats));
    EXPECT_EQ(same.tris.size(), 60u);
    EXPECT_EQ(stats.conflicts, 0u);
}

TEST(SurfaceLabels, CaughtFailuresAndNonFiniteNodes) {
    tn::Mesh cube;
    add_box(cube, {0, 0, 0}, {1, 1, 1});
    tn::SurfLabelStats stats;
    tn::Mesh m = cube;
    EXPECT_FALSE(tn::normalize_surface_labels(m, {}, stats, [](const tn::Mesh&, tn::SurfCells&) {
        throw std::runtime_error("cdt: first line\nsecond line\n");
    }));
    EXPECT_EQ(tn::describe(stats),
              "surfaces: unlabelled, 12 faces: no cells (cdt: first line second line): the rasterizer's rules");
    EXPECT_EQ(m.tris, cube.tris);
    EXPECT_FALSE(tn::normalize_surface_labels(m, {}, stats, [](const tn::Mesh& d, tn::SurfCells& c) {
        tn::cdt_cells(d, c);
        c.sides[5] = -1;
    }));
    EXPECT_EQ(tn::describe(stats), "surfaces: unlabelled, 12 faces: a face without its cells: the rasterizer's rules");

    // A non-finite node is never welded (its cell index would be undefined)
    // and the constraint input refuses it.
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        tn::Mesh n = cube;
        n.nodes[0] = bad;
        EXPECT_FALSE(tn::normalize_surface_labels(n, {}, stats));
        const std::string line = tn::describe(stats);
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_EQ(stats.welded, 0u) << line;
        EXPECT_EQ(n.tris, cube.tris);
    }
    // A box of side 1e6 at x = 1e20: its cell indices (x over a tolerance
    // of 0.1) pass the 64-bit range and saturate; nothing welds.
    tn::Mesh far;
    add_box(far, {1e20, 0, 0}, {1e20 + 1e6, 1e6, 1e6});
    EXPECT_TRUE(tn::normalize_surface_labels(far, {}, stats)) << tn::describe(stats);
    EXPECT_EQ(stats.welded, 0u);
}

}  // namespace
