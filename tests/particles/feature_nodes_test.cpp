// Feature nodes of shape input (candidate counting, placement and
// labelling, first come first served acceptance, crowding removal) and the
// protection of the space between neighbouring pinned nodes. The feature
// lists are filled by hand on label volumes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "particles/detail/seed_stages.h"
#include "seed_fixture.h"

namespace {

using seed_test::add;
using seed_test::Fixture;
constexpr uint16_t X = 0xFFFF;

// Labels a | b split at x = 7.5 mm, uniform size h = 2 mm.
Fixture halves(int a, int b)
{
    Fixture fx(16, 16, 16, [a, b](int i, int, int) { return i < 8 ? a : b; });
    fx.uniform_size(2.0f);
    return fx;
}

// The feature nodes appended to an empty node set.
tn::Nodes feature_nodes(Fixture& fx, std::vector<float> features)
{
    fx.grid.features = std::move(features);
    tn::Nodes n;
    tn::seed_detail::add_feature_nodes(fx.grid, n);
    EXPECT_TRUE(seed_test::consistent(n));
    for (size_t m = 0; m < n.lab.size(); ++m) EXPECT_EQ(n.typ[m], 3);
    return n;
}

std::set<int> labels_of(const tn::Nodes& n, size_t m)
{
    std::set<int> s = {n.lab[m]};
    for (int v : {(int)n.part[2 * m], (int)n.part[2 * m + 1], (int)n.part3[m]})
        if (v != X) s.insert(v);
    return s;
}

TEST(FeatureNodes, SegmentAlongAnInterfaceGetsNodesByArcLength)
{
    Fixture fx = halves(1, 2);
    // 12 mm at h = 2: six intervals, both end points left out
    const tn::Nodes n = feature_nodes(fx, {2, 7.5f, 2, 8, 7.5f, 14, 8});
    ASSERT_EQ(n.lab.size(), 5u);
    for (size_t m = 0; m < 5; ++m) {
        EXPECT_NEAR(n.P[3 * m + 1], 4.0f + 2.0f * m, 1e-4f);
        EXPECT_FLOAT_EQ(n.P[3 * m], 7.5f);
        EXPECT_EQ(labels_of(n, m), (std::set<int>{1, 2}));
        EXPECT_EQ(n.part[2 * m + 1], X);
        EXPECT_EQ(n.part3[m], X);
    }
}

TEST(FeatureNodes, SegmentLengthRounding)
{
    Fixture fx = halves(1, 2);
    // 2.9 mm = 1.45 h rounds to 1: no nodes; 3 mm = 1.5 h rounds to 2: one
    // node in the middle
    EXPECT_EQ(feature_nodes(fx, {2, 7.5f, 6, 8, 7.5f, 8.9f, 8}).lab.size(), 0u);
    const tn::Nodes n = feature_nodes(fx, {2, 7.5f, 6, 8, 7.5f, 9, 8});
    ASSERT_EQ(n.lab.size(), 1u);
    EXPECT_NEAR(n.P[1], 7.5f, 1e-4f);
}

TEST(FeatureNodes, CircleGetsAtLeastSixNodesStartingOnItsFrame)
{
    Fixture fx = halves(1, 2);
    // radius 1 in the interface plane: length pi h, still six nodes, the
    // first at centre + r u with u = normal x (0, 1, 0) = (0, 0, 1)
    const tn::Nodes n = feature_nodes(fx, {3, 7.5f, 8, 8, 1, 0, 0, 1});
    ASSERT_EQ(n.lab.size(), 6u);
    EXPECT_NEAR(n.P[0], 7.5f, 1e-5f);
    EXPECT_NEAR(n.P[1], 8.0f, 1e-5f);
    EXPECT_NEAR(n.P[2], 9.0f, 1e-5f);
    for (size_t m = 0; m < 6; ++m) {
        const float r = std::hypot(n.P[3 * m + 1] - 8.0f, n.P[3 * m + 2] - 8.0f);
        EXPECT_NEAR(r, 1.0f, 1e-3f);
        EXPECT_EQ(labels_of(n, m), (std::set<int>{1, 2}));
    }
    // radius 3: 3 pi = 9.4 sizes -> 9 nodes
    EXPECT_EQ(feature_nodes(fx, {3, 7.5f, 8, 8, 1, 0, 0, 3}).lab.size(), 9u);
}

TEST(FeatureNodes, RecordWalkSkipsOnePointPolylinesAndUnknownCodes)
{
    Fixture fx = halves(1, 2);
    // a point inside one region: no node
    EXPECT_EQ(feature_nodes(fx, {1, 3, 8, 8}).lab.size(), 0u);
    // one-point polyline (5 floats), unknown code (8 floats), then a point on
    // the interface: only the point becomes a node
    const tn::Nodes n = feature_nodes(fx, {4, 1, 7.5f, 8, 8, 9, 7.5f, 2, 8, 7.5f, 14, 8, 0, 1, 7.5f, 5, 5});
    ASSERT_EQ(n.lab.size(), 1u);
    EXPECT_EQ(n.P, (std::vector<float>{7.5f, 5, 5}));
    // a record running past the end of the list is not read
    EXPECT_EQ(feature_nodes(fx, {1, 7.5f, 5, 5, 4, 1e6f, 7.5f}).lab.size(), 1u);
}

TEST(FeatureNodes, AcceptanceIsFirstComeWithinPointThreeH)
{
    Fixture fx = halves(1, 2);
    // h = 2: 0.3 h = 0.6 mm
    EXPECT_EQ(feature_nodes(fx, {1, 7.5f, 8, 8, 1, 7.5f, 8.58f, 8}).lab.size(), 1u);
    const tn::Nodes n = feature_nodes(fx, {1, 7.5f, 8, 8, 1, 7.5f, 8.62f, 8});
    ASSERT_EQ(n.lab.size(), 2u);
    // explicit points come before curve nodes: the segment's middle node at
    // y = 8 loses to the point there
    const tn::Nodes s = feature_nodes(fx, {2, 7.5f, 6, 8, 7.5f, 10, 8, 1, 7.5f, 8.1f, 8});
    ASSERT_GE(s.lab.size(), 1u);
    EXPECT_FLOAT_EQ(s.P[1], 8.1f);
}

TEST(FeatureNodes, ChangePointsNeedMaskLabelsButProbesDoNot)
{
    // across the interface: labels 1 | 2 give two change points (at 7.5 -+
    // 0.2 h, where the probe offsets cross the interface) and the middle
    // curve node loses to them; labels 64 | 70 have no mask bits, so only
    // the curve node at 7.5 remains, labelled by the probes
    const std::vector<float> seg = {2, 4, 8, 8, 11, 8, 8};
    Fixture low = halves(1, 2);
    const tn::Nodes a = feature_nodes(low, seg);
    ASSERT_EQ(a.lab.size(), 2u);
    EXPECT_NEAR(a.P[0], 7.1f, 0.02f);
    EXPECT_NEAR(a.P[3], 7.9f, 0.02f);
    Fixture high = halves(64, 70);
    const tn::Nodes b = feature_nodes(high, seg);
    ASSERT_EQ(b.lab.size(), 1u);
    EXPECT_NEAR(b.P[0], 7.5f, 1e-4f);
    EXPECT_EQ(labels_of(b, 0), (std::set<int>{64, 70}));
}

TEST(FeatureNodes, ConvexBoxCornerKeepsItsOwnLabelFirst)
{
    Fixture fx(16, 16, 16, [](int i, int j, int k) {
        return i >= 4 && j >= 4 && k >= 4 && i < 12 && j < 12 && k < 12 ? 1 : 0;
    });
    fx.uniform_size(8.0f);
    const tn::Nodes n = feature_nodes(fx, {1, 3.5f, 3.5f, 3.5f});
    ASSERT_EQ(n.lab.size(), 1u);
    EXPECT_EQ(n.lab[0], 1);
    EXPECT_EQ(n.part[0], 0);
    EXPECT_EQ(n.part[1], X);
    EXPECT_EQ(n.part3[0], X);
    // on the bounding box it is labelled; just outside it is skipped
    EXPECT_EQ(feature_nodes(fx, {1, 0, 0, 0}).lab.size(), 0u);  // one label only
    Fixture h = halves(1, 2);
    EXPECT_EQ(feature_nodes(h, {1, 7.5f, 8, 15}).lab.size(), 1u);
    EXPECT_EQ(feature_nodes(h, {1, 7.5f, 0, 8}).lab.size(), 1u);
    EXPECT_EQ(feature_nodes(h, {1, 7.5f, -0.01f, 8}).lab.size(), 0u);
    EXPECT_EQ(feature_nodes(h, {1, 7.5f, 8, 15.01f}).lab.size(), 0u);
}

TEST(FeatureNodes, CrowdingNodesAreRemovedAndNothingAcceptedLeavesTheSet)
{
    Fixture fx = halves(1, 2);
    tn::Nodes n;
    add(n, 7.5f, 8.77f, 8, 1, 2, 2, 0);  // junction 0.385 h from the point: removed
    add(n, 7.5f, 8.83f, 8, 1, 0);        // 0.415 h: stays
    add(n, 7.5f, 7.3f, 8, 2, 3, 1, 0, 5);  // a seeded corner 0.35 h away: removed
    n.part3.clear();                       // part3 of the wrong length is rebuilt
    tn::Nodes same = n;
    fx.grid.features = {1, 3, 8, 8};
    tn::seed_detail::add_feature_nodes(fx.grid, same);
    EXPECT_EQ(same.P, n.P);
    EXPECT_TRUE(same.part3.empty());

    fx.grid.features = {1, 7.5f, 8, 8};
    tn::seed_detail::add_feature_nodes(fx.grid, n);
    ASSERT_TRUE(seed_test::consistent(n));
    ASSERT_EQ(n.lab.size(), 2u);
    EXPECT_FLOAT_EQ(n.P[1], 8.83f);
    EXPECT_EQ(n.part3[0], X);
    EXPECT_EQ(n.typ[1], 3);
    EXPECT_FLOAT_EQ(n.P[4], 8.0f);
}

// Protection: nodes carry their id in `lab`; returns the surviving ids.
std::vector<int> protect(std::vector<float> features, tn::Nodes n, size_t* removed = nullptr)
{
    static Fixture fx(12, 12, 12, [](int, int, int) { return 1; });
    fx.uniform_size(1.0f);
    fx.grid.features = std::move(features);
    const size_t r = tn::protect_features(fx.grid, n);
    EXPECT_TRUE(seed_test::consistent(n));
    if (removed != nullptr) *removed = r;
    return std::vector<int>(n.lab.begin(), n.lab.end());
}

TEST(FeatureProtection, ClearsTheBallBetweenNeighbours)
{
    const std::vector<float> seg = {2, 0, 5, 5, 10, 5, 5};
    tn::Nodes n;
    add(n, 2, 5, 5, 0, 3);           // pinned
    add(n, 3, 5, 5, 1, 3);           // pinned, 1 h from the first
    add(n, 2.5f, 5, 5, 2, 0);        // interior at the midpoint: removed
    add(n, 2.5f, 5.5f, 5, 3, 1, 2);  // on the sphere: stays
    add(n, 2.5f, 5.2f, 5, 4, 3);     // a corner off the curve inside the ball: stays
    add(n, 2.6f, 4.9f, 5, 5, 2, 2, 3);  // junction inside: removed
    add(n, 4.5f, 5, 5, 6, 0);        // beyond the pair: stays
    size_t removed = 0;
    EXPECT_EQ(protect(seg, n, &removed), (std::vector<int>{0, 1, 3, 4, 6}));
    EXPECT_EQ(removed, 2u);
    // no features, or no nodes: nothing happens
    EXPECT_EQ(protect({}, n).size(), 7u);
    EXPECT_EQ(protect(seg, tn::Nodes{}).size(), 0u);
}

TEST(FeatureProtection, PairsOnlyCloseNeighboursOnTheCurve)
{
    const std::vector<float> seg = {2, 0, 5, 5, 10, 5, 5};
    auto run = [&](float x1, float off) {
        tn::Nodes n;
        add(n, 2, 5, 5, 0, 3);
        add(n, x1, 5, 5 + off, 1, 3);
        add(n, (2 + x1) / 2, 5, 5, 2, 0);
        return protect(seg, n).size();
    };
    EXPECT_EQ(run(3.6f, 0), 2u);      // 1.6 h apart: a ball
    EXPECT_EQ(run(3.7f, 0), 3u);      // farther: none
    EXPECT_EQ(run(3.0f, 0.002f), 3u);  // second pinned node off the curve
    EXPECT_EQ(run(2.0f, 0), 3u);      // coincident pinned nodes: no ball
    tn::Nodes one;
    add(one, 2, 5, 5, 0, 3);
    add(one, 2.1f, 5, 5, 1, 0);
    EXPECT_EQ(protect(seg, one).size(), 2u);  // a single pinned node
}

TEST(FeatureProtection, CirclesCloseAndPolylinesDoNot)
{
    // three pinned nodes at 120 degrees on a circle of radius 0.8 (1.39 h
    // apart): three balls; the midpoint of the last and first pair is
    // cleared only on the circle
    const float r = 0.8f, c = 6;
    tn::Nodes n;
    float px[3], py[3];
    for (int m = 0; m < 3; ++m) {
        const float a = (float)(m * 2.0943951 - 1.5);
        px[m] = c + r * std::cos(a);
        py[m] = c + r * std::sin(a);
    }
    for (int m = 0; m < 3; ++m) add(n, px[m], py[m], c, (uint16_t)m, 3);
    for (int m = 0; m < 3; ++m) {
        const int q = (m + 1) % 3;
        add(n, (px[m] + px[q]) / 2, (py[m] + py[q]) / 2, c, (uint16_t)(10 + m), 0);
    }
    EXPECT_EQ(protect({3, c, c, c, 0, 0, 1, r}, n), (std::vector<int>{0, 1, 2}));
    // the same three as a closed polyline through them: the last pair is
    // not joined
    const std::vector<float> poly = {4, 4, px[0], py[0], c, px[1], py[1], c, px[2], py[2], c, px[0], py[0], c};
    const std::vector<int> left = protect(poly, n);
    EXPECT_EQ(left, (std::vector<int>{0, 1, 2, 12}));
    // two pinned nodes on a circle: one ball
    tn::Nodes two;
    add(two, px[0], py[0], c, 0, 3);
    add(two, px[1], py[1], c, 1, 3);
    add(two, (px[0] + px[1]) / 2, (py[0] + py[1]) / 2, c, 2, 0);
    EXPECT_EQ(protect({3, c, c, c, 0, 0, 1, r}, two), (std::vector<int>{0, 1}));
}

}  // namespace
