// Face triangulation in the parameter plane: the plane is scaled by the
// surface's speed at the loops' centre, a lattice whose density follows
// the surface's curvature fills the inside (away from the loop edges), the
// constrained Delaunay triangulation meshes it, the even-odd rule keeps the
// inside, and the triangles are lifted onto nodes and turned along the
// face's normal.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <unordered_map>

#include "step/detail/step_face.h"
#include "surface/kor_cdt2d.h"

namespace tn::step {

namespace {

// The foot of the perpendicular is clamped to the segment, so a point beyond an end is measured to
// that end. With a = (0, 0), b = (4, 0) and the point (6, 0), t is 24 / 16 = 1.5, clamped to 1,
// and the distance is 2. A segment of length zero keeps t = 0 and measures to a.
double segment_distance(const double* a, const double* b, double px, double py) {
    const double dx = b[0] - a[0], dy = b[1] - a[1];
    const double len2 = dx * dx + dy * dy;
    double t = 0;
    if (len2 > 0) t = std::clamp(((px - a[0]) * dx + (py - a[1]) * dy) / len2, 0.0, 1.0);
    return std::hypot(a[0] + t * dx - px, a[1] + t * dy - py);
}

// The lattice counts: doubled where a cell edge deviates more than tol
// from the surface, then raised by the size cap and reduced to 40000
// cells. Counts are 64-bit so that a tiny size cap cannot overflow them.
void lattice_counts(const sg::Surf& s, double u_lo, double v_lo, double Du, double Dv, double tol,
                    int64_t& nu, int64_t& nv) {
    nu = nv = 4;
    for (int round = 0; round < 8; ++round) {
        double eu = 0, ev = 0;
        // Distance between the surface at the parameter midpoint and the middle of the chord. A
        // quarter turn on a cylinder of radius 10 has its chord middle 7.07 from the axis, so it
        // deviates by 2.93; on a plane the result is zero up to rounding.
        auto mid_dev = [&](double ua, double va, double ub, double vb) {
            const sg::Vec3 a = s.eval(ua, va), b = s.eval(ub, vb), m = s.eval((ua + ub) / 2, (va + vb) / 2);
            return sg::norm(m - (a + b) * 0.5);
        };
        for (int64_t j = 0; j <= nv; ++j)
            for (int64_t i = 0; i < nu; ++i) {
                const double v = v_lo + double(j) * Dv / double(nv);
                eu = std::max(eu, mid_dev(u_lo + double(i) * Du / double(nu), v, u_lo + double(i + 1) * Du / double(nu), v));
            }
        for (int64_t i = 0; i <= nu; ++i)
            for (int64_t j = 0; j < nv; ++j) {
                const double u = u_lo + double(i) * Du / double(nu);
                ev = std::max(ev, mid_dev(u, v_lo + double(j) * Dv / double(nv), u, v_lo + double(j + 1) * Dv / double(nv)));
            }
        bool doubled = false;
        // Each direction is doubled on its own error: a cylinder is straight along v, so nv can
        // stay at 4 while nu grows. Seven doublings take 4 to the ceiling of 512.
        if (eu > tol && nu < 512) nu *= 2, doubled = true;
        if (ev > tol && nv < 512) nv *= 2, doubled = true;
        if (!doubled) break;
    }
}

// Both counts shrink together, which roughly keeps their ratio. 512 x 512 passes through 384, 288
// and 216 and stops at 162 x 162 = 26244.
void reduce_counts(int64_t& nu, int64_t& nv) {
    // The floor of 2 leaves at least one inner lattice line in each direction, as add_lattice uses
    // the indices 1 to n - 1. A count of 4 becomes 3, then 2, and stays there.
    auto shrink = [](int64_t n) { return 3 * n <= 11 ? int64_t{2} : 3 * n / 4; };
    while (nu * nv > 40000) nu = shrink(nu), nv = shrink(nv);
}

// Raises a count but does not lower it: an extent of 100 with size 2.5 wants 40 cells, so 16
// becomes 40 and 64 stays. The negated test also keeps n when want is NaN. The bound of 1e9 keeps
// nu * nv at 1e18 or less, inside 64 bits.
int64_t capped_count(int64_t n, double want) {
    if (!(want > double(n))) return n;
    return int64_t(std::min(std::ceil(want), 1e9));
}

}  // namespace

// Counts the edges crossed by a ray from the point towards larger x, over all polygons together. A
// hole therefore toggles its inside back to false, whatever the direction or order of the loops.
bool even_odd(const std::vector<double>& xy, const std::vector<std::vector<int32_t>>& polygons, double px, double py) {
    bool inside = false;
    for (const std::vector<int32_t>& poly : polygons) {
        for (size_t k = 0; k < poly.size(); ++k) {
            const double* p = &xy[2 * size_t(poly[k])];
            const double* q = &xy[2 * size_t(poly[(k + 1) % poly.size()])];
            // The strict comparison on both ends counts a vertex lying exactly at py for one side
            // only, and it skips horizontal edges, so the divisor p[1] - q[1] is not zero here.
            if ((q[1] > py) != (p[1] > py) && px < (p[0] - q[0]) * (py - q[1]) / (p[1] - q[1]) + q[0])
                inside = !inside;
        }
    }
    return inside;
}

// The order matters: the loops enter ps first with their nodes, the lattice is then filtered
// against those polygons, and only the finished mesh is classified, lifted and turned.
bool FaceWork::triangulate() {
    double u_lo = 1e300, u_hi = -1e300, v_lo = 1e300, v_hi = -1e300;
    for (const Loop& l : area)
        for (const UV& p : l) {
            u_lo = std::min(u_lo, p.u), u_hi = std::max(u_hi, p.u);
            v_lo = std::min(v_lo, p.v), v_hi = std::max(v_hi, p.v);
        }
    const double Du = u_hi - u_lo, Dv = v_hi - v_lo;
    const double uc = (u_lo + u_hi) / 2, vc = (v_lo + v_hi) / 2;
    double hu = 1e-4 * Du, hv = 1e-4 * Dv;
    // The negated test also catches a NaN step and the negative extent of an empty area, so the
    // divisions below get a positive step.
    if (!(hu > 1e-9)) hu = 1e-9;
    if (!(hv > 1e-9)) hv = 1e-9;
    PointSet ps;
    // On a cylinder of radius 10 this gives su = 10 and sv = 1: 0.1 radian and 1 mm along the axis
    // then have equal length in the plane, and triangles well shaped there stay so on the surface.
    ps.su = sg::norm(surf.eval(uc + hu, vc) - surf.eval(uc - hu, vc)) / (2 * hu);
    ps.sv = sg::norm(surf.eval(uc, vc + hv) - surf.eval(uc, vc - hv)) / (2 * hv);
    if (!(ps.su > 0)) ps.su = 1;
    if (!(ps.sv > 0)) ps.sv = 1;
    ps.q = 1e-7 * std::max(1e-12, builder.tol);

    std::vector<std::vector<int32_t>> polygons;
    std::vector<int> segments;
    for (const Loop& l : area) {
        std::vector<int32_t> ids;
        for (const UV& p : l) {
            const int32_t k = ps.add_point(p.u, p.v, p.node);
            // Neighbouring points merged into one id would give segments of length zero. Ids 5 5 6
            // 7 5 become 5 6 7 once the repeated closing point is dropped too.
            if (ids.empty() || ids.back() != k) ids.push_back(k);
        }
        while (ids.size() > 1 && ids.back() == ids.front()) ids.pop_back();
        if (ids.size() < 3) continue;
        for (size_t k = 0; k < ids.size(); ++k) {
            segments.push_back(ids[k]);
            segments.push_back(ids[(k + 1) % ids.size()]);
        }
        polygons.push_back(std::move(ids));
    }

    // A plane without a size cap needs no inner points, since triangles between the loop points
    // already lie on it.
    if (!(surf.type == sg::Surf::Plane && builder.size <= 0)) add_lattice(ps, polygons, segments, u_lo, v_lo, Du, Dv);

    std::vector<int> tri, region;
    std::vector<char> outer;
    try {
        cdt2d(ps.xy, segments, tri, region, outer);
    } catch (const std::runtime_error& e) {
        return fail(e.what());
    }
    // Points that already have a node keep it, so the mesh stays joined to whatever else uses that
    // node. The others are scaled back to (u, v) and evaluated.
    auto lift = [&](int32_t k) {
        if (ps.node[size_t(k)] < 0)
            ps.node[size_t(k)] = builder.add(surf.eval(ps.xy[2 * size_t(k)] / ps.su, ps.xy[2 * size_t(k) + 1] / ps.sv));
    };
    if (tri.empty()) {
        for (size_t k = 0; k < ps.node.size(); ++k) lift(int32_t(k));
        return fail("no triangles inside its loops");
    }
    std::unordered_map<int, bool> inside;
    const size_t nt = tri.size() / 3;
    for (size_t t = 0; t < nt; ++t) {
        // The first triangle of a region decides for the whole region, which relies on cdt2d
        // giving triangles on different sides of a loop segment different region numbers. The
        // centroid is tested because it lies off the triangle's own edges.
        if (inside.count(region[t])) continue;
        double cx = 0, cy = 0;
        for (int c = 0; c < 3; ++c) cx += ps.xy[2 * size_t(tri[3 * t + c])], cy += ps.xy[2 * size_t(tri[3 * t + c]) + 1];
        inside[region[t]] = even_odd(ps.xy, polygons, cx / 3, cy / 3);
    }
    for (size_t k = 0; k < ps.node.size(); ++k) lift(int32_t(k));
    const size_t before = out.size();
    for (size_t t = 0; t < nt; ++t) {
        if (!inside[region[t]]) continue;
        const int a = tri[3 * t], b = tri[3 * t + 1], c = tri[3 * t + 2];
        int32_t na = ps.node[size_t(a)], nb = ps.node[size_t(b)], nc = ps.node[size_t(c)];
        // Distinct points of the plane can carry the same node, and such a triangle has no area in
        // space.
        if (na == nb || nb == nc || na == nc) continue;
        const double u = (ps.xy[2 * size_t(a)] + ps.xy[2 * size_t(b)] + ps.xy[2 * size_t(c)]) / (3 * ps.su);
        const double v = (ps.xy[2 * size_t(a) + 1] + ps.xy[2 * size_t(b) + 1] + ps.xy[2 * size_t(c) + 1]) / (3 * ps.sv);
        // Only the direction of N is used, so the differences are not divided by their step. Where
        // N vanishes, the corner order from cdt2d is kept.
        sg::Vec3 N = sg::cross(surf.eval(u + 1e-6, v) - surf.eval(u - 1e-6, v), surf.eval(u, v + 1e-6) - surf.eval(u, v - 1e-6));
        if (sg::norm(N) > 0) {
            N = sg::unit(N);
            if (!sense) N = N * -1.0;
            const sg::Vec3 pa = builder.at(na), pb = builder.at(nb), pc = builder.at(nc);
            if (sg::dot(sg::cross(pb - pa, pc - pa), N) < 0) std::swap(nb, nc);
        }
        out.insert(out.end(), {na, nb, nc});
    }
    // Compared with the earlier size because out may already hold triangles from before this call.
    if (out.size() == before) return fail("no triangles inside its loops");
    return true;
}

void FaceWork::add_lattice(PointSet& ps, const std::vector<std::vector<int32_t>>& polygons,
                           const std::vector<int>& segments, double u_lo, double v_lo, double Du, double Dv) {
    int64_t nu, nv;
    lattice_counts(surf, u_lo, v_lo, Du, Dv, builder.tol, nu, nv);
    if (builder.size > 0) {
        nu = capped_count(nu, Du * ps.su / builder.size);
        nv = capped_count(nv, Dv * ps.sv / builder.size);
    }
    reduce_counts(nu, nv);
    const double cu = Du * ps.su / double(nu), cv = Dv * ps.sv / double(nv);
    // c is the clearance kept from loop edges, half the shorter cell side; b is the bucket side,
    // the longer one. Cells of 2 x 3 give c = 1 and b = 3. A box without extent gives c = 0 and
    // gets no lattice.
    const double c = 0.5 * std::min(cu, cv), b = std::max(cu, cv);
    if (!(c > 0) || !std::isfinite(b)) return;
    auto cell = [b](double x) { return int64_t(std::floor(x / b)); };
    // Two cells may share a key. That costs only extra distance tests, because the distance and
    // not the bucket decides.
    auto key = [](int64_t ix, int64_t iy) { return ix * 1000003 + iy; };
    std::unordered_map<int64_t, std::vector<size_t>> buckets;
    for (size_t s = 0; 2 * s + 1 < segments.size(); ++s) {
        const double* p = &ps.xy[2 * size_t(segments[2 * s])];
        const double* q = &ps.xy[2 * size_t(segments[2 * s + 1])];
        // The box is widened by c so that a segment closer than c to a point is listed in that
        // point's own bucket; the lookup below then needs no neighbouring buckets.
        const int64_t x0 = cell(std::min(p[0], q[0]) - c), x1 = cell(std::max(p[0], q[0]) + c);
        const int64_t y0 = cell(std::min(p[1], q[1]) - c), y1 = cell(std::max(p[1], q[1]) + c);
        if (double(x1 - x0 + 1) * double(y1 - y0 + 1) > 1e6) continue;
        for (int64_t ix = x0; ix <= x1; ++ix)
            for (int64_t iy = y0; iy <= y1; ++iy) buckets[key(ix, iy)].push_back(s);
    }
    for (int64_t i = 1; i < nu; ++i) {
        const double u = u_lo + double(i) * Du / double(nu);
        for (int64_t j = 1; j < nv; ++j) {
            const double v = v_lo + double(j) * Dv / double(nv);
            const double x = ps.su * u, y = ps.sv * v;
            if (!even_odd(ps.xy, polygons, x, y)) continue;
            bool clear = true;
            if (const auto it = buckets.find(key(cell(x), cell(y))); it != buckets.end())
                for (size_t s : it->second)
                    if (segment_distance(&ps.xy[2 * size_t(segments[2 * s])], &ps.xy[2 * size_t(segments[2 * s + 1])], x, y) < c) {
                        clear = false;
                        break;
                    }
            // Node -1 makes lift create the node later, once the mesh exists.
            if (clear) ps.add_point(u, v, -1);
        }
    }
}

}  // namespace tn::step
