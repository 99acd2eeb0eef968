// The interface capture and the relaxation loop of the planar mesher.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "planar/detail/relax2d.h"
#include "planar/planar_oracle.h"
#include "pool/parallel_for.h"

namespace {

using namespace tn::planar_detail;

// Label 1 in columns 0..4, label 3 in columns 5..9, raw indicators: phi_1
// falls from 1 at x = 4 to 0 at x = 5, the 1|3 interface at x = 4.5.
struct TwoLabels {
    tn::Image2D im;
    Field field;
    SizeField size;
    TwoLabels(float h) {
        im.nx = im.ny = 10;
        im.labels.resize(100);
        for (size_t p = 0; p < 100; ++p) im.labels[p] = p % 10 < 5 ? 1 : 3;
        field = label_field(im, 0);
        size.h.assign(100, h);
        size.lower = size.upper = size.h0 = size.hmin = h;
    }
};

TEST(Capture, Cases) {
    struct Case {
        const char* name;
        float h;
        double x;
        bool accepted;
        double to_x;
        bool captured;
    };
    const Case cases[] = {
        {"own label 0.9, margin 0.8", 1.0f, 4.1, true, 4.1, false},
        {"margin 0.4, interface 0.2 h away", 1.0f, 4.3, true, 4.5, true},
        {"margin 0.4, interface 0.67 h away", 0.3f, 4.3, true, 4.3, false},
        {"inside label 3, 0.45 h from the interface", 1.0f, 4.95, true, 4.5, true},
        {"inside label 3, fields flat", 1.0f, 5.4, false, 5.4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TwoLabels t(c.h);
        Nodes2D nodes;
        nodes.add(c.x, 5.0, 1, kInterior, -1, -1);  // plane 1 is label 1, plane 2 label 3
        nodes.type_next = nodes.type;
        nodes.part1_next = nodes.part1;
        const Moved m = capture(t.field, t.size, 0.5, 0, c.x, 5.0, nodes);
        EXPECT_EQ(m.accepted, c.accepted);
        EXPECT_NEAR(m.x, c.to_x, 1e-6);
        EXPECT_EQ(m.y, 5.0);
        EXPECT_EQ(nodes.type_next[0], c.captured ? kInterface : kInterior);
        EXPECT_EQ(nodes.part1_next[0], c.captured ? 2 : -1);
        EXPECT_EQ(nodes.type[0], kInterior);  // the pass's copy only
    }
}

// The spring push of each node, written out plainly: the sum over its
// listed neighbours at a distance r with 1e-12 < r < rest, rest =
// factor (h_u + h_v) / 2 (fsurf between two interface or junction nodes,
// else fscale), of (p_u - p_v) (rest - r) / r, in list order; dt times, and
// scaled to 0.2 h_u where longer.
std::pair<double, double> plain_push(const RelaxSettings& s, const Nodes2D& nodes, const std::vector<double>& hs,
                                     size_t u) {
    double sx = 0, sy = 0;
    for (int k = 0; k < nodes.nbr_count[u]; ++k) {
        const size_t v = size_t(nodes.nbr[16 * u + size_t(k)]);
        const double dx = nodes.pos[2 * u] - nodes.pos[2 * v], dy = nodes.pos[2 * u + 1] - nodes.pos[2 * v + 1];
        const double r = std::sqrt(dx * dx + dy * dy);
        const bool both_surface = nodes.type[u] == kInterface && nodes.type[v] != kInterior;
        const double rest = (both_surface ? s.fsurf : s.fscale) * (hs[u] + hs[v]) / 2;
        if (r > 1e-12 && r < rest) {
            sx += dx * (rest - r) / r;
            sy += dy * (rest - r) / r;
        }
    }
    sx *= s.dt;
    sy *= s.dt;
    const double len = std::hypot(sx, sy), cap = 0.2 * hs[u];
    if (len > cap) return {sx * (cap / len), sy * (cap / len)};
    return {sx, sy};
}

// Every node's push, one at a time and four lanes at a time, bit for bit
// the plain sum: lists of every length 0 .. 16, nodes on top of each other,
// neighbours beyond their rest length, pushes past the cap, and ranges
// whose length is not a multiple of four.
TEST(Relax, SpringPushesEqualThePlainSum) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> at(0.0, 6.0), size(0.5, 1.5);
    Nodes2D nodes;
    for (int k = 0; k < 203; ++k) nodes.add(at(rng), at(rng), 1, uint8_t(k % 3), -1, -1);
    nodes.pos[2] = nodes.pos[0], nodes.pos[3] = nodes.pos[1];  // nodes 0 and 1 coincide
    std::vector<double> hs(nodes.size());
    for (double& h : hs) h = size(rng);
    nodes.nbr.assign(16 * nodes.size(), -1);
    nodes.nbr_count.assign(nodes.size(), 0);
    for (size_t u = 0; u < nodes.size(); ++u) {
        const int count = int(u % 17);
        for (int k = 0; k < count; ++k) nodes.nbr[16 * u + size_t(k)] = int32_t((u + 1 + size_t(k) * 7) % nodes.size());
        nodes.nbr_count[u] = count;
    }
    nodes.nbr[16 * 17] = 1;  // node 17 lists node 1 first
    nodes.nbr[16 * 1] = 0;   // node 1 lists node 0, on top of it
    RelaxSettings s;
    s.fscale = 1.2, s.fsurf = 1.0, s.dt = 0.3;
    std::vector<SpringLanes> lanes = {SpringLanes::kScalar};
    if (wide_lanes()) lanes.push_back(SpringLanes::kAvx);
    int capped = 0;
    for (SpringLanes l : lanes) {
        SCOPED_TRACE(l == SpringLanes::kAvx ? "four lanes" : "one at a time");
        for (size_t begin : {size_t(0), size_t(5)}) {
            const size_t end = nodes.size();  // 203 - begin: a ragged last group
            std::vector<double> push(2 * (end - begin));
            spring_pushes(s, nodes, hs, begin, end, push.data(), l);
            for (size_t u = begin; u < end; ++u) {
                const auto [px, py] = plain_push(s, nodes, hs, u);
                ASSERT_EQ(push[2 * (u - begin)], px) << "node " << u;
                ASSERT_EQ(push[2 * (u - begin) + 1], py) << "node " << u;
                capped += std::hypot(px, py) >= 0.2 * hs[u] * (1 - 1e-12);
            }
        }
    }
    EXPECT_GT(capped, 0);
}

TEST(Relax, JunctionsStayAndFlatInterfacesStay) {
    TwoLabels t(1.0f);
    Nodes2D nodes;
    nodes.add(4.5, 5.0, 1, kJunction, 2, 0);
    nodes.add(4.6, 5.1, 1, kInterior, -1, -1);
    nodes.add(7.5, 5.0, 2, kInterface, 2, -1);  // psi of 3|3 is flat everywhere
    nodes.add(7.6, 5.0, 2, kInterior, -1, -1);
    RelaxSettings s;
    s.iters = 40;
    s.base = 1.0;
    const int iterations = relax(t.field, t.size, s, nodes);
    EXPECT_GE(iterations, 1);
    EXPECT_EQ(nodes.pos[0], 4.5);
    EXPECT_EQ(nodes.pos[1], 5.0);
    EXPECT_EQ(nodes.pos[4], 7.5);
    EXPECT_EQ(nodes.pos[5], 5.0);
    EXPECT_GT(std::hypot(nodes.pos[6] - 7.6, nodes.pos[7] - 5.0), 0.05);  // pushed off its neighbour
}

TEST(Relax, StopsWhenSettled) {
    TwoLabels t(1.0f);
    Nodes2D nodes;
    nodes.add(2.0, 5.0, 1, kInterior, -1, -1);  // alone: no spring, no move
    RelaxSettings s;
    s.iters = 300;
    s.base = 1.0;
    EXPECT_EQ(relax(t.field, t.size, s, nodes), 1);
    s.iters = 0;
    EXPECT_EQ(relax(t.field, t.size, s, nodes), 0);
}

// Enough nodes for the passes to run on every core: the fields, the
// neighbour lists, the thinning and the steps give the same bytes on 1 and
// on 8 threads.
TEST(Relax, SameOnOneAndEightThreads) {
    const tn::Image2D im = planar_oracle::labelled(210, 190, [](int i, int j) -> uint16_t {
        return uint16_t(std::hypot(i - 100, j - 90) < 20 ? 0 : 1 + (i / 25 + j / 30) % 5);  // blocks around a hole
    });
    const auto run = [&](int threads) {
        tn::pool::set_default_threads(threads);
        const Field f = label_field(im, 0.7);
        SizeField size;
        size.h.assign(im.labels.size(), 1.0f);
        size.lower = size.upper = size.h0 = size.hmin = 1.0;
        for (size_t p = 0; p < size.h.size(); ++p) size.h[p] = 0.9f + 0.2f * float(p % 7) / 7;  // not uniform
        Nodes2D nodes;
        seed_lattices(f, size, 1, nodes);
        nodes.type_next = nodes.type;
        nodes.part1_next = nodes.part1;
        RelaxSettings s;
        s.iters = 12;  // lists at 0, 5, 10, thinning at 10
        s.base = 1.0;
        relax(f, size, s, nodes);
        tn::pool::set_default_threads(0);
        return std::make_pair(f, nodes);
    };
    const auto one = run(1), eight = run(8);
    EXPECT_GT(one.second.size(), 32768u) << "too few nodes for the threaded passes";
    EXPECT_EQ(one.first.values, eight.first.values);
    EXPECT_EQ(one.first.cell_planes, eight.first.cell_planes);
    EXPECT_EQ(one.second.pos, eight.second.pos);
    EXPECT_EQ(one.second.type, eight.second.type);
    EXPECT_EQ(one.second.part1, eight.second.part1);
    EXPECT_EQ(one.second.nbr, eight.second.nbr);
}

}  // namespace
