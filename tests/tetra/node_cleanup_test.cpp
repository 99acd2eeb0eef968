// Node clean-up before the first pass, case by case on synthetic grids:
// coincident nodes, close feature nodes, the presnap and the re-seat.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kernels/tetra_host.h"
#include "support/diagnostics_scope.h"
#include "tess_fixture.h"
#include "tetra/detail/node_cleanup.h"

namespace {

namespace th = tn::tetra_host;
constexpr uint16_t kCleanupNoLabel = 0xFFFF;

using tess_test::make_nodes;
using tess_test::NodeSpec;
using tess_test::slabs;
// Label 1 below x = 23.5 mm, 2 above; no exterior inside the grid.
int halves(int i, int, int) { return i < 24 ? 1 : 2; }

const tess_test::Scene& scene(bool two_halves) {
    static const auto s = tess_test::synthetic_scene(32, 16, 16, slabs);
    static const auto h = tess_test::synthetic_scene(48, 16, 16, halves);
    return two_halves ? *h : *s;
}

float h_at(const tn::Grid& g, float x, float y, float z) { return th::kor_h_at(g.dims, g.hvox.data(), x, y, z); }

std::vector<float> xs(const tn::Nodes& n) {
    std::vector<float> x;
    for (size_t i = 0; i < n.lab.size(); ++i) x.push_back(n.P[3 * i]);
    return x;
}

TEST(RemoveCoincident, DropsLaterCopiesOfAPosition) {
    tn::Nodes n = make_nodes({{1, 2, 3, {1}}, {4, 5, 6, {2}}, {1, 2, 3, {3}}, {0.0f, 1, 1, {4}}, {-0.0f, 1, 1, {5}},
                              {1, 2, 3.0000002f, {6}}, {4, 5, 6, {7, 1}}});
    EXPECT_EQ(tn::remove_coincident(n), 3u);
    EXPECT_EQ(n.lab, (std::vector<uint16_t>{1, 2, 4, 6}));
    EXPECT_EQ(n.part3.size(), 4u);
    EXPECT_EQ(n.P.size(), 12u);
    EXPECT_EQ(n.part.size(), 8u);
    // A short part3 is left as it is.
    tn::Nodes s = make_nodes({{1, 1, 1, {1}}, {1, 1, 1, {2}}, {2, 2, 2, {3}}}, false);
    s.part3 = {9};
    EXPECT_EQ(tn::remove_coincident(s), 1u);
    EXPECT_EQ(s.lab, (std::vector<uint16_t>{1, 3}));
    EXPECT_EQ(s.part3, (std::vector<uint16_t>{9}));
}

float from_bits(uint32_t b) {
    float x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// Two positions whose coincidence keys (bit patterns times three odd
// constants, xored) are equal; found offline by a birthday search.
TEST(RemoveCoincident, CollidingKeysKeepBothPositions) {
    const uint32_t a[3] = {0x411aa6e3, 0x411d82e8, 0x412dcaff}, b[3] = {0x41092179, 0x412dfab5, 0x4109ad66};
    auto key = [](const uint32_t* p) {
        return uint64_t(p[0]) * 0x9e3779b97f4a7c15ull ^ uint64_t(p[1]) * 0xc2b2ae3d27d4eb4full ^
               uint64_t(p[2]) * 0x165667b19e3779f9ull;
    };
    ASSERT_EQ(key(a), key(b));
    const float pa[3] = {from_bits(a[0]), from_bits(a[1]), from_bits(a[2])};
    const float pb[3] = {from_bits(b[0]), from_bits(b[1]), from_bits(b[2])};
    // Both stay; a copy of the second is still found, although its key
    // led to the first.
    tn::Nodes n = make_nodes({{pa[0], pa[1], pa[2], {1}}, {pb[0], pb[1], pb[2], {2}}, {pb[0], pb[1], pb[2], {3}},
                              {pa[0], pa[1], pa[2], {4}}});
    EXPECT_EQ(tn::remove_coincident(n), 2u);
    EXPECT_EQ(n.lab, (std::vector<uint16_t>{1, 2}));
}

TEST(MergeCloseNodes, FeatureNodesWithinAFifthOfH) {
    const tn::Grid& g = scene(false).grid;
    const float h = h_at(g, 6, 7, 7);
    ASSERT_GT(h, 0.0f);
    const float near = 0.1f * h, far = 0.3f * h;
    struct Case {
        const char* what;
        std::vector<NodeSpec> nodes;
        std::vector<uint16_t> kept;  // own labels of the nodes left
    };
    const std::vector<int> corner{1, 2, 3, 4}, junction{2, 1, 3}, iface{3, 1};
    auto with = [](std::vector<int> set, int own) {
        set[0] = own;
        return set;
    };
    const Case cases[] = {
        {"two corners", {{6, 7, 7, with(corner, 1)}, {6 + near, 7, 7, with(corner, 2)}}, {1}},
        {"two junctions", {{6, 7, 7, with(junction, 1)}, {6, 7 + near, 7, with(junction, 2)}}, {1}},
        {"a junction before a corner", {{6, 7, 7, with(junction, 1)}, {6 + near, 7, 7, with(corner, 2)}}, {2}},
        {"an interface node by a corner", {{6, 7, 7, with(corner, 1)}, {6, 7, 7 + near, with(iface, 2)}}, {1}},
        {"an interface node further away", {{6, 7, 7, with(corner, 1)}, {6, 7, 7 + far, with(iface, 2)}}, {1, 2}},
        {"interface nodes alone", {{6, 7, 7, with(iface, 1)}, {6 + near, 7, 7, with(iface, 2)}}, {1, 2}},
        {"an interior node by a corner", {{6, 7, 7, with(corner, 1)}, {6 + near, 7, 7, {2}}}, {1, 2}},
    };
    for (const Case& c : cases) {
        tn::Nodes n = make_nodes(c.nodes);
        const uint64_t dropped = tn::merge_close_nodes(g, n);
        EXPECT_EQ(n.lab, c.kept) << c.what;
        EXPECT_EQ(dropped, c.nodes.size() - c.kept.size()) << c.what;
        EXPECT_EQ(n.part3.size(), n.lab.size()) << c.what;
    }
}

TEST(Presnap, InteriorNodesNearTheirInterface) {
    const tn::Grid& g = scene(true).grid;
    const float h = h_at(g, 23.2f, 8, 8);
    const float r = 0.3f * h;  // the reach of a snap and the spacing it keeps
    ASSERT_GT(r, 0.31f);       // 23.2 lies within reach of the interface at 23.5
    struct Case {
        const char* what;
        std::vector<NodeSpec> nodes;
        std::vector<uint8_t> typ;  // types after the presnap
        uint64_t snapped;
    };
    const Case cases[] = {
        {"close to its interface", {{23.2f, 8, 8, {1}}}, {1}, 1},
        {"already on its interface", {{23.5f, 8, 8, {1}}}, {1}, 1},
        {"in another label's region", {{23.2f, 8, 8, {2}}}, {0}, 0},
        {"no runner-up", {{3, 8, 8, {1}}}, {0}, 0},
        {"the target is taken", {{23.2f, 8, 8, {1}}, {23.5f, 8, 8.05f, {1, 2}}}, {0, 1}, 0},
        {"the first snapped node takes the target", {{23.2f, 8, 8, {1}}, {23.5f - 0.8f * r, 8, 8 + 0.65f * r, {1}}}, {1, 0}, 1},
    };
    for (const Case& c : cases) {
        tn::Nodes n = make_nodes(c.nodes);
        const tn::Nodes before = n;
        EXPECT_EQ(tn::presnap_interior(g, n), c.snapped) << c.what;
        EXPECT_EQ(n.typ, c.typ) << c.what;
        for (size_t i = 0; i < n.lab.size(); ++i) {
            EXPECT_EQ(n.lab[i], before.lab[i]) << c.what;
            if (n.typ[i] == before.typ[i]) {
                EXPECT_EQ(n.P[3 * i], before.P[3 * i]) << c.what;
                continue;
            }
            EXPECT_EQ(n.part[2 * i], 2) << c.what;
            EXPECT_EQ(n.part[2 * i + 1], kCleanupNoLabel) << c.what;
            EXPECT_NEAR(n.P[3 * i], 23.5f, 0.05f) << c.what;
            EXPECT_EQ(n.P[3 * i + 1], before.P[3 * i + 1]) << c.what;  // moved along the normal only
        }
    }
}

TEST(Reseat, NodesOffTheirLabels) {
    const tn::Grid& g = scene(true).grid;
    tn::Nodes n = make_nodes({
        {22.8f, 8, 8, {2, 3, 4}},  // a junction in region 1 by the 1|2 interface: re-seated there
        {3, 8, 8, {2, 3}},         // in region 1, no runner-up: interior of 1
        {17, 8, 8, {2, 3}},        // in region 1, the interface out of reach: interior of 1
        {-10, 8, 8, {1, 2}},       // outside the grid: dropped
        {30, 8, 8, {2, 1}},        // on its labels: untouched
        {10, 8, 8, {1}},           // interior: untouched
    });
    const kor_test::DiagnosticsScope tess_verbose_on([](tn::Diagnostics& d) { d.tess_verbose = true; });
    testing::internal::CaptureStderr();
    const tn::ReseatCounts c = tn::reseat_nodes(g, n);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[valid] 4 nodes off their labels: 1 re-seated, 1 dropped, 2 made interior\n");
    EXPECT_EQ(c.off, 4u);
    EXPECT_EQ(c.reseated, 1u);
    EXPECT_EQ(c.dropped, 1u);
    ASSERT_EQ(n.lab.size(), 5u);
    EXPECT_EQ(n.lab, (std::vector<uint16_t>{1, 1, 1, 2, 1}));
    EXPECT_EQ(n.typ, (std::vector<uint8_t>{1, 0, 0, 1, 0}));
    EXPECT_EQ(n.part, (std::vector<uint16_t>{2, kCleanupNoLabel, kCleanupNoLabel, kCleanupNoLabel, kCleanupNoLabel, kCleanupNoLabel, 1, kCleanupNoLabel, kCleanupNoLabel, kCleanupNoLabel}));
    EXPECT_EQ(n.part3, (std::vector<uint16_t>{kCleanupNoLabel, kCleanupNoLabel, kCleanupNoLabel, kCleanupNoLabel, kCleanupNoLabel}));
    EXPECT_NEAR(n.P[0], 23.5f, 0.05f);
    EXPECT_EQ(xs(n)[1], 3.0f);
    EXPECT_EQ(xs(n)[2], 17.0f);
}

}  // namespace
