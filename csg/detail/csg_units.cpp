// Set-up of the exact-surface builder, the grouping of patches into units,
// and the three queries the later stages share: point location on a patch,
// the crossing-curve segments of a unit, and the strict crossing test of two
// parameter-plane segments.
//
// Location inverts the patch surface in closed form (tn::sg::Surf::inv),
// folds angular parameters into the patch's rectangle (a seam point may come
// back as -1e-13 or 2 pi + a little), allows a relative margin of 1e-9 of the
// rectangle, clamps, and accepts the point when the clamped surface point is
// within 1000 eps of it.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "csg/detail/csg.h"
#include "kit/predicates.h"

namespace tn::csg {

namespace {

constexpr double kDegree = std::numbers::pi / 180;

bool flat(const sg::Surf& s) { return s.type == sg::Surf::Plane || s.type == sg::Surf::PolarPlane; }

double fold(double x, double base) {
    return base + std::fmod(std::fmod(x - base, 2 * std::numbers::pi) + 2 * std::numbers::pi, 2 * std::numbers::pi);
}

}  // namespace

void Csg::set_up() {
    nprim = int32_t(scene.prim_code.size());
    nlab = scene.nlab;
    const double diagonal = sg::norm(Vec3{scene.hi[0] - scene.lo[0], scene.hi[1] - scene.lo[1], scene.hi[2] - scene.lo[2]});
    scale = diagonal > 0 ? diagonal : 1;
    eps = diagonal > 0 ? 1e-7 * diagonal : 1e-7;
    tol = options.tol > 0 ? options.tol : 5e-4 * scale;
    size = options.size;
    const double degrees = !(options.angle < 60) ? 60 : options.angle > 1 ? options.angle : 1;
    angle = degrees * kDegree;
    stats.tolerance = tol;
    if (nprim == 0) throw std::runtime_error("exact surface: no primitives");
    prims.clear();
    for (const std::vector<float>& code : scene.prim_code) prims.push_back(prim_from_code(code));
    program = scene.program;
    if (!program.empty()) {
        const float head = program[0];
        const int64_t n = std::fabs(head) < 1e9f ? int64_t(head) : -1;
        for (int64_t i : {int64_t(2), int64_t(3), int64_t(4), 5 + n, 6 + n, 8 + n})
            if (n >= 0 && i < int64_t(program.size())) program[size_t(i)] = 0;
    }
    stats.primitives = size_t(nprim);
}

void Csg::build_patches() {
    for (int32_t k = 0; k < nprim; ++k) build_primitive(k);
    stats.patches = patches.size();
    unit_of.assign(patches.size(), -1);
}

void Csg::build_units() {
    for (size_t k = 0; k < patches.size(); ++k) {
        if (unit_of[k] >= 0) continue;
        const int32_t id = int32_t(units.size());
        units.emplace_back();
        Unit& u = units.back();
        u.patches = {int32_t(k)};
        unit_of[k] = id;
        const sg::Surf& s = patches[k].surf;
        if (!flat(s)) continue;
        u.planar = true;
        u.origin = s.frame.origin;
        u.xaxis = s.frame.x;
        u.yaxis = s.frame.y;
        u.normal = sg::unit(sg::cross(u.xaxis, u.yaxis));
        for (size_t m = k + 1; m < patches.size(); ++m) {
            const sg::Surf& t = patches[m].surf;
            if (unit_of[m] >= 0 || !flat(t)) continue;
            const Vec3 n = sg::unit(sg::cross(t.frame.x, t.frame.y));
            if (sg::norm(sg::cross(u.normal, n)) < 1e-9 && std::fabs(sg::dot(t.frame.origin - u.origin, u.normal)) <= eps) {
                u.patches.push_back(int32_t(m));
                unit_of[m] = id;
            }
        }
    }
}

bool Csg::locate(const Patch& q, const Vec3& p, double& u, double& v) const {
    const sg::Surf& s = q.surf;
    bool pole = false;
    s.inv(p, u, v, pole, 0, 0, false);
    if (pole) u = (q.ulo + q.uhi) / 2;
    if (!(std::fabs(u) < 1e6 && std::fabs(v) < 1e12)) return false;
    const double tu = (q.uhi - q.ulo) * 1e-9 + 1e-12, tv = (q.vhi - q.vlo) * 1e-9 + 1e-12;
    if (s.type != sg::Surf::Plane) u = fold(u, q.ulo - tu);
    if (s.type == sg::Surf::Torus) v = fold(v, q.vlo - tv);
    if (u < q.ulo - tu || u > q.uhi + tu) return false;
    if (v < q.vlo - tv || v > q.vhi + tv) return false;
    const double cu = std::clamp(u, q.ulo, q.uhi), cv = std::clamp(v, q.vlo, q.vhi);
    const bool inside = cu == u && cv == v;
    u = cu;
    v = cv;
    // On a plane the surface point of unclamped parameters is p's foot in
    // the frame's (x, y) plane: no trigonometry needed.
    if (inside && flat(s) && !pole) {
        const Vec3 d = p - s.frame.origin;
        return sg::norm(d - s.frame.x * sg::dot(d, s.frame.x) - s.frame.y * sg::dot(d, s.frame.y)) <= 1000 * eps;
    }
    return sg::norm(s.eval(u, v) - p) <= 1000 * eps;
}

// The location tolerance is loose (1000 eps): a closed curve on a
// cylinder's cap a hundredth of a millimetre inside the rim locates on the
// side as well, and its segments, laid onto the side's rim there, bound a
// sliver piece of the side that no neighbour has. A closed curve that
// leaves a patch crosses its edges and holds a node on each, so a node of
// one that another patch of the same primitive holds within kTight eps
// lies on a patch only when that patch holds it as closely (rivals: all).
// An open curve keeps the loose rule against a curved patch: one ending on
// a rim may run beside it on the cap where the side's own curve there is
// thinner than the march grid, and only its segments laid onto the side
// bound that sliver. Between flat patches (box faces) it is held to the
// tight rule too (rivals: flat): a curve turning round a box edge a few
// micrometres beyond it (a cylinder's seam, a cone's tip poking through
// the face beside) has nodes on both faces, and a face taking the other
// face's nodes closes a sliver of itself that does not exist.
bool Csg::holds_node(int32_t k, const Vec3& p, Rivals rivals) const {
    constexpr double kTight = 10;
    const Patch& q = patches[size_t(k)];
    double u, v;
    if (!locate(q, p, u, v)) return false;
    if ((rivals == Rivals::flat && !flat(q.surf)) || sg::norm(q.surf.eval(u, v) - p) <= kTight * eps) return true;
    for (size_t m = 0; m < patches.size(); ++m) {
        const Patch& o = patches[m];
        if (int32_t(m) == k || o.prim != q.prim || (rivals == Rivals::flat && !flat(o.surf)) || !locate(o, p, u, v))
            continue;
        if (sg::norm(o.surf.eval(u, v) - p) <= kTight * eps) return false;
    }
    return true;
}

std::vector<Csg::Seg> Csg::unit_segs(const Unit& unit) const {
    std::vector<Seg> out;
    std::vector<int32_t> owner;
    std::vector<char> on;
    for (size_t c = 0; c < chains.size(); ++c) {
        const Chain& ch = chains[c];
        const size_t n = ch.nodes.size();
        if (n < 2) continue;
        owner.assign(n - 1, -1);
        const bool closed = ch.nodes.front() == ch.nodes.back();
        on.assign(n, 0);
        for (int32_t q : unit.patches) {
            const Patch& pq = patches[size_t(q)];
            if (pq.prim != ch.a && pq.prim != ch.b) continue;
            for (size_t i = 0; i < n; ++i) on[i] = holds_node(q, node(ch.nodes[i]), closed ? Rivals::all : Rivals::flat);
            for (size_t j = 0; j + 1 < n; ++j)
                if (owner[j] < 0 && on[j] && on[j + 1] && ch.nodes[j] != ch.nodes[j + 1]) owner[j] = q;
        }
        for (size_t j = 0; j + 1 < n; ++j) {
            if (owner[j] < 0) continue;
            const int32_t a = ch.nodes[j], b = ch.nodes[j + 1];
            if (unit.skip.count({std::min(a, b), std::max(a, b)})) continue;
            out.push_back({int32_t(c), uint64_t(j), owner[j]});
        }
    }
    return out;
}

bool Csg::cross2(double ax, double ay, double bx, double by, double cx, double cy, double dx, double dy) {
    // exact signs (filtered), so this test and the constrained triangulation
    // never disagree about a near-degenerate crossing
    const int o1 = orient2d_exact(ax, ay, bx, by, cx, cy), o2 = orient2d_exact(ax, ay, bx, by, dx, dy);
    if (o1 == 0 || o2 == 0 || o1 == o2) return false;
    const int o3 = orient2d_exact(cx, cy, dx, dy, ax, ay), o4 = orient2d_exact(cx, cy, dx, dy, bx, by);
    return o3 != 0 && o4 != 0 && o3 != o4;
}

sg::Surf Csg::unit_surf(const Unit& unit) const {
    if (!unit.planar) return patches[size_t(unit.patches[0])].surf;
    sg::Surf s;
    s.type = sg::Surf::Plane;
    s.frame = {unit.origin, unit.xaxis, unit.yaxis, unit.normal};
    return s;
}

void Csg::unit_uv(const Unit& unit, const Vec3& p, double& u, double& v) const {
    if (!unit.planar) {
        locate(patches[size_t(unit.patches[0])], p, u, v);
        return;
    }
    u = sg::dot(unit.xaxis, p - unit.origin);
    v = sg::dot(unit.yaxis, p - unit.origin);
}

}  // namespace tn::csg
