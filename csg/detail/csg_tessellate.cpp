// Unit tessellation: the unit's boundary edges and the crossing-curve
// segments on it are laid out in its parameter plane, stretched so that
// lengths there approximate lengths on the surface; interior points are
// sown on a jittered hexagonal lattice; tn::cdt2d triangulates everything
// with the segments as constraints. Each region between constraints (a
// piece) is labelled by probing the scene just behind and in front of its
// largest triangle; pieces with two different labels are kept, oriented so
// that their normal points from the first label into the second.
//
// Vertices are merged exactly on a key of the stretched point quantised at
// 1e-9 x scale (an ordered map, so the outcome does not depend on hashing);
// the lattice jitter is a fixed integer hash of patch, row and column, so a
// scene tessellates the same on every run.
#include <algorithm>
#include <numbers>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "csg/detail/csg.h"
#include "kernels/csg_host.h"
#include "kit/predicates.h"
#include "pool/diagnostics.h"
#include "pool/log.h"
#include "surface/kor_cdt2d.h"

namespace tn::csg {

namespace {


// The unit vector of the surface normal by central differences, or zero.
Vec3 normal_at(const sg::Surf& s, double u, double v) {
    const Vec3 n = sg::cross(s.eval(u + 1e-6, v) - s.eval(u - 1e-6, v), s.eval(u, v + 1e-6) - s.eval(u, v - 1e-6));
    return sg::norm(n) > 0 ? sg::unit(n) : Vec3{0, 0, 0};
}

// The label whose program value at p is largest; the lower label wins a tie.
int32_t label_at(const std::vector<float>& program, int32_t nlab, const Vec3& p) {
    const float x = float(p[0]), y = float(p[1]), z = float(p[2]);
    int32_t best = 0;
    float value = -1e30f;
    for (int32_t l = 0; l < nlab; ++l) {
        const float f = csg_host::kor_sdf_evalv(program.data(), l, x, y, z, 0).v;
        if (f > value) best = l, value = f;
    }
    return best;
}

double seg_dist2(double px, double py, double ax, double ay, double bx, double by) {
    return Csg::seg_dist({px, py, 0}, {ax, ay, 0}, {bx, by, 0});
}

}  // namespace

// The planar lattice of one unit and the vertices, segments and nodes laid
// out on it.
struct Csg::Layout {
    const Csg& c;
    const Unit& unit;
    sg::Surf s;
    double su = 1, sv = 1, q = 1;
    std::vector<double> xy;                   // stretched points
    std::vector<int32_t> vnode;               // Csg node per vertex, -1 for a seed
    std::map<std::pair<int64_t, int64_t>, int32_t> keys;
    std::unordered_map<int32_t, int32_t> of_node;
    std::vector<int> segs;
    std::set<std::pair<int, int>> seg_set;

    Layout(const Csg& csg, const Unit& u, const sg::Surf& surf) : c(csg), unit(u), s(surf) {}

    std::pair<int64_t, int64_t> key(double x, double y) const {
        auto k = [&](double t) { return int64_t(std::llround(std::clamp(t / q, -9e18, 9e18))); };
        return {k(x), k(y)};
    }
    int32_t vertex_at(double x, double y, int32_t node) {
        const auto [it, fresh] = keys.emplace(key(x, y), int32_t(vnode.size()));
        if (fresh) {
            xy.push_back(x);
            xy.push_back(y);
            vnode.push_back(node);
        }
        return it->second;
    }
    int32_t vertex_of(int32_t node) {
        const auto it = of_node.find(node);
        if (it != of_node.end()) return it->second;
        double u = 0, v = 0;
        c.unit_uv(unit, c.node(node), u, v);
        const int32_t vx = vertex_at(u * su, v * sv, node);
        of_node.emplace(node, vx);
        return vx;
    }
    void segment(int32_t a, int32_t b) {
        if (a == b || !seg_set.insert({std::min(a, b), std::max(a, b)}).second) return;
        segs.push_back(a);
        segs.push_back(b);
    }
};

std::pair<int64_t, int64_t> Csg::lattice(double w, double ht, double h) {
    auto cells = [&](double e) {
        const double n = std::floor(e / h);
        return n >= 1 ? std::min(n, 1e15) : 1.0;   // also NaN -> 1
    };
    double nx = cells(w), ny = cells(ht);
    while (nx * ny > 40000) {
        nx = std::max(1.0, std::floor(3 * nx / 4));
        ny = std::max(1.0, std::floor(3 * ny / 4));
    }
    return {int64_t(nx), int64_t(ny)};
}

void Csg::stretch(Layout& l) const {
    const Patch& p = patches[size_t(l.unit.patches[0])];
    const double uc = (p.ulo + p.uhi) / 2, vc = (p.vlo + p.vhi) / 2;
    const double eu = 1e-4 * (p.uhi - p.ulo), ev = 1e-4 * (p.vhi - p.vlo);
    double su = 0, sv = 0;
    for (int i = 0; i <= 8; ++i) {
        const double t = 0.5 + 0.49 * std::cos(i * std::numbers::pi / 8);
        const double v = p.vlo + t * (p.vhi - p.vlo), u = p.ulo + t * (p.uhi - p.ulo);
        su = std::max(su, sg::norm(l.s.eval(uc + eu, v) - l.s.eval(uc - eu, v)) / (2 * eu));
        sv = std::max(sv, sg::norm(l.s.eval(u, vc + ev) - l.s.eval(u, vc - ev)) / (2 * ev));
    }
    l.su = su > 0 ? su : 1;
    l.sv = sv > 0 ? sv : 1;
}

void Csg::boundary(Layout& l) const {
    if (l.unit.planar) {
        std::set<int32_t> seen;
        for (int32_t q : l.unit.patches) {
            for (int32_t e : patches[size_t(q)].edges) {
                const Edge& edge = edges[size_t(e)];
                if (edge.degenerate || !seen.insert(e).second) continue;
                for (size_t k = 1; k < edge.nodes.size(); ++k) {
                    const int32_t b = l.vertex_of(edge.nodes[k]);
                    l.segment(l.vertex_of(edge.nodes[k - 1]), b);
                }
            }
        }
        return;
    }
    const Patch& p = patches[size_t(l.unit.patches[0])];
    auto side_point = [&](int w, double t, double& u, double& v) {
        u = w == 1 ? p.uhi : w == 3 ? p.ulo : p.ulo + t * (p.uhi - p.ulo);
        v = w == 0 ? p.vlo : w == 2 ? p.vhi : p.vlo + t * (p.vhi - p.vlo);
    };
    for (int w = 0; w < 4; ++w) {
        const Edge& edge = edges[size_t(p.edges[size_t(w)])];
        std::vector<int32_t> row;
        double u, v;
        if (edge.degenerate) {
            for (int i = 0; i <= 16; ++i) {
                side_point(w, i / 16.0, u, v);
                row.push_back(l.vertex_at(u * l.su, v * l.sv, edge.nodes.empty() ? -1 : edge.nodes[0]));
            }
        } else {
            const size_t n = edge.nodes.size();
            for (size_t k = 0; k < n; ++k) {
                const bool rev = p.rev[size_t(w)];
                const int32_t node = rev ? edge.nodes[n - 1 - k] : edge.nodes[k];
                side_point(w, rev ? 1 - edge.params[n - 1 - k] : edge.params[k], u, v);
                const int32_t vx = l.vertex_at(u * l.su, v * l.sv, node);
                l.of_node.emplace(node, vx);
                row.push_back(vx);
            }
        }
        for (size_t k = 1; k < row.size(); ++k) l.segment(row[k - 1], row[k]);
    }
}

void Csg::sow(Layout& l) const {
    double xmin = 1e300, ymin = 1e300, xmax = -1e300, ymax = -1e300;
    for (size_t i = 0; i < l.xy.size(); i += 2) {
        xmin = std::min(xmin, l.xy[i]), xmax = std::max(xmax, l.xy[i]);
        ymin = std::min(ymin, l.xy[i + 1]), ymax = std::max(ymax, l.xy[i + 1]);
    }
    const double w = xmax - xmin, ht = ymax - ymin;
    double h = size > 0 ? size : std::max(w, ht);
    if (!l.unit.planar) {
        // a cone's r is its radius at v = 0, which may be its apex: the
        // wider end sets the step
        const Patch& p = patches[size_t(l.unit.patches[0])];
        const double wide = l.s.type == sg::Surf::Cone ? l.s.r + p.vhi * std::tan(l.s.semi_angle) : 0;
        h = std::min(lattice_step(std::max(l.s.r, wide)), h);
    }
    if (!(w > 0) || !(ht > 0) || !(h > 0)) return;
    const auto [nx, ny] = lattice(w, ht, h);
    const int64_t rows = int64_t(double(ny) / 0.866);
    if (rows <= 1) return;
    const double dx = w / double(nx), dy = ht / double(rows), rc = 0.5 * std::min(dx, dy);
    const uint32_t seed = uint32_t(l.unit.patches[0]) * 0x9E3779B1u;
    for (int64_t j = 1; j < rows; ++j) {
        const uint32_t kj = uint32_t(j) * 0x85EBCA77u;
        const int64_t odd = j % 2;
        for (int64_t i = 1; i <= nx + odd - 1; ++i) {
            uint32_t m = seed ^ kj ^ (uint32_t(i) * 0x9E37u);
            m ^= m >> 13;
            m *= 0xC2B2AE3Du;
            m ^= m >> 16;
            const double jx = (double(m & 0xFFFFu) / 65535 - 0.5) * 0.1, jy = (double(m >> 16) / 65535 - 0.5) * 0.1;
            const double x = (double(i) - 0.5 * double(odd) + jx) * dx + xmin, y = (double(j) + jy) * dy + ymin;
            bool near = false;
            for (size_t k = 0; k < l.segs.size() && !near; k += 2) {
                const size_t a = size_t(l.segs[k]), b = size_t(l.segs[k + 1]);
                near = seg_dist2(x, y, l.xy[2 * a], l.xy[2 * a + 1], l.xy[2 * b], l.xy[2 * b + 1]) < rc;
            }
            if (near) continue;
            if (l.unit.planar && !on_unit(l.unit, l.s.eval(x, y))) continue;
            l.vertex_at(x, y, -1);
        }
    }
}

double Csg::lattice_step(double radius) const {
    const double r = std::max(radius, 1e-9);
    return std::min(r * angle, std::max(std::sqrt(3 * tol * r), 1e-6));
}

bool Csg::on_unit(const Unit& unit, const Vec3& p) const {
    for (int32_t q : unit.patches) {
        double u, v;
        if (locate(patches[size_t(q)], p, u, v)) return true;
    }
    return false;
}

void Csg::tessellate(const Unit& unit, std::vector<int32_t>& tris, std::vector<int32_t>& labels) {
    Layout l(*this, unit, unit_surf(unit));
    l.q = 1e-9 * scale;
    if (!unit.planar) stretch(l);
    boundary(l);
    for (const Seg& g : unit_segs(unit)) {
        const std::vector<int32_t>& n = chains[size_t(g.chain)].nodes;
        const int32_t b = l.vertex_of(n[g.index + 1]);
        l.segment(l.vertex_of(n[g.index]), b);
    }
    sow(l);

    std::vector<int> tri, region;
    std::vector<char> outer;
    try {
        cdt2d(l.xy, l.segs, tri, region, outer);
    } catch (const std::exception& e) {
        if (diagnostics().csg_debug) debug_crossings(l, e.what());
        if (std::string(e.what()).rfind("cdt2d", 0) == 0) throw;
        throw std::runtime_error(std::string("exact surface: ") + e.what());
    }
    for (size_t i = 0; i < l.vnode.size(); ++i)
        if (l.vnode[i] < 0) l.vnode[i] = add(l.s.eval(l.xy[2 * i] / l.su, l.xy[2 * i + 1] / l.sv));

    if (!unit.planar) untangle(l, tri, region);
    auto corner = [&](size_t t, int k) {
        const size_t v = size_t(tri[3 * t + size_t(k)]);
        return std::array<double, 2>{l.xy[2 * v], l.xy[2 * v + 1]};
    };
    // Each piece is represented by its largest triangle on the surface, not
    // in the stretched plane: near a sphere's pole the plane overstates u
    // lengths, and a wide plane triangle there (a wedge on the pole row)
    // may lie where a chord drawn straight across the longitudes strays
    // from its curve by more than the piece is wide (a box face 0.013 mm
    // from a sphere's seam plane cuts such a sliver past the pole).
    std::map<int, std::pair<double, size_t>> piece;
    const size_t ntri = tri.size() / 3;
    for (size_t t = 0; t < ntri; ++t) {
        const Vec3 a = node(l.vnode[size_t(tri[3 * t])]);
        const double area =
            sg::norm(sg::cross(node(l.vnode[size_t(tri[3 * t + 1])]) - a, node(l.vnode[size_t(tri[3 * t + 2])]) - a));
        auto& e = piece.emplace(region[t], std::make_pair(0.0, size_t(0))).first->second;
        if (area > e.first) e = {area, t};
    }
    std::map<int, std::pair<int32_t, int32_t>> label;
    for (const auto& [r, e] : piece) {
        label[r] = {-1, -1};
        ++stats.pieces;
        const auto p0 = corner(e.second, 0), p1 = corner(e.second, 1), p2 = corner(e.second, 2);
        double u = (p0[0] + p1[0] + p2[0]) / 3 / l.su, v = (p0[1] + p1[1] + p2[1]) / 3 / l.sv;
        if (!unit.planar) toward_flat_centre(l, e.second, tri, u, v);
        const Vec3 p = l.s.eval(u, v);
        if (outer[size_t(r)]) continue;
        if (unit.planar && !on_unit(unit, p)) continue;
        const Vec3 n = unit.planar ? unit.normal : normal_at(l.s, u, v);
        if (nlab < 1) continue;
        const double d = probe_offset(unit, p);
        const int32_t first = label_at(program, nlab, p - n * d), second = label_at(program, nlab, p + n * d);
        if (first == second) continue;
        label[r] = {first, second};
        ++stats.kept;
    }

    for (size_t t = 0; t < ntri; ++t) {
        const auto [first, second] = label[region[t]];
        if (first < 0) continue;
        const int32_t a = l.vnode[size_t(tri[3 * t])], b = l.vnode[size_t(tri[3 * t + 1])],
                      c = l.vnode[size_t(tri[3 * t + 2])];
        if (a == b || b == c || a == c) continue;
        Vec3 n = unit.normal;
        if (!unit.planar) {
            const auto p0 = corner(t, 0), p1 = corner(t, 1), p2 = corner(t, 2);
            n = normal_at(l.s, (p0[0] + p1[0] + p2[0]) / 3 / l.su, (p0[1] + p1[1] + p2[1]) / 3 / l.sv);
        }
        const Vec3 xa = node(a), xb = node(b), xc = node(c);
        // The triangulator's triangles run counter-clockwise in the plane and
        // the surface keeps that turn, so the plane's orientation is the one
        // that pairs every edge with its neighbour's; the normal decides only
        // where the plane triangle has no area.
        const int turn = orient2d_exact(l.xy[2 * size_t(tri[3 * t])], l.xy[2 * size_t(tri[3 * t]) + 1],
                                        l.xy[2 * size_t(tri[3 * t + 1])], l.xy[2 * size_t(tri[3 * t + 1]) + 1],
                                        l.xy[2 * size_t(tri[3 * t + 2])], l.xy[2 * size_t(tri[3 * t + 2]) + 1]);
        const bool ccw = turn != 0 ? turn > 0 : sg::dot(n, sg::cross(xb - xa, xc - xa)) > 0;
        tris.insert(tris.end(), {a, ccw ? b : c, ccw ? c : b});
        labels.insert(labels.end(), {first, second});
    }
}

// The surface point beneath the centroid of the flat triangle t, as (u, v)
// taken within half a turn of the plane centroid's (u, v) given. Near a
// sphere's pole a plane triangle maps onto the surface far from its flat
// triangle: a piece thinner than that stray (a box face 0.07 mm beside the
// seam plane, 0.3 mm below the pole) was labelled from beyond the face.
void Csg::toward_flat_centre(const Layout& l, size_t t, const std::vector<int>& tri, double& u, double& v) const {
    Vec3 g{0, 0, 0};
    for (size_t k = 0; k < 3; ++k) g = g + node(l.vnode[size_t(tri[3 * t + k])]) * (1.0 / 3);
    double gu = 0, gv = 0;
    bool pole = false;
    l.s.inv(g, gu, gv, pole, 0, 0, false);
    if (!std::isfinite(gu) || !std::isfinite(gv)) return;
    constexpr double kTurn = 2 * std::numbers::pi;
    if (!pole) u += std::remainder(gu - u, kTurn);
    v = l.s.type == sg::Surf::Torus ? v + std::remainder(gv - v, kTurn) : gv;
}

// How far behind and in front of a piece's point p its labels are probed:
// 1e-4 x scale, or half the distance to the nearest surface of another
// primitive when that is closer, so that the probes stay in the two cells
// the piece separates (a box face grazing a cylinder's rim cuts a sliver
// thinner than the fixed offset, and a probe across it reads the label
// beyond). Every primitive value changes by at most the distance moved, so
// its magnitude is at most the distance to that primitive's surface. The
// probes are evaluated in single precision, so the offset is never below
// four float steps of the point's largest coordinate, nor below eps (a box
// corner cut 0.0007 mm deep by a sphere is a piece a fixed 100 eps would
// probe from beyond the sphere).
double Csg::probe_offset(const Unit& unit, const Vec3& p) const {
    const double most = 1e-4 * scale;
    const bool boxed = scene.prim_box.size() == size_t(nprim);
    double clear = 2 * most;
    for (int32_t j = 0; j < nprim; ++j) {
        if (boxed) {
            const auto& b = scene.prim_box[size_t(j)];
            bool far = false;
            for (size_t k = 0; k < 3 && !far; ++k) far = p[k] < b[k] - most || p[k] > b[k + 3] + most;
            if (far) continue;
        }
        bool own = false;
        for (int32_t q : unit.patches) own = own || patches[size_t(q)].prim == j;
        if (!own) clear = std::min(clear, std::fabs(fprim(j, p)));
    }
    const double big = std::max({std::fabs(p[0]), std::fabs(p[1]), std::fabs(p[2])});
    const double floor = std::max(eps, 4 * big * std::numeric_limits<float>::epsilon());
    return std::max(std::min(most, 0.5 * clear), floor);
}

// Whether the plane triangle (a, b, c), counter-clockwise, keeps its turn
// when its corners are put on the surface: seen along the surface normal at
// its centre, the nodes' triangle must run counter-clockwise too. A
// triangle whose nodes repeat (a pole row) counts as kept.
bool Csg::lifts(const Layout& l, int a, int b, int c) const {
    const int32_t na = l.vnode[size_t(a)], nb = l.vnode[size_t(b)], nc = l.vnode[size_t(c)];
    if (na == nb || nb == nc || na == nc) return true;
    const double u = (l.xy[2 * size_t(a)] + l.xy[2 * size_t(b)] + l.xy[2 * size_t(c)]) / 3 / l.su;
    const double v = (l.xy[2 * size_t(a) + 1] + l.xy[2 * size_t(b) + 1] + l.xy[2 * size_t(c) + 1]) / 3 / l.sv;
    const Vec3 xa = node(na);
    return sg::dot(normal_at(l.s, u, v), sg::cross(node(nb) - xa, node(nc) - xa)) > 0;
}

// The stretched plane measures a curved surface only roughly (near a
// sphere's pole its u lengths are far too long), so a wide plane triangle
// can fold over when its corners are put on the surface. Such a triangle
// has its edges flipped, within its piece (never a constraint), wherever
// the two triangles of the flipped edge are counter-clockwise in the plane
// and both keep their turn on the surface. Bounded by kUntanglePasses.
void Csg::untangle(const Layout& l, std::vector<int>& tri, const std::vector<int>& region) const {
    constexpr int kUntanglePasses = 16;
    const size_t ntri = tri.size() / 3;
    auto at = [&](size_t t, size_t k) { return tri[3 * t + k % 3]; };
    auto ccw = [&](int a, int b, int c) {
        return orient2d_exact(l.xy[2 * size_t(a)], l.xy[2 * size_t(a) + 1], l.xy[2 * size_t(b)], l.xy[2 * size_t(b) + 1],
                              l.xy[2 * size_t(c)], l.xy[2 * size_t(c) + 1]) > 0;
    };
    auto key = [](int p, int q) { return (int64_t(p) << 32) | int64_t(uint32_t(q)); };
    // a flip never makes a triangle on one node twice (a pole row)
    auto apart = [&](int a, int b, int c) {
        const int32_t na = l.vnode[size_t(a)], nb = l.vnode[size_t(b)], nc = l.vnode[size_t(c)];
        return na != nb && nb != nc && na != nc;
    };
    for (int pass = 0; pass < kUntanglePasses; ++pass) {
        std::vector<size_t> bad;
        for (size_t t = 0; t < ntri; ++t)
            if (!lifts(l, at(t, 0), at(t, 1), at(t, 2))) bad.push_back(t);
        if (bad.empty()) return;
        std::unordered_map<int64_t, size_t> half;   // directed edge -> triangle
        for (size_t t = 0; t < ntri; ++t)
            for (size_t k = 0; k < 3; ++k) half[key(at(t, k), at(t, k + 1))] = t;
        bool changed = false;
        for (size_t t : bad) {
            if (lifts(l, at(t, 0), at(t, 1), at(t, 2))) continue;   // mended by an earlier flip
            for (size_t k = 0; k < 3; ++k) {
                const int p = at(t, k), q = at(t, k + 1), r = at(t, k + 2);
                if (l.seg_set.count({std::min(p, q), std::max(p, q)})) continue;
                const auto it = half.find(key(q, p));
                if (it == half.end() || region[it->second] != region[t]) continue;
                const size_t t2 = it->second;
                int s = -1;
                for (size_t m = 0; m < 3; ++m)
                    if (at(t2, m) != p && at(t2, m) != q) s = at(t2, m);
                if (s < 0 || !ccw(p, s, r) || !ccw(s, q, r) || !apart(p, s, r) || !apart(s, q, r) ||
                    !lifts(l, p, s, r) || !lifts(l, s, q, r))
                    continue;
                for (size_t m = 0; m < 3; ++m) half.erase(key(at(t, m), at(t, m + 1))), half.erase(key(at(t2, m), at(t2, m + 1)));
                tri[3 * t] = p, tri[3 * t + 1] = s, tri[3 * t + 2] = r;
                tri[3 * t2] = s, tri[3 * t2 + 1] = q, tri[3 * t2 + 2] = r;
                for (size_t m = 0; m < 3; ++m) half[key(at(t, m), at(t, m + 1))] = t, half[key(at(t2, m), at(t2, m + 1))] = t2;
                changed = true;
                break;
            }
        }
        if (!changed) return;
    }
}

void Csg::debug_crossings(const Layout& l, const char* what) const {
    log_fprintf(stderr, "[csg-debug] unit of patch %d (%zu patches, %s): %s\n", int(l.unit.patches[0]),
                 l.unit.patches.size(), l.unit.planar ? "planar" : "curved", what);
    const std::vector<int>& s = l.segs;
    auto pt = [&](int v) { return std::array<double, 2>{l.xy[2 * size_t(v)], l.xy[2 * size_t(v) + 1]}; };
    for (size_t i = 0; i < s.size(); i += 2) {
        for (size_t j = i + 2; j < s.size(); j += 2) {
            const auto a = pt(s[i]), b = pt(s[i + 1]), c = pt(s[j]), d = pt(s[j + 1]);
            if (cross2(a[0], a[1], b[0], b[1], c[0], c[1], d[0], d[1]))
                log_fprintf(stderr, "[csg-debug]   %d-%d x %d-%d\n", int(l.vnode[size_t(s[i])]),
                             int(l.vnode[size_t(s[i + 1])]), int(l.vnode[size_t(s[j])]), int(l.vnode[size_t(s[j + 1])]));
        }
    }
}

void Csg::snap_box_faces() {
    for (const Prim& p : prims) {
        if (p.type != kBox) continue;
        for (size_t i = 0; i < nodes.size(); i += 3) {
            for (size_t k = 0; k < 3; ++k) {
                double& x = nodes[i + k];
                if (std::fabs(x - p.a[k]) <= eps) x = p.a[k];
                else if (std::fabs(x - p.b[k]) <= eps) x = p.b[k];
            }
        }
    }
}

void Csg::weld(std::vector<int32_t>& tris, std::vector<int32_t>& labels) const {
    const size_t n = nodes.size() / 3;
    std::vector<int32_t> parent(n);
    for (size_t i = 0; i < n; ++i) parent[i] = int32_t(i);
    auto root = [&](int32_t i) {
        while (parent[size_t(i)] != i) i = parent[size_t(i)];
        return i;
    };
    if (n >= 2) {
        std::vector<int32_t> order(n);
        for (size_t i = 0; i < n; ++i) order[i] = int32_t(i);
        std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return nodes[3 * size_t(a)] < nodes[3 * size_t(b)]; });
        for (size_t p = 1; p < n; ++p) {
            const int32_t a = order[p - 1];
            for (size_t q = p; q < n && nodes[3 * size_t(order[q])] - nodes[3 * size_t(a)] <= eps; ++q) {
                const int32_t b = order[q];
                if (sg::norm(node(a) - node(b)) > eps) continue;
                const int32_t ra = root(a), rb = root(b);
                if (ra != rb) parent[size_t(std::max(ra, rb))] = std::min(ra, rb);
            }
        }
    }
    // Two triangles on the same three nodes with opposite sides (one's
    // labels in front where the other has them behind) are a fold of no
    // thickness: two units each closing a sliver between a seam or rim and
    // a chord of the curve beside it by the same flat triangle. Both go; a
    // copy with the same sides is dropped, the first keeping its
    // orientation and labels.
    struct Kept {
        size_t at;                   // triangle index in out
        std::array<int32_t, 2> side; // labels, behind and in front, in the sorted nodes' turn
    };
    auto sided = [](const std::array<int32_t, 3>& r, int32_t first, int32_t second) {
        const bool even = (r[0] < r[1]) + (r[1] < r[2]) + (r[2] < r[0]) == 2;   // a rotation of ascending order
        return even ? std::array<int32_t, 2>{first, second} : std::array<int32_t, 2>{second, first};
    };
    std::vector<int32_t> out, out_labels;
    std::vector<char> gone;
    std::map<std::array<int32_t, 3>, Kept> seen;
    for (size_t t = 0; t + 2 < tris.size(); t += 3) {
        std::array<int32_t, 3> r{root(tris[t]), root(tris[t + 1]), root(tris[t + 2])};
        if (r[0] == r[1] || r[1] == r[2] || r[0] == r[2]) continue;
        std::array<int32_t, 3> sorted = r;
        std::sort(sorted.begin(), sorted.end());
        const int32_t first = labels[2 * (t / 3)], second = labels[2 * (t / 3) + 1];
        const std::array<int32_t, 2> side = sided(r, first, second);
        const auto [it, fresh] = seen.emplace(sorted, Kept{gone.size(), side});
        if (!fresh) {
            if (it->second.side == std::array<int32_t, 2>{side[1], side[0]}) {
                gone[it->second.at] = 1;
                seen.erase(it);
            }
            continue;
        }
        out.insert(out.end(), r.begin(), r.end());
        out_labels.insert(out_labels.end(), {first, second});
        gone.push_back(0);
    }
    size_t kept = 0;
    for (size_t t = 0; t < gone.size(); ++t) {
        if (gone[t]) continue;
        std::copy_n(out.begin() + ptrdiff_t(3 * t), 3, out.begin() + ptrdiff_t(3 * kept));
        std::copy_n(out_labels.begin() + ptrdiff_t(2 * t), 2, out_labels.begin() + ptrdiff_t(2 * kept));
        ++kept;
    }
    out.resize(3 * kept);
    out_labels.resize(2 * kept);
    tris.swap(out);
    labels.swap(out_labels);
}

// Every label's surface, its triangles with the label inner plus those with
// it outer reversed, must pair each directed edge with the reverse one.
// Crossing curves traced too coarsely (two loops of one primitive pair a
// fraction of a march cell apart joined into one chain) leave pieces open;
// such a surface is refused rather than written.
void Csg::check_closed(const std::vector<int32_t>& tris, const std::vector<int32_t>& labels) const {
    std::map<int32_t, std::map<std::pair<int32_t, int32_t>, int64_t>> turns;   // label -> edge -> balance
    for (size_t t = 0; t + 2 < tris.size(); t += 3) {
        for (int side = 0; side < 2; ++side) {
            const int32_t label = labels[2 * (t / 3) + size_t(side)];
            auto& edges_of = turns[label];
            for (size_t k = 0; k < 3; ++k) {
                int32_t p = tris[t + k], q = tris[t + (k + 1) % 3];
                if (side == 1) std::swap(p, q);
                edges_of[{std::min(p, q), std::max(p, q)}] += p < q ? 1 : -1;
            }
        }
    }
    // Under KOR_CSG_DEBUG every open edge is listed before the refusal.
    const bool debug = diagnostics().csg_debug;
    int32_t open_label = -1;
    for (const auto& [label, edges_of] : turns) {
        for (const auto& [edge, balance] : edges_of) {
            if (balance == 0) continue;
            if (open_label < 0) open_label = label;
            if (!debug) break;
            const Vec3 a = node(edge.first), b = node(edge.second);
            log_fprintf(stderr, "[csg-debug] label %d open edge %d-%d: %.6f %.6f %.6f - %.6f %.6f %.6f\n", int(label),
                        int(edge.first), int(edge.second), a[0], a[1], a[2], b[0], b[1], b[2]);
        }
        if (open_label >= 0 && !debug) break;
    }
    if (open_label >= 0)
        throw std::runtime_error("exact surface: the surface of label " + std::to_string(open_label) +
                                 " is not closed (crossing curves traced too coarsely)");
}

}  // namespace tn::csg
