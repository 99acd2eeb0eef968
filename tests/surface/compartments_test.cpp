// Compartments and their labels on small hand-made tet arrays: the flood
// across unmarked faces, the weighted sample vote and its stride, PLC hole
// and region seeds, and tiny compartments.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "kit/tet_layout.h"
#include "kit/tet_mesh.h"
#include "surface/kor_regions.h"
#include "surface_fixtures.h"
#include "surface/detail/compartments.h"

namespace {

const uint64_t kToGhost = ~uint64_t{0};

// Corner tets (o, o + s x, o + s y, o + s z), each with its own vertices,
// every face leading to one shared ghost tet unless linked.
struct Soup {
    std::vector<uint32_t> node;
    std::vector<uint64_t> neigh;
    std::vector<bool> marks;
    std::vector<double> xyz;

    size_t add(double ox, double s) {
        const uint32_t v = uint32_t(xyz.size() / 3);
        xyz.insert(xyz.end(), {ox, 0, 0, ox + s, 0, 0, ox, s, 0, ox, 0, s});
        node.insert(node.end(), {v, v + 1, v + 2, v + 3});
        neigh.insert(neigh.end(), {kToGhost, kToGhost, kToGhost, kToGhost});
        return node.size() / 4 - 1;
    }
    void link(size_t t, int f, size_t u, int g, bool marked) {
        neigh[4 * t + size_t(f)] = 4 * u + uint64_t(g);
        if (marked) marks_later.push_back(4 * t + size_t(f));
    }
    // Appends the ghost tet and points the open faces at it.
    void finish() {
        const uint64_t ghost = node.size() / 4;
        node.insert(node.end(), {0, 1, 2, tn::kInfinite});
        neigh.insert(neigh.end(), {0, 0, 0, 0});
        for (uint64_t& l : neigh)
            if (l == kToGhost) l = 4 * ghost;
        marks.assign(node.size(), false);
        for (size_t m : marks_later) marks[m] = true;
    }
    tn::TetView view() const { return {node, neigh, marks, xyz}; }
    std::vector<size_t> marks_later;
};

// Label by the tet's place along x: tets at 10 i get labels[i].
struct ByPlace {
    std::vector<int> labels;
    mutable int calls = 0;
    int operator()(double x, double, double) const {
        ++calls;
        return labels[size_t(std::floor(x / 10))];
    }
};

TEST(Compartments, WeightedVote) {
    struct Case {
        const char* name;
        double w0, w1;  // tet weights (six volumes) of labels 3 and 2
        int label;
    } cases[] = {
        {"60 : 40 goes to the heavier label 3", 0.6, 0.4, 3},
        {"40 : 60 goes to 2", 0.4, 0.6, 2},
        {"an exact tie goes to the smaller label", 1, 1, 2},
    };
    for (const Case& c : cases) {
        Soup s;
        const size_t a = s.add(0, std::cbrt(c.w0)), b = s.add(10, std::cbrt(c.w1));
        s.link(a, 3, b, 0, false);
        s.finish();
        tn::Compartments comp;
        tn::flood_compartments(s.view(), comp);
        ASSERT_EQ(comp.label.size(), 1u) << c.name;
        const ByPlace at{{3, 2}};
        tn::CdtStats stats;
        tn::label_compartments(s.view(), at, tn::Mesh{}, comp, stats);
        EXPECT_EQ(comp.label[0], c.label) << c.name;
        EXPECT_EQ(stats.compartments, 1u);
        EXPECT_EQ(stats.labelled_compartments, 1u);
        EXPECT_EQ(comp.unbounded[0], 1);  // reaches the ghost tet across unmarked faces
    }
}

TEST(Compartments, FloodStopsAtMarkedFacesAndSampleStride) {
    struct Case {
        size_t tets;
        int samples;  // stride floor((N + 63) / 64)
    } cases[] = {{1, 1}, {64, 64}, {65, 33}, {130, 44}};
    for (const Case& c : cases) {
        Soup s;
        for (size_t i = 0; i < c.tets; ++i) s.add(0, 1);
        for (size_t i = 0; i + 1 < c.tets; ++i) s.link(i, 3, i + 1, 2, false);
        // One more tet behind a face marked on the far side only: its own
        // compartment.
        const size_t lone = s.add(0, 1);
        s.link(c.tets - 1, 0, lone, 1, false);
        s.finish();
        s.marks[4 * lone + 1] = true;
        tn::Compartments comp;
        tn::flood_compartments(s.view(), comp);
        ASSERT_EQ(comp.label.size(), 2u);
        for (size_t i = 0; i < c.tets; ++i) EXPECT_EQ(comp.of_tet[i], 0);
        EXPECT_EQ(comp.of_tet[lone], 1);
        EXPECT_EQ(comp.of_tet.back(), -1);  // the ghost tet
        const ByPlace at{{1}};
        tn::CdtStats stats;
        tn::label_compartments(s.view(), std::cref(at), tn::Mesh{}, comp, stats);
        EXPECT_EQ(at.calls, c.samples + 1) << c.tets;
    }
}

TEST(Compartments, PlcSeeds) {
    struct Case {
        const char* name;
        std::vector<double> regions, holes;
        std::vector<int32_t> labels;
        uint64_t seeded_regions, seeded_holes, labelled;
    } cases[] = {
        {"a region seed 2.6 gives 3; another compartment labelled 1 gives 1 + 3",
         {0.1, 0.1, 0.1, 2.6}, {}, {3, 4, 0, 2 + 3}, 1, 0, 3},
        {"a seed in a compartment labelled 0 is ignored but raises Rmax; a hole seed overrides",
         {0.1, 0.1, 0.1, 2.6, 20.1, 0.1, 0.1, 5, 30.1, 0.1, 0.1, 9}, {30.2, 0.1, 0.1, 100, 100, 100},
         {3, 1 + 9, 0, 0}, 2, 1, 2},
        {"a hole seed alone: no Rmax added", {}, {10.1, 0.1, 0.1}, {1, 0, 0, 2}, 0, 1, 2},
        {"a seed on a vertex counts (zeros inside); halves round away from zero",
         {0, 0, 0, 1.5}, {}, {2, 1 + 2, 0, 2 + 2}, 1, 0, 3},
    };
    for (const Case& c : cases) {
        Soup s;
        for (int i = 0; i < 4; ++i) s.add(10.0 * i, 1);
        s.finish();
        tn::Compartments comp;
        tn::flood_compartments(s.view(), comp);
        ASSERT_EQ(comp.label.size(), 4u);
        tn::Mesh seeds;
        seeds.regions = c.regions;
        seeds.holes = c.holes;
        const ByPlace at{{1, 1, 0, 2}};
        tn::CdtStats stats;
        tn::label_compartments(s.view(), at, seeds, comp, stats);
        EXPECT_EQ(comp.label, c.labels) << c.name;
        EXPECT_EQ(stats.seeded_regions, c.seeded_regions) << c.name;
        EXPECT_EQ(stats.seeded_holes, c.seeded_holes) << c.name;
        EXPECT_EQ(stats.labelled_compartments, c.labelled) << c.name;
    }
}

TEST(Compartments, TinyCompartments) {
    // A (label 4) and B (label 5) are large; T is five tiny tets sharing 10
    // marked faces with A and 3 with B; U is one tiny tet open to the ghost.
    Soup s;
    const size_t a = s.add(0, 10), b = s.add(10, 10);
    size_t t[5];
    for (size_t& x : t) x = s.add(20, 1e-4);
    const size_t u = s.add(30, 1e-4);
    for (int k = 0; k < 4; ++k) s.link(t[k], 3, t[k + 1], 3, false);
    s.link(t[4], 3, t[3], 3, false);
    s.link(t[4], 2, t[0], 3, false);
    s.link(t[4], 1, t[1], 3, false);
    for (int k = 0; k < 3; ++k)
        for (int f = 0; f < 3; ++f) s.link(t[k], f, a, 0, true);
    s.link(t[3], 0, a, 0, true);
    s.link(t[3], 1, b, 0, true);
    s.link(t[3], 2, b, 0, true);
    s.link(t[4], 0, b, 0, true);
    s.finish();
    tn::Compartments comp;
    tn::flood_compartments(s.view(), comp);
    ASSERT_EQ(comp.label.size(), 4u) << ::testing::PrintToString(comp.of_tet);
    EXPECT_EQ(comp.of_tet[t[3]], comp.of_tet[t[0]]);
    const ByPlace at{{4, 5, 7, 7}};
    tn::CdtStats stats;
    tn::label_compartments(s.view(), at, tn::Mesh{}, comp, stats);
    EXPECT_EQ(comp.label[size_t(comp.of_tet[a])], 4);
    EXPECT_EQ(comp.label[size_t(comp.of_tet[b])], 5);
    EXPECT_EQ(comp.label[size_t(comp.of_tet[t[0]])], 4);  // 10 faces with A beat 3 with B
    EXPECT_EQ(comp.label[size_t(comp.of_tet[u])], 0);     // reaches the convex hull
    EXPECT_EQ(stats.labelled_compartments, 3u);
}

TEST(Compartments, ConvexSurfaceOnTheKitsDelaunay) {
    // A box labelled 1, its corners in convex position: the faces on the hull
    // are the constraint faces; one compartment inside, labelled 1, and none
    // outside (every outside tet is a ghost tet).
    tn::Mesh box;
    surface_fixtures::add_box(box, {0, 0, 0}, {2, 3, 5}, false, 1, 0);
    tn::TetMesh tm;
    tm.init_vertices(box.nodes.data(), uint32_t(box.nodes.size() / 3));
    tm.tetrahedrize();
    std::vector<bool> marks(tm.tet_node.size(), false);
    for (size_t t = 0; t < tm.numTets(); ++t)
        for (int f = 0; f < 4; ++f) {
            const uint64_t link = tm.tet_neigh[4 * t + size_t(f)];
            if (!tm.isGhost(t) && tm.isGhost(link >> 2)) marks[4 * t + size_t(f)] = marks[size_t(link)] = true;
        }
    const tn::TetView view{tm.tet_node, tm.tet_neigh, marks, box.nodes};
    tn::Compartments comp;
    tn::flood_compartments(view, comp);
    ASSERT_EQ(comp.label.size(), 1u);
    EXPECT_EQ(comp.unbounded[0], 0);
    const tn::RegionLocator locator(box, {});
    tn::CdtStats stats;
    tn::label_compartments(
        view, [&](double x, double y, double z) { return locator.label_at(x, y, z); }, tn::Mesh{}, comp, stats);
    EXPECT_EQ(comp.label[0], 1);
    EXPECT_EQ(stats.compartments, 1u);
    EXPECT_EQ(stats.labelled_compartments, 1u);
}

}  // namespace
