// Face loops in the parameter plane: the loops of one face are carried into
// the (u, v) plane of its surface, unwrapped across periodic seams, joined
// into closed polygons where they go round the surface (seam bridges that
// share their nodes on both sides, pole rows that fan into one node), or
// given a whole-surface domain on a closed surface, then triangulated.
#include <algorithm>
#include <numbers>
#include <cmath>
#include <string>

#include "step/detail/step_builder.h"
#include "step/detail/step_face.h"

namespace tn::step {

namespace {


// Builder::face wraps its arguments in a FaceWork, and run drives the rest. map_loop turns each
// node loop into parameter points with windings; loops without winding go to area directly, while
// one or two winding loops become closed polygons in cap_one or join_two, both built on open_loop
// and bridge_points. whole_surface steps in when no loop bounds the face from outside. align_u
// must follow all of these, because it brings the finished polygons to a common period just before
// triangulate.
double coord(const UV& p, bool along_v) { return along_v ? p.v : p.u; }
double& coord(UV& p, bool along_v) { return along_v ? p.v : p.u; }

// One loop of nodes into the parameter plane: inversion, pole rotation,
// unwrapping, windings and pole expansion.
Mapped map_loop(const Builder& b, const sg::Surf& s, std::vector<int32_t> nodes, double Pu, double Pv) {
    while (nodes.size() > 1 && nodes.back() == nodes.front()) nodes.pop_back();
    Mapped m;
    Loop raw;
    bool have_guess = false;
    double gu = 0, gv = 0;
    for (int32_t n : nodes) {
        UV p;
        p.node = n;
        s.inv(b.at(n), p.u, p.v, p.pole, gu, gv, have_guess);
        // The last point with a defined u becomes the next guess; a pole must not replace it, as
        // its u has no meaning.
        if (!p.pole) gu = p.u, gv = p.v, have_guess = true;
        raw.push_back(p);
    }
    const auto first_pole = std::find_if(raw.begin(), raw.end(), [](const UV& p) { return p.pole; });
    const bool has_pole = first_pole != raw.end();
    // Puts the first pole last, so a, b, P, c, d becomes c, d, a, b, P. The unwrapping below can
    // then run through the former end of the list without a break.
    if (has_pole) std::rotate(raw.begin(), first_pole + 1, raw.end());
    for (size_t i = 1; i < raw.size(); ++i) {
        if (raw[i].pole || raw[i - 1].pole) continue;
        // Takes the shorter way round from the previous point: with a period of 6.283, u = 6.2
        // followed by 0.1 becomes 6.2 followed by 6.383.
        if (Pu > 0) raw[i].u = raw[i - 1].u + wrap(raw[i].u - raw[i - 1].u, Pu);
        if (Pv > 0) raw[i].v = raw[i - 1].v + wrap(raw[i].v - raw[i - 1].v, Pv);
    }
    if (!raw.empty() && !has_pole) {
        // Adds the closing step to the distance already travelled. Points at 0, 1.571, 3.142 and
        // 4.712 close with 1.571 more, a winding of 6.283; a loop that returns the way it came
        // sums to about zero.
        auto winding = [](double first, double last, double P) {
            if (!(P > 0)) return 0.0;
            const double c = wrap(first - last, P) + last - first;
            return std::fabs(c) > P / 2 ? c : 0.0;
        };
        m.wu = winding(raw.front().u, raw.back().u, Pu);
        m.wv = winding(raw.front().v, raw.back().v, Pv);
    }
    const size_t n = raw.size();
    for (size_t i = 0; i < n; ++i) {
        const UV& q = raw[i];
        if (!q.pole) {
            m.pts.push_back(q);
            continue;
        }
        // A pole is a whole row in the parameter plane, so it becomes two points with one node, at
        // the u of each neighbour. Neighbours at u = 0 and 1.5 give pole points at 0 and 1.5, and
        // the edges to and from the pole keep constant u.
        const UV& before = raw[(i + n - 1) % n];
        const UV& after = raw[(i + 1) % n];
        const double u_prev = before.pole ? q.u : before.u;
        const double u_next = after.pole ? q.u : after.u;
        m.pts.push_back({u_prev, q.v, q.node, true});
        if (std::fabs(u_next - u_prev) > 1e-12) m.pts.push_back({u_next, q.v, q.node, true});
    }
    return m;
}

// Twice the signed area by the shoelace sum, positive for a counterclockwise loop; run compares
// the sign with sense to tell an outer boundary from a hole.
double loop_area2(const Loop& l) {
    double a = 0;
    for (size_t i = 0; i < l.size(); ++i) {
        const UV& p = l[(i + l.size() - 1) % l.size()];
        a += p.u * l[i].v - p.v * l[i].u;
    }
    return a;
}

}  // namespace

// fmod leaves a value strictly between -P and P, so one correction is enough: wrap(5, 6.283) gives
// -1.283.
double wrap(double d, double P) {
    const double r = std::fmod(d, P);
    if (r > P / 2) return r - P;
    if (r <= -P / 2) return r + P;
    return r;
}

// Starts at the point nearest c and carries the points before it on by W, then repeats the first
// point one winding later with the same node. For u = 0, 2, 4 with W = 6.283 and c = 2, the result
// is 2, 4, 6.283, 8.283.
Loop FaceWork::open_loop(const Loop& pts, double W, double c, bool along_v) const {
    const double P = along_v ? Pv : Pu;
    size_t best = pts.size();
    double best_d = 0;
    for (size_t i = 0; i < pts.size(); ++i) {
        if (pts[i].pole) continue;
        const double d = std::fabs(wrap(coord(pts[i], along_v) - c, P));
        if (best == pts.size() || d < best_d) best = i, best_d = d;
    }
    if (best == pts.size()) best = 0;
    Loop out(pts.begin() + long(best), pts.end());
    for (size_t i = 0; i < best; ++i) {
        out.push_back(pts[i]);
        coord(out.back(), along_v) += W;
    }
    const double x0 = coord(out.front(), along_v);
    // delta is a whole number of periods, so the points stay on the surface while the start comes
    // within half a period of c.
    const double delta = wrap(x0 - c, P) + c - x0;
    for (UV& p : out) coord(p, along_v) += delta;
    UV last = out.front();
    coord(last, along_v) += W;
    out.push_back(last);
    return out;
}

// The first call fills ids and the second reuses them for the other side of the cut, which keeps
// the seam closed. Both calls must therefore run from the same loop towards the same far end.
void FaceWork::bridge_points(const UV& a, const UV& b, Loop& out, std::vector<int32_t>& ids) {
    auto at = [&](double t) { return surf.eval(a.u + (b.u - a.u) * t, a.v + (b.v - a.v) * t); };
    if (ids.empty()) {
        double L = 0;
        sg::Vec3 prev = at(0);
        // Eight chords estimate the bridge length. With L = 10, tol = 0.1 and no size cap, h is
        // 0.8 and n is 13, so twelve nodes are added.
        for (int i = 1; i <= 8; ++i) {
            const sg::Vec3 p = at(i / 8.0);
            L += sg::norm(p - prev);
            prev = p;
        }
        const double h = builder.size > 0 ? std::min(8 * builder.tol, builder.size) : 8 * builder.tol;
        const double n = std::ceil(L / std::max(h, 1e-12));
        if (n >= 2) {
            const int m = int(std::min(n, 256.0));
            for (int j = 1; j < m; ++j) ids.push_back(builder.add(at(double(j) / m)));
        }
    }
    const size_t k = ids.size();
    for (size_t j = 0; j < k; ++j) {
        const double t = double(j + 1) / double(k + 1);
        out.push_back({a.u + (b.u - a.u) * t, a.v + (b.v - a.v) * t, ids[j], false});
    }
}

bool FaceWork::join_two(const Mapped& A, const Mapped& B) {
    if ((A.wu != 0) != (B.wu != 0)) return fail("two loops round the surface in different directions");
    const bool along_v = A.wu == 0;
    const double P = along_v ? Pv : Pu;
    const double WA = along_v ? A.wv : A.wu, WB = along_v ? B.wv : B.wu;
    Loop a = open_loop(A.pts, WA, coord(A.pts.front(), along_v), along_v);
    Loop b = open_loop(B.pts, WB, coord(a.front(), along_v), along_v);
    // The polygon must go along one loop and come back along the other, so b is reversed when both
    // wind the same way.
    if ((WA > 0) == (WB > 0)) std::reverse(b.begin(), b.end());
    // Whole periods bring the start of b beside the end of a; otherwise the bridge could cross
    // several periods.
    const double shift = P * std::round((coord(a.back(), along_v) - coord(b.front(), along_v)) / P);
    for (UV& p : b) coord(p, along_v) += shift;
    Loop joined = a;
    std::vector<int32_t> ids;
    bridge_points(a.back(), b.front(), joined, ids);
    joined.insert(joined.end(), b.begin(), b.end());
    Loop back;
    // Built from a to b so that ids match the first bridge, then inserted backwards because the
    // polygon returns from b to a.
    bridge_points(a.front(), b.back(), back, ids);
    joined.insert(joined.end(), back.rbegin(), back.rend());
    area.push_back(std::move(joined));
    if (!along_v) centre = a.front().u + WA / 2, centre_set = true;
    return true;
}

bool FaceWork::cap_one(const Mapped& R) {
    const double W = R.wu;
    if (W == 0) return fail("a loop round the surface's v direction alone");
    double vp = 0;
    if (surf.type == sg::Surf::Sphere) {
        // The face lies to the left of its loop when sense is true, so a loop towards rising u
        // encloses the upper pole; reversing either the winding or the sense selects the lower
        // one.
        vp = (W > 0) == sense ? std::numbers::pi / 2 : -std::numbers::pi / 2;
    } else if (surf.type == sg::Surf::Cone && std::tan(surf.semi_angle) != 0) {
        // The v at which r + v * tan(semi_angle) vanishes: r = 5 and 45 degrees give v = -5.
        vp = -surf.r / std::tan(surf.semi_angle);
    } else if (surf.type == sg::Surf::Revolution) {
        vp = (W > 0) == sense ? surf.vmax : surf.vmin;
    } else {
        return fail("a single loop round a surface with no pole");
    }
    Loop r = open_loop(R.pts, W, R.pts.front().u, false);
    const double u_first = r.front().u, u_last = r.back().u;
    // A vertex loop of the face supplies the pole node if there is one, so the fan ends in the
    // node the model names.
    const int32_t pole = !points.empty() && points[0] != -1 ? points[0] : builder.add(surf.eval(u_first, vp));
    // The pole row is split by the turn angle: a full turn at 0.5 radians makes 13 steps, all
    // carrying the same node.
    const double rows = std::ceil(std::fabs(u_first - u_last) / builder.angle);
    const int n = int(std::clamp(rows, 2.0, 1e6));
    Loop loop = r;
    std::vector<int32_t> ids;
    bridge_points(r.back(), {u_last, vp, pole, true}, loop, ids);
    for (int t = 0; t <= n; ++t) loop.push_back({u_last + (u_first - u_last) * t / n, vp, pole, true});
    Loop back;
    bridge_points(r.front(), {u_first, vp, pole, true}, back, ids);
    loop.insert(loop.end(), back.rbegin(), back.rend());
    area.push_back(std::move(loop));
    centre = u_first + W / 2, centre_set = true;
    return true;
}

// A loop without winding that spans a whole period in u and in v bounds
// the whole of a doubly periodic surface (the seam rectangle of a torus),
// whichever way it runs: as a hole it would leave nothing to mesh.
bool FaceWork::spans_periods(const Loop& l) const {
    if (!(Pu > 0 && Pv > 0) || l.empty()) return false;
    double ulo = l[0].u, uhi = ulo, vlo = l[0].v, vhi = vlo;
    for (const UV& p : l) {
        ulo = std::min(ulo, p.u), uhi = std::max(uhi, p.u);
        vlo = std::min(vlo, p.v), vhi = std::max(vhi, p.v);
    }
    return uhi - ulo >= 0.999 * Pu && vhi - vlo >= 0.999 * Pv;
}

// Returns false so that callers can record the reason and leave in one statement.
bool FaceWork::fail(const std::string& why) {
    reason = why;
    return false;
}

bool Builder::face(const sg::Surf& surf, const std::vector<std::vector<int32_t>>& loops,
                   const std::vector<int32_t>& points, bool sense, std::vector<int32_t>& out, std::string& reason) {
    FaceWork w(*this, surf, points, sense, out, reason);
    return w.run(loops);
}

bool FaceWork::run(const std::vector<std::vector<int32_t>>& loops) {
    if (surf.type == sg::Surf::None) return fail("an unsupported surface");
    const bool bs = surf.type == sg::Surf::BSpline;
    // Splines and extrusions repeat over their own parameter range, the other periodic surfaces
    // over a full turn.
    Pu = surf.periodic_u ? (bs || surf.type == sg::Surf::Extrusion ? surf.umax - surf.umin : 2 * std::numbers::pi) : 0;
    Pv = surf.periodic_v ? (bs ? surf.vmax - surf.vmin : 2 * std::numbers::pi) : 0;
    std::vector<Mapped> rounds;
    for (const std::vector<int32_t>& l : loops) {
        Mapped m = map_loop(builder, surf, l, Pu, Pv);
        // Winding loops wait until all are mapped, since their number decides between capping and
        // joining. Loops of fewer than three points bound no area but stay in mapped, where
        // pole_node searches.
        if (m.wu != 0 || m.wv != 0) rounds.push_back(std::move(m));
        else if (m.pts.size() >= 3) area.push_back(m.pts);
        mapped.push_back(std::move(m.pts));
    }
    if (rounds.size() >= 3) return fail(std::to_string(rounds.size()) + " loops round the surface");
    if (rounds.size() == 2 && !join_two(rounds[0], rounds[1])) return false;
    if (rounds.size() == 1 && !cap_one(rounds[0])) return false;
    bool outer = false;
    for (const Loop& l : area) {
        const double a2 = loop_area2(l);
        if ((a2 > 0 && sense) || (a2 < 0 && !sense) || spans_periods(l)) outer = true;
    }
    const bool closed = surf.type == sg::Surf::Sphere ||
                        (surf.periodic_u && (surf.periodic_v || surf.type == sg::Surf::Revolution));
    // Needs the unaltered hole list, so it runs before align_u; loops that all run as holes imply
    // that the rest of the surface is the face.
    if (rounds.empty() && !outer && closed) whole_surface();
    else if (area.empty()) return fail("no loop, and not a closed surface");
    align_u();
    return triangulate();
}

// Without a centre from an earlier step, the widest loop supplies it. With centre 3 and period
// 6.283, a loop from 7 to 8 moves back one period to about 0.717 to 1.717.
void FaceWork::align_u() {
    if (!(Pu > 0) || area.empty()) return;
    auto range = [](const Loop& l) {
        double lo = l.front().u, hi = lo;
        for (const UV& p : l) lo = std::min(lo, p.u), hi = std::max(hi, p.u);
        return std::pair<double, double>{lo, hi};
    };
    if (!centre_set) {
        double widest = -1;
        for (const Loop& l : area) {
            const auto [lo, hi] = range(l);
            if (hi - lo > widest) widest = hi - lo, centre = (lo + hi) / 2;
        }
    }
    for (Loop& l : area) {
        const auto [lo, hi] = range(l);
        const double k = Pu * std::round((centre - (lo + hi) / 2) / Pu);
        // A loop that fills nearly a whole period stays where it is.
        if (k != 0 && 0.999 * Pu > hi - lo)
            for (UV& p : l) p.u += k;
    }
}

}  // namespace tn::step
