// Junction nodes, lattice seeding, neighbour lists (against a plain O(n^2)
// search) and interface thinning of the planar mesher.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "planar/mesh2d_inputs.h"
#include "planar/planar_oracle.h"
#include "planar/detail/nodes2d.h"

namespace {

using namespace tn::planar_detail;

using planar_oracle::labelled;

// The plane of every pixel (labels are their own planes in these images).
std::vector<int32_t> planes(const tn::Image2D& im) { return std::vector<int32_t>(im.labels.begin(), im.labels.end()); }

SizeField uniform_size(const Field& f, float h) {
    SizeField s;
    s.h.assign(size_t(f.nx) * size_t(f.ny), h);
    s.h0 = s.hmin = s.lower = s.upper = h;
    return s;
}

TEST(Junctions, NoneWithTwoLabels) {
    const tn::Image2D im = labelled(12, 12, [](int i, int j) -> uint16_t { return std::hypot(i - 6, j - 6) < 4 ? 1 : 0; });
    const Field f = label_field(im, 1.0);
    Nodes2D nodes;
    EXPECT_EQ(add_junctions(f, uniform_size(f, 3), planes(im), nodes), 0u);
}

// Label 1 on the left, 2 top right, 3 bottom right: the T inside the image
// and three rim points where two labels meet the exterior.
TEST(Junctions, TInsideAndOnTheRim) {
    const tn::Image2D im = labelled(20, 20, [](int i, int j) -> uint16_t { return i < 10 ? 1 : (j < 10 ? 2 : 3); });
    const Field f = label_field(im, 1.0);
    Nodes2D nodes;
    ASSERT_EQ(add_junctions(f, uniform_size(f, 3), planes(im), nodes), 4u);
    int inner = 0;
    for (size_t n = 0; n < nodes.size(); ++n) {
        EXPECT_EQ(nodes.type[n], kJunction);
        EXPECT_NE(nodes.lab[n], 0);
        std::vector<int> l = {nodes.lab[n], nodes.part1[n], nodes.part2[n]};
        std::sort(l.begin(), l.end());
        if (l == std::vector<int>({1, 2, 3})) {
            ++inner;
            EXPECT_LE(std::hypot(nodes.pos[2 * n] - 9.5, nodes.pos[2 * n + 1] - 9.5), 1.5);
        }
    }
    EXPECT_EQ(inner, 1);
}

TEST(Lattices, OneGradeAtTheLowerSpacing) {
    const tn::Image2D im = labelled(10, 8, [](int, int) -> uint16_t { return 1; });
    const Field f = label_field(im, 0);
    for (int nseed : {0, 1, 4}) {  // upper = lower: one lattice whatever nseed asks
        Nodes2D nodes;
        seed_lattices(f, uniform_size(f, 2), nseed, nodes);
        ASSERT_GE(nodes.size(), 2u);
        EXPECT_EQ(nodes.pos[0], 0.0);
        EXPECT_EQ(nodes.pos[2], 2.0);  // the next point of row 0
        const double r = 2 * std::sqrt(3.0) / 2;
        size_t expected = 0;  // rows k r <= 7.5, points x <= 9.5 where label 1 dominates (x < 9.5, y < 7.5)
        for (int k = 0; k * r <= 7.5; ++k)
            for (int n = 0; (n + 0.5 * (k % 2)) * 2 <= 9.5; ++n) expected += (n + 0.5 * (k % 2)) * 2 < 9.5 && k * r < 7.5;
        EXPECT_EQ(nodes.size(), expected) << "nseed " << nseed;
        for (size_t n = 0; n < nodes.size(); ++n) EXPECT_EQ(nodes.lab[n], 1);
    }
}

// The lists against every pair, on nodes of three planes and all types
// (with nodes on top of each other: ties go to the smaller index).
void expect_plain_lists() {
    const tn::Image2D im = labelled(30, 30, [](int, int) -> uint16_t { return 1; });
    Field f = label_field(im, 0);
    SizeField s = uniform_size(f, 1.0f);
    for (size_t p = 0; p < s.h.size(); ++p) s.h[p] = 0.8f + 0.02f * float(p % 30);  // sizes vary along x
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(0.0, 29.0);
    Nodes2D nodes;
    for (int k = 0; k < 1500; ++k) nodes.add(u(rng), u(rng), 1 + k % 3, uint8_t(k % 7 == 0 ? kInterface : kInterior), -1, -1);
    nodes.add(nodes.pos[0], nodes.pos[1] + 0.5, 1, kJunction, 2, 3);
    for (int k = 0; k < 3; ++k) nodes.add(nodes.pos[6], nodes.pos[7], 1, kInterface, -1, -1);  // on node 3
    build_neighbours(f, s, 1.0, nodes);
    const size_t n = nodes.size();
    for (size_t i = 0; i < n; ++i) {
        const double r = 1.8 * size_at(s, f, nodes.pos[2 * i], nodes.pos[2 * i + 1]);
        std::vector<std::pair<double, int>> all;
        for (size_t j = 0; j < n; ++j) {
            if (j == i || (nodes.type[i] == kInterior && nodes.type[j] == kInterior && nodes.lab[i] != nodes.lab[j])) continue;
            const double dx = nodes.pos[2 * j] - nodes.pos[2 * i], dy = nodes.pos[2 * j + 1] - nodes.pos[2 * i + 1];
            const double d = std::sqrt(dx * dx + dy * dy);
            if (d < r) all.emplace_back(d, int(j));
        }
        std::sort(all.begin(), all.end());
        all.resize(std::min<size_t>(all.size(), 16));
        ASSERT_EQ(nodes.nbr_count[i], int(all.size())) << "node " << i;
        for (size_t k = 0; k < 16; ++k) ASSERT_EQ(nodes.nbr[16 * i + k], k < all.size() ? all[k].second : -1);
    }
}

// One at a time, and four lanes at a time where the processor runs them.
TEST(Neighbours, EqualAPlainSearch) {
    {
        SCOPED_TRACE("one at a time");
        const planar_inputs::NarrowLanes narrow;
        expect_plain_lists();
    }
    if (!wide_lanes()) GTEST_SKIP() << "the processor runs no AVX: the four-lane search is not used";
    SCOPED_TRACE("four lanes");
    expect_plain_lists();
}

// A node just below a cell edge: 7.199999999999999 / 1.8 rounds below 4
// and (7.199999999999999 + 1.8) / 1.8 to 5, so stepping one cell width from
// it skips cell 4, where its neighbour 1 mm away lies.
TEST(Neighbours, NodeJustBelowACellEdge) {
    const tn::Image2D im = labelled(12, 4, [](int, int) -> uint16_t { return 1; });
    const Field f = label_field(im, 0);
    const SizeField s = uniform_size(f, 1.0f);  // search radius 1.8, cells of 1.8
    for (double partner : {8.2, 6.2}) {
        Nodes2D nodes;
        nodes.add(7.199999999999999, 0.5, 1, kInterior, -1, -1);
        nodes.add(partner, 0.5, 1, kInterior, -1, -1);
        build_neighbours(f, s, 1.0, nodes);
        EXPECT_EQ(nodes.nbr_count[0], 1) << partner;
        EXPECT_EQ(nodes.nbr[0], 1) << partner;
        EXPECT_EQ(nodes.nbr[16], 0) << partner;
    }
}

TEST(Thinning, CrowdedInterfaceNodes) {
    const tn::Image2D im = labelled(20, 20, [](int, int) -> uint16_t { return 1; });
    const Field f = label_field(im, 0);
    const SizeField s = uniform_size(f, 1.0f);  // h = 1 everywhere
    struct Case {
        const char* name;
        double d;
        uint8_t second_type;
        int second_part;
        size_t removed;
    };
    const Case cases[] = {
        {"same interface at 0.2 h", 0.2, kInterface, 2, 1},
        {"same interface at 0.7 h", 0.7, kInterface, 2, 0},
        {"other interface at 0.5 h", 0.5, kInterface, 3, 0},
        {"junction at 0.5 h", 0.5, kJunction, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Nodes2D nodes;
        nodes.add(10, 10, 1, kInterface, 2, -1);
        nodes.add(10 + c.d, 10, 1, c.second_type, c.second_part, c.second_type == kJunction ? 3 : -1);
        build_neighbours(f, s, 1.0, nodes);
        ASSERT_EQ(thin_interface(f, s, 1.0, nodes), c.removed);
        ASSERT_EQ(nodes.size(), 2 - c.removed);
        if (c.removed) {  // the larger index goes, unless the other is a junction
            EXPECT_EQ(nodes.pos[0], c.second_type == kJunction ? 10 + c.d : 10.0);
            EXPECT_EQ(nodes.nbr_count.size(), 1u);
        }
    }
}

}  // namespace
