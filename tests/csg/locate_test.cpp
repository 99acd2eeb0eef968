// Point location on patches, the crossing-curve segments of a unit, the
// strict segment crossing test, and the grouping of patches into units.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "csg_test_util.h"

namespace {

using namespace csg_test;
using tn::csg::Chain;
using tn::csg::Patch;

TEST(CsgLocate, RandomPointsOfEveryPatchLocate) {
    const auto b = build({sphere({5, 4, 6}, 3), box({1, 2, 3}, {4, 6.5f, 8}), cylinder({2, 3, 1}, {7, 6, 8}, 1.5),
                          cone({2, 7, 1}, {6, 3, 5}, 2, 0), cone({6, 3, 5}, {2, 7, 1}, 0.5, 1.75),
                          torus({5, 5, 5}, {1, 2, 2}, 3, 1)});
    const Csg& g = *b->csg;
    std::mt19937 rng(13);
    std::uniform_real_distribution<double> unit(0, 1);
    size_t located = 0;
    for (size_t k = 0; k < g.patches.size(); ++k) {
        const Patch& p = g.patches[k];
        for (int i = 0; i < 300; ++i) {
            // the corners and sides too
            const double a = i < 4 ? (i & 1) : unit(rng), c = i < 4 ? (i >> 1) : unit(rng);
            const Vec3 x = p.surf.eval(p.ulo + a * (p.uhi - p.ulo), p.vlo + c * (p.vhi - p.vlo));
            double u = 1e9, v = 1e9;
            EXPECT_TRUE(g.locate(p, x, u, v)) << "patch " << k << " at " << a << ", " << c;
            EXPECT_GE(u, p.ulo);
            EXPECT_LE(u, p.uhi);
            EXPECT_GE(v, p.vlo);
            EXPECT_LE(v, p.vhi);
            EXPECT_LE(dist(p.surf.eval(u, v), x), 1e-9 * g.scale) << "patch " << k;
            ++located;
        }
    }
    EXPECT_EQ(located, 300 * g.patches.size());
}

TEST(CsgLocate, SpherePoleTakesTheMiddleOfTheRange) {
    const auto b = build({sphere({5, 5, 5}, 3)});
    const Csg& g = *b->csg;
    for (int h = 0; h < 2; ++h) {
        double u, v;
        EXPECT_TRUE(g.locate(g.patches[size_t(h)], {5, 5, 8}, u, v));
        EXPECT_DOUBLE_EQ(u, (h + 0.5) * kPi);
        EXPECT_DOUBLE_EQ(v, kPi / 2);
        EXPECT_TRUE(g.locate(g.patches[size_t(h)], {5, 5, 2}, u, v));
        EXPECT_DOUBLE_EQ(v, -kPi / 2);
    }
    // the far half does not hold a point of this one's interior
    const Patch& p0 = g.patches[0];
    double u, v;
    EXPECT_FALSE(g.locate(g.patches[1], p0.surf.eval(kPi / 2, 0.3), u, v));
}

TEST(CsgLocate, SeamWrapsIntoTheRange) {
    auto b = set_up({cylinder({0, 0, 0}, {0, 0, 4}, 2)});
    Csg& g = *b->csg;
    tn::sg::Surf s;
    s.type = tn::sg::Surf::Cylinder;
    s.r = 2;
    g.patch(s, 0, 2 * kPi, 0, 4, 0, {0, 0, 0, 0}, {false, false, false, false});
    const Patch& p = g.patches[0];
    const double tu = 2 * kPi * 1e-9 + 1e-12;
    // just below the seam inv answers about -1e-13, just above about 2 pi - 1e-13 or -1e-13
    for (const double angle : {-1e-13, 1e-13, 2 * kPi + 1e-13, 2 * kPi - 1e-13}) {
        SCOPED_TRACE(angle);
        double u, v;
        EXPECT_TRUE(g.locate(p, {2 * std::cos(angle), 2 * std::sin(angle), 1}, u, v));
        EXPECT_GE(u, 0);
        EXPECT_LE(u, 2 * kPi);
        EXPECT_TRUE(u < 1e-12 || u > 2 * kPi - tu) << u;
        EXPECT_DOUBLE_EQ(v, 1);
    }
    // folding lands in [-tu, 2 pi - tu): a point at -tu / 2 is clamped to 0
    double u, v;
    EXPECT_TRUE(g.locate(p, {2 * std::cos(-tu / 2), 2 * std::sin(-tu / 2), 1}, u, v));
    EXPECT_EQ(u, 0);
    // beyond the parameter bounds nothing is folded
    EXPECT_FALSE(g.locate(p, {2 * std::cos(-1.0), 2 * std::sin(-1.0), 2e12}, u, v));
    EXPECT_DOUBLE_EQ(u, -1);
    EXPECT_EQ(v, 2e12);
    EXPECT_FALSE(g.locate(p, {2 * std::cos(-1.0), 2 * std::sin(-1.0), 9e11}, u, v));
    EXPECT_DOUBLE_EQ(u, 2 * kPi - 1);
}

TEST(CsgLocate, MarginsBoundsAndOffSurfacePoints) {
    const auto b = build({box({0, 0, 0}, {2, 2, 2})});
    const Csg& g = *b->csg;
    const Patch& f = g.patches[0];  // z = 0, u along x, v along y, both [0, 2]
    const double tu = 2e-9 + 1e-12;
    double u, v;
    EXPECT_TRUE(g.locate(f, {-0.5 * tu, 1, 0}, u, v));  // within the margin: clamped
    EXPECT_EQ(u, 0);
    EXPECT_EQ(v, 1);
    EXPECT_TRUE(g.locate(f, {1, 2 + 0.5 * tu, 0}, u, v));
    EXPECT_EQ(v, 2);
    EXPECT_FALSE(g.locate(f, {-2 * tu, 1, 0}, u, v));  // beyond it: unclamped
    EXPECT_DOUBLE_EQ(u, -2 * tu);
    EXPECT_FALSE(g.locate(f, {1, 2 + 1e-6, 0}, u, v));
    // off the surface by more than 1000 eps, still written
    EXPECT_FALSE(g.locate(f, {0.5, 1.5, 2000 * g.eps}, u, v));
    EXPECT_DOUBLE_EQ(u, 0.5);
    EXPECT_DOUBLE_EQ(v, 1.5);
    EXPECT_TRUE(g.locate(f, {0.5, 1.5, 500 * g.eps}, u, v));
    // parameters beyond the bounds
    EXPECT_FALSE(g.locate(f, {2e6, 1, 0}, u, v));
    EXPECT_EQ(u, 2e6);
    // a torus folds v too
    const auto t = build({torus({0, 0, 0}, {0, 0, 1}, 3, 1)});
    const Patch& q = t->csg->patches[1];  // u in [0, pi], v in [pi, 2 pi]
    EXPECT_TRUE(t->csg->locate(q, q.surf.eval(1, 4), u, v));
    EXPECT_NEAR(v, 4, 1e-12);
}

// Two boxes side by side on z = 0 overlapping in x in [1, 2]; units grouped.
std::unique_ptr<Built> two_boxes() { return build({box({0, 0, 0}, {2, 2, 2}), box({1, 0, 0}, {3, 2, 1})}); }

TEST(CsgUnits, CoplanarFacesShareOnePlanarUnit) {
    const auto b = two_boxes();
    const Csg& g = *b->csg;
    // z = 0 (faces 0 and 6), y = 0 (2, 8), y = 2 (3, 9) are shared planes; the rest stand alone
    ASSERT_EQ(g.units.size(), 9u);
    const Csg::Unit& bottom = g.units[size_t(g.unit_of[0])];
    EXPECT_TRUE(bottom.planar);
    EXPECT_EQ(bottom.patches, (std::vector<int32_t>{0, 6}));
    EXPECT_EQ(g.unit_of[2], g.unit_of[8]);
    EXPECT_EQ(g.unit_of[3], g.unit_of[9]);
    EXPECT_NE(g.unit_of[1], g.unit_of[7]);  // z = 2 and z = 1
    EXPECT_EQ(bottom.origin, (Vec3{0, 0, 0}));
    EXPECT_EQ(bottom.xaxis, (Vec3{1, 0, 0}));
    EXPECT_EQ(bottom.yaxis, (Vec3{0, 1, 0}));
    EXPECT_EQ(bottom.normal, (Vec3{0, 0, 1}));
    for (size_t k = 0; k < g.patches.size(); ++k) {
        const auto& ps = g.units[size_t(g.unit_of[k])].patches;
        EXPECT_NE(std::find(ps.begin(), ps.end(), int32_t(k)), ps.end());
    }
}

TEST(CsgUnits, CurvedPatchesStandAloneAndDiscsJoinPlanes) {
    // a cylinder standing on the box's top face, its axis pointing down: the half discs at its
    // lower end lie in that face's plane with the opposite normal
    const auto b = build({box({0, 0, 0}, {4, 4, 1}), cylinder({2, 2, 3}, {2, 2, 1}, 1), sphere({7, 7, 7}, 1)});
    const Csg& g = *b->csg;
    ASSERT_EQ(g.patches.size(), 14u);
    const Csg::Unit& top = g.units[size_t(g.unit_of[1])];
    EXPECT_EQ(top.patches, (std::vector<int32_t>{1, 10, 11}));
    EXPECT_EQ(g.unit_of[8], g.unit_of[9]);  // the upper discs
    EXPECT_NE(g.unit_of[8], g.unit_of[1]);
    for (int32_t k : {6, 7, 12, 13}) {         // side halves and sphere halves
        const Csg::Unit& u = g.units[size_t(g.unit_of[size_t(k)])];
        EXPECT_FALSE(u.planar);
        EXPECT_EQ(u.patches, (std::vector<int32_t>{k}));
        EXPECT_EQ(u.normal, (Vec3{0, 0, 1}));
        EXPECT_EQ(u.xaxis, (Vec3{1, 0, 0}));
    }
    EXPECT_EQ(g.units.size(), 11u);
}

TEST(CsgUnits, UnitSurfaceAndParameters) {
    const auto b = two_boxes();
    const Csg& g = *b->csg;
    const Csg::Unit& bottom = g.units[size_t(g.unit_of[0])];
    const tn::sg::Surf s = g.unit_surf(bottom);
    EXPECT_EQ(s.type, tn::sg::Surf::Plane);
    double u, v;
    g.unit_uv(bottom, {2.5, 1.5, 0}, u, v);
    EXPECT_EQ(u, 2.5);
    EXPECT_EQ(v, 1.5);
    EXPECT_EQ(s.eval(u, v), (Vec3{2.5, 1.5, 0}));
    const auto sp = build({sphere({5, 5, 5}, 3)});
    const Csg::Unit& half = sp->csg->units[1];
    EXPECT_EQ(sp->csg->unit_surf(half).type, tn::sg::Surf::Sphere);
    sp->csg->unit_uv(half, {5, 5, 8}, u, v);  // the pole: the middle of the half's range
    EXPECT_DOUBLE_EQ(u, 1.5 * kPi);
}

TEST(CsgUnits, UnitSegments) {
    auto b = two_boxes();
    Csg& g = *b->csg;
    const Csg::Unit& bottom = g.units[size_t(g.unit_of[0])];
    // chain 0 between the boxes on z = 0: nodes in the overlap, then on the second box only,
    // then off the plane
    const int32_t n0 = g.add({1.2, 0.5, 0}), n1 = g.add({1.8, 0.5, 0}), n2 = g.add({2.6, 0.5, 0}),
                  n3 = g.add({2.6, 0.5, 0.5});
    g.chains.push_back({0, 1, {n0, n1, n1, n2, n3}});
    g.chains.push_back({0, 1, {n0}});          // one node: no segment
    g.chains.push_back({2, 3, {n0, n1}});      // primitives without a patch in the unit
    g.chains.push_back({1, 0, {n2, n1, n0}});  // either primitive may be a or b
    auto segs = g.unit_segs(bottom);
    ASSERT_EQ(segs.size(), 4u);
    // held by both faces: owned by the first in the unit's list
    EXPECT_EQ(segs[0].chain, 0);
    EXPECT_EQ(segs[0].index, 0u);
    EXPECT_EQ(segs[0].patch, 0);
    // the repeated node gives no segment; the next is on the second box's face only
    EXPECT_EQ(segs[1].chain, 0);
    EXPECT_EQ(segs[1].index, 2u);
    EXPECT_EQ(segs[1].patch, 6);
    EXPECT_EQ(segs[2].chain, 3);
    EXPECT_EQ(segs[2].index, 0u);
    EXPECT_EQ(segs[2].patch, 6);
    EXPECT_EQ(segs[3].chain, 3);
    EXPECT_EQ(segs[3].index, 1u);
    EXPECT_EQ(segs[3].patch, 0);
    // a node pair in skip is left out, in either order of the chain
    g.units[size_t(g.unit_of[0])].skip.insert({std::min(n1, n2), std::max(n1, n2)});
    segs = g.unit_segs(g.units[size_t(g.unit_of[0])]);
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].chain, 0);
    EXPECT_EQ(segs[0].index, 0u);
    EXPECT_EQ(segs[1].chain, 3);
    EXPECT_EQ(segs[1].index, 1u);
}

TEST(CsgCross, OnlyInteriorCrossingsCount) {
    const struct {
        const char* name;
        double s[8];
        bool cross;
    } cases[] = {
        {"interiors cross", {0, 0, 2, 2, 0, 2, 2, 0}, true},
        {"shared end", {0, 0, 1, 1, 1, 1, 2, 0}, false},
        {"end touches the other's interior", {0, 0, 2, 0, 1, 0, 1, 1}, false},
        {"other's end touches this interior", {1, 0, 1, 1, 0, 0, 2, 0}, false},
        {"collinear overlapping", {0, 0, 2, 0, 1, 0, 3, 0}, false},
        {"parallel", {0, 0, 2, 0, 0, 1, 2, 1}, false},
        {"apart", {0, 0, 1, 1, 3, 0, 2, 1}, false},
        {"lines cross beyond one segment", {0, 0, 1, 0, 2, -1, 2, 1}, false},
        {"zero-length segment", {1, 0, 1, 0, 0, 0, 2, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const double* s = c.s;
        EXPECT_EQ(Csg::cross2(s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]), c.cross);
        EXPECT_EQ(Csg::cross2(s[4], s[5], s[6], s[7], s[0], s[1], s[2], s[3]), c.cross);  // symmetric
        EXPECT_EQ(Csg::cross2(s[2], s[3], s[0], s[1], s[4], s[5], s[6], s[7]), c.cross);  // either direction
    }
}

}  // namespace
