// Patch geometry against independent analytic checks: every edge node on
// its primitive, neighbouring patches meeting along the same nodes, the
// sampled polylines within the chord tolerance and turn angle of the
// analytic circle they follow, and the primitive's signed value agreeing in
// sign with the shape evaluator's host copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "csg_test_util.h"
#include "kernels/csg_host.h"

namespace {

using namespace csg_test;
using tn::csg::Edge;
using tn::csg::Patch;
using tn::csg::Prim;
using tn::sg::dot;
using tn::sg::norm;

// The primitives every geometry check runs over, in general position.
const std::vector<std::vector<float>> kShapes = {
    sphere({5, 4, 6}, 3),
    box({1, 2, 3}, {4, 6.5f, 8}),
    cylinder({2, 3, 1}, {7, 6, 8}, 1.5),
    cone({2, 7, 1}, {6, 3, 5}, 2, 0),
    cone({6, 3, 5}, {2, 7, 1}, 0.5, 1.75),
    torus({5, 5, 5}, {1, 2, 2}, 3, 1),
};

// Axial coordinate and distance from the axis of p for an axis through a.
void axial(const Vec3& p, const Vec3& a, const Vec3& axis, double& t, double& rho) {
    t = dot(p - a, axis);
    rho = norm(p - a - axis * t);
}

// Distance of p from the primitive's surface, from its parameters alone.
double off_surface(const Prim& q, const Vec3& p) {
    switch (q.type) {
    case 1: return std::fabs(norm(p - q.a) - q.r0);
    case 2: {
        // within the box's closed extent on every axis, and on one of its six planes
        double out = 0, face = 1e300;
        for (int k = 0; k < 3; ++k) {
            const double lo = std::min(q.a[k], q.b[k]), hi = std::max(q.a[k], q.b[k]);
            out = std::max({out, lo - p[k], p[k] - hi});
            face = std::min({face, std::fabs(p[k] - lo), std::fabs(p[k] - hi)});
        }
        return std::max(out, face);
    }
    case 3:
    case 8: {
        double t, rho;
        axial(p, q.a, q.axis, t, rho);
        const double r = q.r0 + (q.r1 - q.r0) * t / q.len;
        double best = 1e300;
        if (t >= -1e-12 && t <= q.len + 1e-12) best = std::fabs(rho - r);                 // side
        if (rho <= q.r0 + 1e-12) best = std::min(best, std::fabs(t));                     // disc at c0
        if (rho <= q.r1 + 1e-12) best = std::min(best, std::fabs(t - q.len));             // disc at c1
        return best;
    }
    case 6: {
        double s, rho;
        axial(p, q.a, q.axis, s, rho);
        return std::fabs(std::hypot(rho - q.r0, s) - q.r1);
    }
    default: return 1e300;
    }
}

// The point of a patch's side s at edge parameter t, from the patch's own
// surface and rectangle.
Vec3 side_point(const Patch& p, int s, double t) {
    const double u = p.ulo + t * (p.uhi - p.ulo), v = p.vlo + t * (p.vhi - p.vlo);
    switch (s) {
    case 0: return p.surf.eval(u, p.vlo);
    case 1: return p.surf.eval(p.uhi, v);
    case 2: return p.surf.eval(u, p.vhi);
    default: return p.surf.eval(p.ulo, v);
    }
}

const tn::CsgSurfOptions kOptionSets[] = {
    {0, 15, 0},     // defaults: 5e-4 of the diagonal, 15 degrees
    {1e-4, 60, 0},  // the chord tolerance decides
    {0.5, 4, 0},    // the turn angle decides
    {0.5, 60, 0.3}, // the length cap decides
};

TEST(CsgGeometry, EdgeNodesLieOnTheirPrimitive) {
    for (const auto& options : kOptionSets) {
        const auto b = build(kShapes, 10, options);
        const Csg& g = *b->csg;
        size_t checked = 0;
        for (const Patch& p : g.patches) {
            for (int32_t e : p.edges) {
                for (int32_t n : g.edges[size_t(e)].nodes) {
                    EXPECT_LE(off_surface(g.prims[size_t(p.prim)], g.node(n)), 1e-9 * g.scale)
                        << "primitive " << p.prim << " edge " << e;
                    ++checked;
                }
            }
        }
        EXPECT_GT(checked, 1000u);
    }
}

TEST(CsgGeometry, NeighbouringPatchesShareTheirSidesNodeForNode) {
    const auto b = build(kShapes, 10, {0, 10, 0});
    const Csg& g = *b->csg;
    std::vector<int> uses(g.edges.size(), 0);
    for (const Patch& p : g.patches) {
        for (int s = 0; s < 4; ++s) {
            const Edge& e = g.edges[size_t(p.edges[size_t(s)])];
            ++uses[size_t(p.edges[size_t(s)])];
            EXPECT_FALSE(p.rev[size_t(s)]);
            for (size_t i = 0; i < e.nodes.size(); ++i) {
                // a degenerate side is one point for every t
                for (double t : e.degenerate ? std::vector<double>{0, 0.5, 1} : std::vector<double>{e.params[i]})
                    EXPECT_LE(dist(side_point(p, s, t), g.node(e.nodes[i])), 1e-9 * g.scale)
                        << "primitive " << p.prim << " side " << s;
            }
        }
    }
    // every sampled edge bounds exactly two patches: each primitive is closed
    for (size_t e = 0; e < g.edges.size(); ++e) EXPECT_EQ(uses[e], g.edges[e].degenerate ? 1 : 2) << "edge " << e;
    // and every patch corner is the end node of the sides that meet there
    for (const Patch& p : g.patches) {
        auto first = [&](int s) { return g.edges[size_t(p.edges[size_t(s)])].nodes.front(); };
        auto last = [&](int s) { return g.edges[size_t(p.edges[size_t(s)])].nodes.back(); };
        EXPECT_EQ(first(0), first(3));
        EXPECT_EQ(last(0), first(1));
        EXPECT_EQ(last(1), last(2));
        EXPECT_EQ(first(2), last(3));
    }
}

// The circle an edge follows, from the primitive's parameters and the edge's
// two end nodes; false for a straight edge.
bool edge_circle(const Prim& q, const Vec3& a, const Vec3& b, Vec3& centre, double& radius) {
    switch (q.type) {
    case 1: centre = q.a, radius = q.r0; return true;  // meridians
    case 3:
    case 8: {
        double ta, ra, tb, rb;
        axial(a, q.a, q.axis, ta, ra);
        axial(b, q.a, q.axis, tb, rb);
        if (std::fabs(ta - tb) > 1e-9 || ra < 1e-9 || rb < 1e-9) return false;  // generator or disc radius
        centre = q.a + q.axis * ta, radius = ra;  // rim
        return true;
    }
    case 6: {
        double sa, ra, sb, rb;
        axial(a, q.a, q.axis, sa, ra);
        axial(b, q.a, q.axis, sb, rb);
        if (std::fabs(ra - rb) < 1e-9) {  // round the axis
            centre = q.a + q.axis * sa, radius = ra;
        } else {  // round the tube, in the half plane of a
            centre = q.a + tn::sg::unit(a - q.a - q.axis * sa) * q.r0, radius = q.r1;
        }
        return true;
    }
    default: return false;
    }
}

TEST(CsgGeometry, SampledPolylinesMeetToleranceAngleAndSize) {
    for (const auto& options : kOptionSets) {
        const auto b = build(kShapes, 10, options);
        const Csg& g = *b->csg;
        SCOPED_TRACE("tol " + std::to_string(g.tol) + " angle " + std::to_string(g.angle));
        size_t arcs = 0, lines = 0;
        for (const Patch& p : g.patches) {
            const Prim& q = g.prims[size_t(p.prim)];
            for (int32_t e : p.edges) {
                const Edge& ed = g.edges[size_t(e)];
                if (ed.degenerate) continue;
                const Vec3 a = g.node(ed.nodes.front()), bn = g.node(ed.nodes.back());
                Vec3 centre;
                double radius;
                if (!edge_circle(q, a, bn, centre, radius)) {
                    // straight: cut only for the length cap, and a cone's seam
                    // also for the lattice step of its wider end (the side of
                    // an equilateral triangle on that circle whose middle
                    // strays tol / 2, at most the turn angle)
                    double cap = g.size;
                    if (ed.surf.type == tn::sg::Surf::Cone && ed.ua == ed.ub) {
                        const double r = std::max(q.r0, q.r1);
                        const double step = std::min(r * g.angle, std::sqrt(3 * g.tol * r));
                        cap = cap > 0 ? std::min(cap, step) : step;
                    }
                    const double len = dist(a, bn);
                    const size_t want = cap > 0 ? size_t(1) << std::max(1, int(std::ceil(std::log2(len / cap)))) : 2;
                    EXPECT_EQ(ed.nodes.size(), want + 1);
                    ++lines;
                    continue;
                }
                for (size_t i = 0; i + 1 < ed.nodes.size(); ++i) {
                    const Vec3 p0 = g.node(ed.nodes[i]), p1 = g.node(ed.nodes[i + 1]);
                    EXPECT_NEAR(dist(p0, centre), radius, 1e-9 * g.scale);
                    const double c = dist(p0, p1);
                    const double sagitta = radius - std::sqrt(std::max(radius * radius - c * c / 4, 0.0));
                    EXPECT_LE(sagitta, g.tol * (1 + 1e-9));
                    // the turn at the middle of the segment's arc is half the arc
                    EXPECT_LE(std::asin(std::min(c / (2 * radius), 1.0)), g.angle + 1e-9);
                    if (g.size > 0) EXPECT_LE(c, g.size * (1 + 1e-12));
                    ++arcs;
                }
            }
        }
        EXPECT_GT(arcs, 100u);
        EXPECT_GT(lines, 10u);
    }
}

// A program of one label whose code is the one primitive.
std::vector<float> one_primitive_program(const std::vector<float>& code) {
    std::vector<float> prog = {1, 1, 0, 0, 0, 10, 0, 0, 1e30f, 0};
    prog.insert(prog.end(), code.begin(), code.end());
    prog.push_back(0);
    return prog;
}

TEST(CsgGeometry, SignedValueAgreesInSignWithTheEvaluator) {
    const auto b = build(kShapes);
    const Csg& g = *b->csg;
    std::mt19937 rng(57);
    std::uniform_real_distribution<double> coord(-1, 11);
    size_t compared = 0, inside = 0;
    for (size_t k = 0; k < kShapes.size(); ++k) {
        SCOPED_TRACE("primitive " + std::to_string(k));
        const std::vector<float> prog = one_primitive_program(kShapes[k]);
        for (int i = 0; i < 2000; ++i) {
            const Vec3 p{float(coord(rng)), float(coord(rng)), float(coord(rng))};
            const double f = g.fprim(int32_t(k), p);
            if (std::fabs(f) < 1e-3 * g.scale) continue;
            const float v = tn::csg_host::kor_sdf_evalv(prog.data(), 0, float(p[0]), float(p[1]), float(p[2]), 0).v;
            EXPECT_EQ(f > 0, v > 0) << p[0] << " " << p[1] << " " << p[2] << ": " << f << " " << v;
            ++compared;
            inside += f > 0;
        }
    }
    EXPECT_GT(compared, 11000u);
    EXPECT_GT(inside, 250u);
}

}  // namespace
