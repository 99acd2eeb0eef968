// Primitive patches and their shared side edges.
//
// Each primitive becomes patches of its own tn::sg surface: a sphere two
// half-longitude patches with degenerate edges at the poles, a cylinder or
// cone two half sides and two half discs per end, a torus four pi x pi
// patches, a box six plane faces. Neighbouring patches reuse the same edge
// record, and every edge runs the way both its patches walk it, so no side
// is ever reversed. Edges are sampled by bisection on chord deviation, turn
// angle and length (the first halving always made, at most 16 levels), so
// the polyline of a side is the same for both of its patches.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <stdexcept>
#include <string>

#include "csg/detail/csg.h"

namespace tn::csg {

namespace {

// edge() starts each half at depth 1, so a half is split at most 15 more times and one edge holds
// at most 65536 intervals.
constexpr int kMaxDepth = 16;

// A code entry truncated to an integer; INT32_MIN for values out of range.
int32_t code_int(float x) { return std::fabs(x) < 2147483648.0f ? int32_t(x) : INT32_MIN; }

// Parameters after the opcode and type of each buildable type.
size_t param_count(int32_t type) {
    // build_primitive() compares these counts with the code's length. A cone needs 8: two end
    // points of three values each and two radii. The 0 for other types is never what refuses them,
    // because their type is rejected first.
    switch (type) {
    case kSphere: return 4;
    case kBox: return 6;
    case kCylinder: return 7;
    case kTorus: return 8;
    case kCone: return 8;
    default: return 0;
    }
}

bool finite(const Vec3& a) { return std::isfinite(a[0]) && std::isfinite(a[1]) && std::isfinite(a[2]); }

std::string num(double x) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", x);
    return text;
}

[[noreturn]] void degenerate(int32_t k, const std::string& what) {
    throw std::runtime_error("exact surface: primitive " + std::to_string(k) + " is degenerate (" + what + ")");
}

}  // namespace

// Decoding never throws. A code of fewer than two entries gives a default Prim, and missing
// parameters read as 0. build_primitive() does the refusing, so a Prim obtained here may still be
// degenerate.
Prim prim_from_code(const std::vector<float>& code) {
    Prim p;
    if (code.size() < 2) return p;
    p.type = code_int(code[1]);
    auto at = [&](size_t i) { return i < code.size() ? double(code[i]) : 0.0; };
    auto vec = [&](size_t i) { return Vec3{at(i), at(i + 1), at(i + 2)}; };
    // Shared by the types given by two points. The axis is set only when the points differ, so
    // unit() is not called on a zero vector here.
    auto ends = [&] {
        p.a = vec(2);
        p.b = vec(5);
        p.len = sg::norm(p.b - p.a);
        if (p.len > 0) p.axis = sg::unit(p.b - p.a);
    };
    switch (p.type) {
    case kSphere: p.a = vec(2), p.r0 = at(5); break;
    case kBox: ends(); break;
    // The one radius is stored at both ends, so that the cone formulas in cylinder_or_cone() and
    // cone_faces() also serve cylinders, with a slope of 0.
    case kCylinder: ends(), p.r0 = p.r1 = at(8); break;
    case kCone: ends(), p.r0 = at(8), p.r1 = at(9); break;
    case kTorus: p.a = vec(2), p.axis = sg::unit(vec(5)), p.r0 = at(8), p.r1 = at(9); break;
    default: break;
    }
    return p;
}

// t runs linearly through the parameter plane from (ua, va) at 0 to (ub, vb) at 1. It is not arc
// length.
Vec3 Edge::at(double t) const { return surf.eval(ua + t * (ub - ua), va + t * (vb - va)); }

// Nodes are stored as flat x, y, z triples and the index is the count before insertion. Nothing is
// merged here: adding the same point twice gives two nodes, so shared corners must be passed on by
// index.
int32_t Csg::add(const Vec3& p) {
    const int32_t n = int32_t(nodes.size() / 3);
    nodes.insert(nodes.end(), p.begin(), p.end());
    return n;
}

// Builds a right-handed frame with z along d. For d = (0, 0, 1) the helper is (1, 0, 0), giving x
// = (0, -1, 0) and y = (1, 0, 0), so u = 0 need not point along the world x axis.
sg::Frame Csg::frame_z(const Vec3& o, const Vec3& d) {
    sg::Frame f;
    f.origin = o;
    if (sg::norm(d) == 0) {
        f.x = f.y = f.z = Vec3{0, 0, 0};
        return f;
    }
    f.z = sg::unit(d);
    // The helper must not be nearly parallel to z, or the cross product would vanish. Switching at
    // 0.9 keeps the length of that product at about 0.43 or more.
    const Vec3 e = std::fabs(f.z[0]) < 0.9 ? Vec3{1, 0, 0} : Vec3{0, 1, 0};
    f.x = sg::unit(sg::cross(e, f.z));
    f.y = sg::cross(f.z, f.x);
    return f;
}

// Appends the end parameter of every accepted interval, left half before right, so out grows in
// ascending order. t0 is never written, so the caller must have pushed the first parameter itself.
void Csg::sample(const Edge& e, double t0, double t1, const Vec3& p0, const Vec3& p1, int depth, double cap,
                 std::vector<double>& out) {
    const double tm = (t0 + t1) / 2;
    const Vec3 pm = e.at(tm);
    const Vec3 c = p1 - p0, a = pm - p0, b = p1 - pm;
    const double lc = sg::norm(c), la = sg::norm(a), lb = sg::norm(b);
    // The distance of the curve's midpoint from the chord, as parallelogram area over base. When
    // the two ends coincide there is no chord, and the distance to the common point is used
    // instead.
    const double dev = lc > 0 ? sg::norm(sg::cross(c, a)) / lc : la;
    // The cosine of the turn between the two half chords. On an arc of 1 radian they turn by 0.5,
    // so the interval is split when angle is below 0.5. A half chord of no length counts as no
    // turn.
    const double cs = la > 0 && lb > 0 ? sg::dot(b, a) / (la * lb) : 1;
    if (depth != kMaxDepth && (dev > tol || cs < std::cos(angle) || (cap > 0 && lc > cap))) {
        sample(e, t0, tm, p0, pm, depth + 1, cap, out);
        sample(e, tm, t1, pm, p1, depth + 1, cap, out);
    } else {
        out.push_back(t1);
    }
}

// Adds new nodes only for the inside of the edge. The ends are the nodes passed in, which is how
// edges meeting at a corner share one index. The result is the edge's position in edges, which
// patches store.
int32_t Csg::edge(const sg::Surf& s, double ua, double va, double ub, double vb, int32_t start, int32_t end,
                  bool degenerate, double longest) {
    // With both limits set the smaller holds, otherwise the one that is set. Size 2 with longest
    // 0.5 gives 0.5, size 2 with longest 0 gives 2, and neither gives 0, which sample() takes as
    // no limit.
    const double cap = size > 0 && longest > 0 ? std::min(size, longest) : std::max(size, longest);
    Edge e;
    e.surf = s;
    e.ua = ua, e.va = va, e.ub = ub, e.vb = vb;
    e.degenerate = degenerate;
    if (degenerate) {
        // A degenerate side is a single point on the surface although it has a width in the
        // parameter plane, so it keeps one parameter and one node, and end is ignored.
        e.params = {0};
        e.nodes = {start};
    } else {
        const Vec3 p0 = node(start), p1 = node(end), m = e.at(0.5);
        e.params = {0};
        // Sampling the halves separately puts a node at t = 0.5 even on a straight side, whose
        // parameters become 0, 0.5 and 1 when no length limit applies.
        sample(e, 0, 0.5, p0, m, 1, cap, e.params);
        sample(e, 0.5, 1, m, p1, 1, cap, e.params);
        e.nodes.reserve(e.params.size());
        e.nodes.push_back(start);
        // The first and last parameters are skipped because start and end already stand for them.
        // This keeps params and nodes the same length, entry for entry, as on_edge() and
        // boundary() rely on.
        for (size_t i = 1; i + 1 < e.params.size(); ++i) e.nodes.push_back(add(e.at(e.params[i])));
        e.nodes.push_back(end);
    }
    edges.push_back(std::move(e));
    return int32_t(edges.size() - 1);
}

// The sides come in the order v = vlo, u = uhi, v = vhi, u = ulo, the order boundary() walks them
// in. Each edge must run toward rising u or v, unless its rev flag is set.
void Csg::patch(const sg::Surf& s, double ulo, double uhi, double vlo, double vhi, int32_t prim,
                const std::array<int32_t, 4>& sides, const std::array<bool, 4>& rev) {
    Patch q;
    q.surf = s;
    q.ulo = ulo, q.uhi = uhi, q.vlo = vlo, q.vhi = vhi;
    q.prim = prim;
    q.edges = sides;
    q.rev = rev;
    Vec3 mn{1e300, 1e300, 1e300}, mx{-1e300, -1e300, -1e300};
    for (int i = 0; i <= 8; ++i) {
        for (int j = 0; j <= 8; ++j) {
            const Vec3 p = s.eval(ulo + i * (uhi - ulo) / 8, vlo + j * (vhi - vlo) / 8);
            for (int k = 0; k < 3; ++k) mn[k] = std::min(mn[k], p[k]), mx[k] = std::max(mx[k], p[k]);
        }
    }
    // Samples on a 9 x 9 grid can miss the extreme of a curved patch, so the box is widened. A
    // half sphere of radius 10 spans 20 x 20 x 10, with a diagonal of 30, and gets 1.5 plus the
    // small scale term on each side. A flat face also gains thickness this way.
    const double pad = 0.05 * sg::norm(mx - mn) + 1e-6 * scale;
    for (int k = 0; k < 3; ++k) q.lo[k] = mn[k] - pad, q.hi[k] = mx[k] + pad;
    patches.push_back(std::move(q));
}

// Closes one end with two half discs in polar coordinates, u the angle and v the distance from the
// centre. The rim edges come from the side surface and are reused, so disc and side have the same
// nodes there. q0 and qpi are the rim nodes at u = 0 and u = pi.
void Csg::cap(int32_t prim, const sg::Frame& f, double r, const std::array<int32_t, 2>& rim, int32_t q0,
              int32_t qpi) {
    sg::Surf s;
    s.type = sg::Surf::PolarPlane;
    s.frame = f;
    s.r = 0;
    s.tol = 1e-7 * scale;
    const int32_t c = add(f.origin);
    const int32_t h0 = edge(s, 0, 0, 0, r, c, q0, false);
    const int32_t hpi = edge(s, std::numbers::pi, 0, std::numbers::pi, r, c, qpi, false);
    for (int k = 0; k < 2; ++k) {
        // The centre is one point for every angle, so each half disc has a degenerate side there,
        // and both use the same node.
        const int32_t centre = edge(s, k * std::numbers::pi, 0, (k + 1) * std::numbers::pi, 0, c, c, true);
        // The second half ends at u = 2 pi, which is the same radius as u = 0, so h0 serves again.
        // Only its parameter along v matters to the patch, not the u it was made with.
        const std::array<int32_t, 4> sides =
            k == 0 ? std::array<int32_t, 4>{centre, hpi, rim[0], h0} : std::array<int32_t, 4>{centre, h0, rim[1], hpi};
        patch(s, k * std::numbers::pi, (k + 1) * std::numbers::pi, 0, r, prim, sides, {false, false, false, false});
    }
}

void Csg::sphere(int32_t k) {
    const Prim& p = prims[size_t(k)];
    sg::Surf s;
    s.type = sg::Surf::Sphere;
    s.frame = frame_z(p.a, {0, 0, 1});
    s.r = p.r0;
    s.tol = 1e-7 * scale;
    // One node per pole, passed to both meridians and to the degenerate sides, so that everything
    // meeting at a pole uses the same index.
    const int32_t south = add(s.eval(0, -std::numbers::pi / 2)), north = add(s.eval(0, std::numbers::pi / 2));
    const int32_t m0 = edge(s, 0, -std::numbers::pi / 2, 0, std::numbers::pi / 2, south, north, false);
    const int32_t m1 = edge(s, std::numbers::pi, -std::numbers::pi / 2, std::numbers::pi, std::numbers::pi / 2, south, north, false);
    for (int h = 0; h < 2; ++h) {
        const int32_t bottom = edge(s, h * std::numbers::pi, -std::numbers::pi / 2, (h + 1) * std::numbers::pi, -std::numbers::pi / 2, south, south, true);
        const int32_t top = edge(s, h * std::numbers::pi, std::numbers::pi / 2, (h + 1) * std::numbers::pi, std::numbers::pi / 2, north, north, true);
        // The half starting at pi ends at 2 pi, where the meridian made at u = 0 closes it. The
        // two meridians therefore change places between the halves.
        patch(s, h * std::numbers::pi, (h + 1) * std::numbers::pi, -std::numbers::pi / 2, std::numbers::pi / 2, k, {bottom, h == 0 ? m1 : m0, top, h == 0 ? m0 : m1},
              {false, false, false, false});
    }
}

void Csg::cylinder_or_cone(int32_t k) {
    const Prim& p = prims[size_t(k)];
    const double L = p.len, r0 = p.r0, r1 = p.r1;
    sg::Surf s;
    s.frame = frame_z(p.a, p.b - p.a);
    s.r = r0;
    s.tol = 1e-7 * scale;
    // A difference in radius below 1e-12 of the length is taken as none: at length 10, radii
    // differing by 1e-12 still give a cylinder.
    if (p.type == kCylinder || 1e-12 * L > std::fabs(r1 - r0)) {
        s.type = sg::Surf::Cylinder;
    } else {
        s.type = sg::Surf::Cone;
        // The angle is signed, negative when the surface narrows toward the second end. Radii 3
        // and 1 over length 4 give atan(-0.5).
        s.semi_angle = std::atan((r1 - r0) / L);
    }
    // Rim nodes at u = 0 and u = pi of each end, or one apex node.
    int32_t a0, a1, b0, b1;
    auto end_nodes = [&](double v, double r, int32_t& n0, int32_t& n1) {
        n0 = add(s.eval(0, v));
        n1 = r > 0 ? add(s.eval(std::numbers::pi, v)) : n0;
    };
    // An apex at the far end is added before the rim opposite it, as the other branch does for an
    // apex at the near end. Only the node numbering depends on this, and weld() keeps the lowest
    // number of a merged group.
    if (r0 > 0 && r1 <= 0) {
        end_nodes(L, r1, b0, b1);
        end_nodes(0, r0, a0, a1);
    } else {
        end_nodes(0, r0, a0, a1);
        end_nodes(L, r1, b0, b1);
    }
    // A cone's seams are sampled at its lattice step: a seam node every
    // half length would leave the lattice beside it fanned into slivers
    // reaching to the apex, which cross the other half's on the surface.
    const double seam = s.type == sg::Surf::Cone ? lattice_step(std::max(r0, r1)) : 0;
    const int32_t g0 = edge(s, 0, 0, 0, L, a0, b0, false, seam);
    const int32_t g1 = edge(s, std::numbers::pi, 0, std::numbers::pi, L, a1, b1, false, seam);
    std::array<int32_t, 2> bottom{}, top{};
    for (int h = 0; h < 2; ++h) {
        const double u0 = h * std::numbers::pi, u1 = (h + 1) * std::numbers::pi;
        // The second half runs from u = pi on to 2 pi, so its rims start at the pi node and end at
        // the u = 0 node. At an apex both are the same node.
        const int32_t as = h == 0 ? a0 : a1, ae = h == 0 ? a1 : a0;
        const int32_t bs = h == 0 ? b0 : b1, be = h == 0 ? b1 : b0;
        bottom[h] = edge(s, u0, 0, u1, 0, as, ae, r0 <= 0);
        top[h] = edge(s, u0, L, u1, L, bs, be, r1 <= 0);
        patch(s, u0, u1, 0, L, k, {bottom[h], h == 0 ? g1 : g0, top[h], h == 0 ? g0 : g1},
              {false, false, false, false});
    }
    // An end of radius 0 gets no disc, since the side already closes at the apex.
    if (r0 > 0) cap(k, s.frame, r0, bottom, a0, a1);
    if (r1 > 0) {
        // Only the origin moves. The axes must stay those of the side, so that an angle on the
        // disc means the same point as on the rim edge it reuses.
        sg::Frame f1 = s.frame;
        f1.origin = p.b;
        cap(k, f1, r1, top, b0, b1);
    }
}

void Csg::torus(int32_t k) {
    const Prim& p = prims[size_t(k)];
    sg::Surf s;
    s.type = sg::Surf::Torus;
    s.frame = frame_z(p.a, p.axis);
    s.R = p.r0;
    s.r = p.r1;
    s.tol = 1e-7 * scale;
    // n[i][j] is the node at u = i pi, v = j pi. The torus closes in both directions, so four
    // nodes and eight edges are enough for the four patches.
    int32_t n[2][2];
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) n[i][j] = add(s.eval(i * std::numbers::pi, j * std::numbers::pi));
    int32_t U[2][2], V[2][2];
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) {
            // The edge starts at n[i][j] and ends at the next node in u. The index wraps modulo 2,
            // so the half that reaches 2 pi ends on the node made for u = 0.
            U[i][j] = edge(s, i * std::numbers::pi, j * std::numbers::pi, (i + 1) * std::numbers::pi, j * std::numbers::pi, n[i][j], n[(i + 1) % 2][j], false);
            V[i][j] = edge(s, i * std::numbers::pi, j * std::numbers::pi, i * std::numbers::pi, (j + 1) * std::numbers::pi, n[i][j], n[i][(j + 1) % 2], false);
        }
    }
    // Each edge is used twice: U[i][j] is the lower side of patch (i, j) and the upper side of the
    // patch before it in v. V does the same in u.
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            patch(s, i * std::numbers::pi, (i + 1) * std::numbers::pi, j * std::numbers::pi, (j + 1) * std::numbers::pi, k,
                  {U[i][j], V[(i + 1) % 2][j], U[i][(j + 1) % 2], V[i][j]}, {false, false, false, false});
}

void Csg::box(int32_t prim, const Vec3& lo, const Vec3& hi) {
    // Face rows (a, b, c, d): corner bit 0 -> x, 1 -> y, 2 -> z. Every edge is
    // first made from its lower corner by faces 0 to 3 and reused in its own
    // direction, so no side comes out reversed.
    static constexpr int kFaces[6][4] = {{0, 1, 3, 2}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                         {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 3, 7, 5}};
    Vec3 C[8];
    int32_t cn[8];
    for (int k = 0; k < 8; ++k) {
        // Corner 5 is binary 101, so it takes x and z from hi and y from lo.
        C[k] = {(k & 1) ? hi[0] : lo[0], (k & 2) ? hi[1] : lo[1], (k & 4) ? hi[2] : lo[2]};
        cn[k] = add(C[k]);
    }
    // Maps a directed corner pair to its edge, so the 24 sides of the six faces resolve to 12
    // edges.
    std::map<std::pair<int, int>, int32_t> made;
    auto box_edge = [&](int i, int j, bool& rev) {
        if (auto it = made.find({j, i}); it != made.end()) return rev = true, it->second;
        if (auto it = made.find({i, j}); it != made.end()) return rev = false, it->second;
        sg::Surf s;
        s.type = sg::Surf::Plane;
        s.frame.origin = C[i];
        // Each edge gets a plane of its own with x along the edge, so the edge is the line v = 0
        // with u measuring length from its first corner. The y axis only needs to be perpendicular
        // to it.
        s.frame.x = sg::unit(C[j] - C[i]);
        const Vec3 e = std::fabs(s.frame.x[0]) < 0.9 ? Vec3{1, 0, 0} : Vec3{0, 1, 0};
        s.frame.y = sg::unit(sg::cross(e, s.frame.x));
        const int32_t id = edge(s, 0, 0, sg::norm(C[j] - C[i]), 0, cn[i], cn[j], false);
        made[{i, j}] = id;
        rev = false;
        return id;
    };
    for (const auto& row : kFaces) {
        const int a = row[0], b = row[1], c = row[2], d = row[3];
        sg::Surf s;
        s.type = sg::Surf::Plane;
        // Measured from corner a, b lies along u and d along v, which gives the sides a-b, b-c,
        // d-c and a-d in the order patch() expects.
        s.frame.origin = C[a];
        s.frame.x = sg::unit(C[b] - C[a]);
        s.frame.y = sg::unit(C[d] - C[a]);
        std::array<int32_t, 4> sides{};
        std::array<bool, 4> rev{};
        sides[0] = box_edge(a, b, rev[0]);
        sides[1] = box_edge(b, c, rev[1]);
        sides[2] = box_edge(d, c, rev[2]);
        sides[3] = box_edge(a, d, rev[3]);
        patch(s, 0, sg::norm(C[b] - C[a]), 0, sg::norm(C[d] - C[a]), prim, sides, rev);
    }
}

void Csg::check_degenerate(int32_t k) const {
    const Prim& p = prims[size_t(k)];
    // Comparisons here are written so that NaN fails them, and isfinite() rules out infinity. A
    // length must exceed eps, because on_edge() and weld() treat points within eps as one.
    auto positive = [&](double r) { return std::isfinite(r) && r > eps; };
    switch (p.type) {
    case kSphere:
        if (!positive(p.r0)) degenerate(k, "radius " + num(p.r0));
        if (!finite(p.a)) degenerate(k, "centre not finite");
        break;
    case kBox:
        if (!finite(p.a) || !finite(p.b)) degenerate(k, "a corner not finite");
        for (int a = 0; a < 3; ++a)
            if (!(std::fabs(p.b[a] - p.a[a]) > eps)) degenerate(k, std::string("zero extent in ") + "xyz"[a]);
        break;
    case kCylinder:
        if (!positive(p.r0)) degenerate(k, "radius " + num(p.r0));
        [[fallthrough]];
    case kCone:
        if (!finite(p.a) || !finite(p.b)) degenerate(k, "an end not finite");
        if (p.type == kCone) {
            // 0 is an apex; a radius at or below eps would put two rim nodes in one point
            for (double r : {p.r0, p.r1})
                if (!(r == 0 || positive(r))) degenerate(k, "radius " + num(r));
            if (p.r0 == 0 && p.r1 == 0) degenerate(k, "radius 0 at both ends");
        }
        if (!(p.len > eps)) degenerate(k, "its two ends coincide");
        break;
    case kTorus:
        if (!finite(p.a)) degenerate(k, "centre not finite");
        if (!finite(p.axis) || sg::norm(p.axis) == 0) degenerate(k, "zero axis");
        if (!positive(p.r1)) degenerate(k, "tube radius " + num(p.r1));
        // The tube must stay clear of the axis: major radius 5 with tube radius 5 is refused,
        // since the inner side would shrink to a point.
        if (!(std::isfinite(p.r0) && p.r0 - p.r1 > eps))
            degenerate(k, "tube radius " + num(p.r1) + " not below major radius " + num(p.r0));
        break;
    default: break;
    }
}

// The order of checks matters. The length is tested before the type is read, the type before its
// parameter count, and degeneracy before any geometry is made. prims[k] must already hold the
// decoded form of the same code.
void Csg::build_primitive(int32_t k) {
    const std::vector<float>& code = scene.prim_code[size_t(k)];
    if (code.size() <= 1 || code_int(code[0]) != 1) throw std::runtime_error("exact surface: a primitive not understood");
    const int32_t type = code_int(code[1]);
    if (type != kSphere && type != kBox && type != kCylinder && type != kTorus && type != kCone)
        throw std::runtime_error(
            "exact surface: planes, slabs, layers, ellipsoids and lenses are not supported yet (use --mode mesh)");
    // a code cut short would have its missing parameters read as 0
    if (code.size() < 2 + param_count(type)) throw std::runtime_error("exact surface: a primitive not understood");
    check_degenerate(k);
    const Prim& p = prims[size_t(k)];
    switch (type) {
    case kSphere: sphere(k); break;
    case kBox: box(k, p.a, p.b); break;
    case kTorus: torus(k); break;
    default: cylinder_or_cone(k); break;
    }
}

// Returns the node for the point p at parameter t of the edge, reusing one within eps or inserting
// a new one. Because the edge record is shared, both neighbouring patches receive the node.
int32_t Csg::on_edge(int32_t e, double t, const Vec3& p) {
    Edge& ed = edges[size_t(e)];
    if (ed.degenerate) return ed.nodes[0];
    for (int32_t n : ed.nodes)
        if (sg::norm(node(n) - p) <= eps) return n;
    const int32_t n = add(p);
    // Inserting at the same place in both arrays keeps params sorted and nodes matched to it: t =
    // 0.3 in 0, 0.5, 1 goes to index 1.
    const size_t at = size_t(std::upper_bound(ed.params.begin(), ed.params.end(), t) - ed.params.begin());
    ed.params.insert(ed.params.begin() + ptrdiff_t(at), t);
    ed.nodes.insert(ed.nodes.begin() + ptrdiff_t(at), n);
    return n;
}

// Describes an edge as a straight line or a circular arc from its points at t = 0, 0.5 and 1. If
// the middle point is within eps of the chord, or the ends coincide, it returns without setting
// centre and radius.
EdgeGeo Csg::geo(const Edge& e) const {
    EdgeGeo g;
    g.a = e.at(0);
    g.b = e.at(1);
    const Vec3 m = e.at(0.5);
    const Vec3 d = g.b - g.a, f = m - g.a;
    const double ld = sg::norm(d);
    if (ld == 0 || sg::norm(sg::cross(d, f)) / ld <= eps) return g;
    const Vec3 n = sg::cross(d, f);
    const double nn = sg::dot(n, n);
    g.straight = false;
    // The circumcentre of the three points. With d = (2, 0, 0) and f = (1, 1, 0) the offset is (1,
    // 0, 0), giving radius 1.
    g.centre = g.a + (sg::dot(f, f) * sg::cross(n, d) + sg::dot(d, d) * sg::cross(f, n)) * (1 / (2 * nn));
    g.radius = sg::norm(g.a - g.centre);
    return g;
}

namespace {

// The signed values of a cylinder's or cone's side and of its ends at c0
// and c1 at p, positive inside.
std::array<double, 3> cone_faces(const Prim& q, const Vec3& p) {
    const Vec3 d = p - q.a;
    const double t = sg::dot(q.axis, d);
    const double r = sg::norm(d - q.axis * t);
    const double k = (q.r1 - q.r0) / q.len;
    // Dividing by sqrt(k * k + 1) turns the gap measured across the axis into the distance
    // perpendicular to the slanted side. Radii 3 and 0 over length 4 give k = -0.75, and at the
    // centre of the wide end 3 / 1.25 = 2.4. The length must not be 0.
    return {(k * t + q.r0 - r) / std::sqrt(k * k + 1), t, q.len - t};
}

}  // namespace

// Positive inside, negative outside, zero on the surface. Away from the surface the size can fall
// short of the true distance but does not exceed it, which probe_offset() depends on.
double Csg::fprim(int32_t j, const Vec3& p) const {
    const Prim& q = prims[size_t(j)];
    switch (q.type) {
    case kSphere: return q.r0 - sg::norm(p - q.a);
    case kBox: {
        double worst = -1e300;
        for (int k = 0; k < 3; ++k)
            worst = std::max(worst, std::fabs(p[k] - (q.a[k] + q.b[k]) / 2) - (q.b[k] - q.a[k]) / 2);
        // Outside a box this is the largest excess along one axis: with half extents 1 about the
        // origin, the point (3, 4, 0) gives -3, while the true distance is about 3.6.
        return -worst;
    }
    case kTorus: {
        const Vec3 d = p - q.a;
        const double s = sg::dot(q.axis, d);
        const double r = sg::norm(d - q.axis * s);
        return q.r1 - std::hypot(r - q.r0, s);
    }
    case kCylinder:
    case kCone: {
        const std::array<double, 3> f = cone_faces(q, p);
        return std::min(std::min(f[2], f[1]), f[0]);
    }
    default: return 0;
    }
}

// Tells which face sets the value fprim() returns, with 0 for types that have a single surface.
int Csg::fprim_part(int32_t j, const Vec3& p) const {
    const Prim& q = prims[size_t(j)];
    switch (q.type) {
    case kBox: {
        int part = 0;
        double worst = -1e300;
        for (int k = 0; k < 3; ++k) {
            const double mid = (q.a[k] + q.b[k]) / 2, d = std::fabs(p[k] - mid) - (q.b[k] - q.a[k]) / 2;
            // Parts are numbered by axis, low side then high side, so low z is 4 and high z is 5.
            // This differs from the face order in box(), whose first row is the low z face. On a
            // tie the earlier axis wins.
            if (d > worst) worst = d, part = 2 * k + (p[k] > mid);
        }
        return part;
    }
    case kCylinder:
    case kCone: {
        const std::array<double, 3> f = cone_faces(q, p);
        // 0 is the side, 1 the end at q.a and 2 the end at q.b. A tie with the side goes to the
        // side, and a tie between the ends goes to 2.
        return f[0] <= std::min(f[2], f[1]) ? 0 : f[1] < f[2] ? 1 : 2;
    }
    default: return 0;
    }
}

double Csg::seg_dist(const Vec3& p, const Vec3& a, const Vec3& b) {
    const Vec3 d = b - a;
    const double dd = sg::dot(d, d);
    // Clamping makes points beyond an end measure to that end: from (5, 1, 0) to the segment (0,
    // 0, 0)-(3, 0, 0), s falls from 15 / 9 to 1 and the distance is about 2.24. A segment of no
    // length is treated as the point a.
    const double s = dd > 0 ? std::clamp(sg::dot(p - a, d) / dd, 0.0, 1.0) : 0.0;
    return sg::norm(p - (a + d * s));
}

}  // namespace tn::csg
