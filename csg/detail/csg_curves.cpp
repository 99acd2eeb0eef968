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
bool Csg::bends(const std::vector<int32_t>& curved, const Vec3& A, const Vec3& B) const {
    for (int32_t k : curved) {
        const Patch& q = patches[size_t(k)];
        double ua, va, ub, vb;
        if (!locate(q, A, ua, va) || !locate(q, B, ub, vb)) continue;
        if (sg::norm(q.surf.eval((ua + ub) / 2, (va + vb) / 2) - (A + B) * 0.5) > tol) return true;
    }
    return false;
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
                bool keep = count[size_t(c.nodes[i])] > 1 || (size > 0 && ld > size);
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
}

void Csg::list_chains(std::FILE* out) const {
    for (const Chain& c : chains)
        std::fprintf(out, "[csg-debug] chain %d-%d: %zu nodes, %s\n", c.a, c.b, c.nodes.size(),
                     !c.nodes.empty() && c.nodes.back() == c.nodes.front() ? "closed" : "open");
}

}  // namespace tn::csg
