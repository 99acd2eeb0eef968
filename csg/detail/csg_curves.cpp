// The driver's part of the crossing curves: which primitive pairs and
// patches are traced, the thinning of the dense traced chains, and the
// debug listing.
//
// Pairs are culled twice before any tracing: by the scene's primitive boxes
// and by each patch's padded box. A patch is never marched against a
// primitive that owns a patch of its own unit (coplanar box faces: their
// meeting is the edge network's job). Thinning drops runs of nodes that a
// chord replaces within the tolerance, turn angle and length cap, but never
// an end node nor a node that also lies on an edge or on another chain.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_map>

#include "csg/detail/csg.h"

namespace tn::csg {

namespace {

using Box = std::array<double, 6>;
using Clock = std::chrono::steady_clock;

// Closed test: apart only when one box's lower corner exceeds the other's
// upper corner on some axis.
bool meet(const Box& a, const Box& b) {
    for (int k = 0; k < 3; ++k)
        if (a[size_t(k)] > b[size_t(k) + 3] || b[size_t(k)] > a[size_t(k) + 3]) return false;
    return true;
}

}  // namespace

void Csg::trace_curves() {
    const bool boxed = scene.prim_box.size() == size_t(nprim);
    auto box_of = [&](int32_t j) {
        return boxed ? scene.prim_box[size_t(j)] : Box{-HUGE_VAL, -HUGE_VAL, -HUGE_VAL, HUGE_VAL, HUGE_VAL, HUGE_VAL};
    };
    // patches of each primitive, ascending
    std::vector<std::vector<int32_t>> own(static_cast<size_t>(nprim));
    for (size_t k = 0; k < patches.size(); ++k) own[size_t(patches[k].prim)].push_back(int32_t(k));
    auto unit_holds = [&](int32_t k, int32_t j) {
        for (int32_t q : units[size_t(unit_of[size_t(k)])].patches)
            if (patches[size_t(q)].prim == j) return true;
        return false;
    };
    for (int32_t i = 0; i < nprim; ++i) {
        for (int32_t j = i + 1; j < nprim; ++j) {
            const Box bj = box_of(j);
            if (!meet(box_of(i), bj)) continue;
            const size_t c = chains.size();
            const auto t0 = Clock::now();
            for (int32_t k : own[size_t(i)]) {
                const Patch& p = patches[size_t(k)];
                if (!meet({p.lo[0], p.lo[1], p.lo[2], p.hi[0], p.hi[1], p.hi[2]}, bj) || unit_holds(k, j)) continue;
                march(k, j);
            }
            const auto t1 = Clock::now();
            for (size_t n = c; n < chains.size(); ++n) import(chains[n]);
            march_seconds += std::chrono::duration<double>(t1 - t0).count();
            import_seconds += std::chrono::duration<double>(Clock::now() - t1).count();
        }
    }
    stats.curves = chains.size();
}

// A closed curve narrower than the tolerance (a box face grazing a
// cylinder's rim cuts a lens a few hundredths of a millimetre wide) would
// be thinned into two chords lying on each other, and the pieces it
// bounds would vanish on one unit but not on its neighbours. Its
// tolerance is therefore held to a quarter of its mean width, twice its
// enclosed area over its length.
double Csg::chain_tolerance(const Chain& c) const {
    if (c.nodes.size() < 4 || c.nodes.front() != c.nodes.back()) return tol;
    Vec3 area{0, 0, 0};
    double length = 0;
    const Vec3 o = node(c.nodes[0]);
    for (size_t k = 1; k < c.nodes.size(); ++k) {
        const Vec3 a = node(c.nodes[k - 1]), b = node(c.nodes[k]);
        area = area + sg::cross(a - o, b - o) * 0.5;
        length += sg::norm(b - a);
    }
    return length > 0 ? std::min(tol, 0.25 * 2 * sg::norm(area) / length) : tol;
}

// Whether the chord A-B, drawn straight in the parameter plane of a curved
// patch holding both ends (as the unit tessellation draws it), strays more
// than the tolerance from the chord in space (the scene's tolerance: a
// thin loop's own smaller one would count the sag of a chord that lies on
// another primitive near the patch). Near a sphere's pole a short chord
// spans a wide range of longitude, and its straight parameter image bows
// far from the curve: the pieces it bounds would take the points between
// the two for their own and be labelled from the wrong side.
bool Csg::bends(const std::vector<int32_t>& curved, const Vec3& A, const Vec3& B, Vec3* mid) const {
    for (int32_t k : curved) {
        const Patch& q = patches[size_t(k)];
        double ua, va, ub, vb;
        if (!locate(q, A, ua, va) || !locate(q, B, ub, vb)) continue;
        const Vec3 m = q.surf.eval((ua + ub) / 2, (va + vb) / 2);
        if (sg::norm(m - (A + B) * 0.5) <= tol) continue;
        if (mid != nullptr) *mid = m;
        return true;
    }
    return false;
}

// Newton's method from p onto the curve where the surfaces of primitives a
// and b cross: each step is the shortest move that zeroes both values to
// first order (gradients by central differences).
bool Csg::onto_curve(int32_t a, int32_t b, Vec3& p) const {
    const double h = 1e-6 * scale;
    auto grad = [&](int32_t j, const Vec3& x) {
        Vec3 g{0, 0, 0};
        for (size_t k = 0; k < 3; ++k) {
            Vec3 lo = x, hi = x;
            lo[k] -= h;
            hi[k] += h;
            g[k] = (fprim(j, hi) - fprim(j, lo)) / (2 * h);
        }
        return g;
    };
    for (int it = 0; it < 20; ++it) {
        const double f1 = fprim(a, p), f2 = fprim(b, p);
        if (std::fabs(f1) < 1e-9 * scale && std::fabs(f2) < 1e-9 * scale) return true;
        const Vec3 g1 = grad(a, p), g2 = grad(b, p);
        const double a11 = sg::dot(g1, g1), a12 = sg::dot(g1, g2), a22 = sg::dot(g2, g2);
        const double det = a11 * a22 - a12 * a12;
        if (!(std::fabs(det) > 1e-12 * a11 * a22)) return false;
        const double al = (-f1 * a22 + f2 * a12) / det, be = (-f2 * a11 + f1 * a12) / det;
        p = p + g1 * al + g2 * be;
    }
    return std::fabs(fprim(a, p)) < 1e-7 * scale && std::fabs(fprim(b, p)) < 1e-7 * scale;
}

// A chain segment whose straight image in a curved patch's parameter plane
// bows away from it (a raw segment near a sphere's pole: the march traced
// it on the other primitive, where it is short) gets the curve point near
// that image's middle, halving until none bows (at most 6 levels).
void Csg::refine_bends(Chain& c, const std::vector<std::vector<int32_t>>& curved) {
    std::vector<int32_t> out{c.nodes[0]};
    auto split = [&](auto&& self, int32_t a, int32_t b, int depth) -> void {
        Vec3 m;
        const Vec3 A = node(a), B = node(b);
        if (depth < 6 && (bends(curved[size_t(c.a)], A, B, &m) || bends(curved[size_t(c.b)], A, B, &m)) &&
            onto_curve(c.a, c.b, m) && sg::norm(m - A) > eps && sg::norm(m - B) > eps) {
            const int32_t n = add(m);
            self(self, a, n, depth + 1);
            self(self, n, b, depth + 1);
            return;
        }
        out.push_back(b);
    };
    for (size_t k = 1; k < c.nodes.size(); ++k) split(split, c.nodes[k - 1], c.nodes[k], 0);
    c.nodes = std::move(out);
}

void Csg::simplify_chains() {
    // an edge occurrence counts 2, each chain holding the node 1
    std::vector<int32_t> count(nodes.size() / 3, 0);
    for (const Edge& e : edges)
        for (int32_t n : e.nodes) count[size_t(n)] += 2;
    std::vector<int32_t> distinct;
    for (const Chain& c : chains) {
        distinct = c.nodes;
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        for (int32_t n : distinct) ++count[size_t(n)];
    }
    // straight side edges by node: a chord between two nodes of one such
    // edge runs along it, so the curve's nodes between them are kept (a
    // cylinder crossing a box edge twice cuts a lens off the top face
    // narrower than tol; drawn as the edge, the lens is gone while the
    // side face's lens beside it stays)
    std::unordered_map<int32_t, std::vector<int32_t>> straight_of;
    for (size_t e = 0; e < edges.size(); ++e)
        if (!edges[e].degenerate && geo(edges[e]).straight)
            for (int32_t m : edges[e].nodes) straight_of[m].push_back(int32_t(e));
    auto along_edge = [&](int32_t a, int32_t b) {
        const auto ia = straight_of.find(a), ib = straight_of.find(b);
        if (ia == straight_of.end() || ib == straight_of.end()) return false;
        for (int32_t e : ia->second)
            if (std::find(ib->second.begin(), ib->second.end(), e) != ib->second.end()) return true;
        return false;
    };
    const double cos_angle = std::cos(angle);
    std::vector<std::vector<int32_t>> curved(static_cast<size_t>(nprim));
    for (size_t k = 0; k < patches.size(); ++k)
        if (!units[size_t(unit_of[k])].planar) curved[size_t(patches[k].prim)].push_back(int32_t(k));
    for (Chain& c : chains) {
        const size_t n = c.nodes.size();
        if (n < 3) continue;
        auto P = [&](size_t x) { return node(c.nodes[x]); };
        const double tol = chain_tolerance(c);
        std::vector<int32_t> out{c.nodes[0]};
        size_t anchor = 0, idx = 1;
        while (idx < n) {
            if (idx + 1 >= n) {
                out.push_back(c.nodes[idx]);
                break;
            }
            size_t i = idx, stay = 0;
            for (;; ++i) {
                const Vec3 A = P(anchor), B = P(i + 1), d = B - A;
                const double ld = sg::norm(d);
                bool keep = count[size_t(c.nodes[i])] > 1 || (size > 0 && ld > size) ||
                            along_edge(c.nodes[anchor], c.nodes[i + 1]);
                for (size_t x = idx; x <= i && !keep; ++x) keep = seg_dist(P(x), A, B) > tol;
                keep = keep || bends(curved[size_t(c.a)], A, B) || bends(curved[size_t(c.b)], A, B);
                if (!keep && ld > 0) {
                    const Vec3 s = P(idx) - A, e = B - P(i);
                    const double ls = sg::norm(s), le = sg::norm(e);
                    keep = ls > 0 && le > 0 &&
                           (sg::dot(s, d) / (ls * ld) < cos_angle || sg::dot(e, d) / (le * ld) < cos_angle);
                }
                if (keep) {
                    stay = i;
                    break;
                }
                if (i + 2 >= n) {
                    stay = n - 1;
                    break;
                }
            }
            out.push_back(c.nodes[stay]);
            anchor = stay;
            idx = stay + 1;
        }
        c.nodes = std::move(out);
    }
    // A curve point put in by refine_bends may lie on another patch of b
    // than its neighbours (a cone's tip poking through a box's top face
    // beside the face the curve was traced on): the chain then takes the
    // nodes on b's edge between them, as import gives a traced chain.
    for (Chain& c : chains) {
        if (c.nodes.size() < 2) continue;
        const size_t traced = c.nodes.size();
        refine_bends(c, curved);
        if (c.nodes.size() != traced) import(c);
    }
}

void Csg::list_chains(std::FILE* out) const {
    for (const Chain& c : chains)
        std::fprintf(out, "[csg-debug] chain %d-%d: %zu nodes, %s\n", c.a, c.b, c.nodes.size(),
                     !c.nodes.empty() && c.nodes.back() == c.nodes.front() ? "closed" : "open");
}

}  // namespace tn::csg
