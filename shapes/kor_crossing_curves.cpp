// Crossing curves of the primitives' surfaces, the last step of loading a
// shapes document.
//
// Every pair of primitives whose boxes touch inside the domain is searched
// on a grid of at most 48 cells along the longest side of the boxes'
// common part: each cell centre near both surfaces is projected onto both
// by Newton steps on the two values at once (the least-norm step that
// zeroes both linearised values, p -= alpha ga + beta gb), kept where the
// surfaces cross at an angle, thinned to one point per cell, and chained
// nearest-first into polylines. Crossings that run along an edge or rim the
// builder already wrote are left to that record; where the curve crosses
// such an edge a corner point is found by bisection along the edge.
//
// A private program with one primitive per label keeps every evaluation to
// a single primitive's code. Pairs share nothing but that program and the
// feature list as it stood on entry, so they run on every core and their
// records are appended afterwards in pair order: the list is the same for
// any thread count.
#include <algorithm>
#include <numbers>
#include <array>
#include <cmath>
#include <string>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "pool/cell_key.h"
#include "pool/parallel_for.h"
#include "pool/vec3.h"
#include "kernels/sdf_host.h"
#include "shapes/detail/crossing_chains.h"
#include "shapes/kor_shape_features.h"

namespace tn {

namespace {


constexpr int kCellsPerSide = 48;
constexpr int kNewtonIterations = 12;
constexpr int kEdgeSamples = 256;
constexpr int kBisections = 50;

// Label l of the private program is primitive l.
std::vector<float> private_program(const ShapeScene& scene)
{
    const size_t P = scene.prim_code.size();
    std::vector<float> prog(9 + P, 0.0f);
    prog[0] = float(P);
    prog[1] = 1.0f;
    prog[7 + P] = 1e30f;
    for (size_t i = 0; i < P; ++i) {
        prog[5 + i] = float(prog.size());
        prog.insert(prog.end(), scene.prim_code[i].begin(), scene.prim_code[i].end());
        prog.push_back(float(KOR_SDF_END));
    }
    return prog;
}

struct Box {
    Vec3 lo, hi;
    bool inside_grown(const Vec3& p, double g) const
    {
        for (int k = 0; k < 3; ++k)
            if (!(p[k] >= lo[k] - g && p[k] <= hi[k] + g)) return false;
        return true;
    }
};

// A segment or circle record of the features on entry.
struct Edge {
    int kind;
    std::array<float, 7> r;  // segment: a, b; circle: centre, normal, radius
    Box box;                 // bounds of the curve

    // The closest point of the curve to p; false for a circle with p on its axis.
    bool closest(const Vec3& p, Vec3& q) const
    {
        if (kind == kFeatureSegment) {
            const Vec3 a{r[0], r[1], r[2]}, b{r[3], r[4], r[5]};
            const Vec3 ab = sub(b, a);
            const double l2 = dot(ab, ab);
            double t = l2 > 0 ? dot(sub(p, a), ab) / l2 : 0.0;
            t = std::clamp(t, 0.0, 1.0);
            q = {a[0] + t * ab[0], a[1] + t * ab[1], a[2] + t * ab[2]};
            return true;
        }
        const Vec3 c{r[0], r[1], r[2]}, n{r[3], r[4], r[5]};
        const Vec3 pc = sub(p, c);
        const double h = dot(pc, n);
        const Vec3 w{pc[0] - h * n[0], pc[1] - h * n[1], pc[2] - h * n[2]};
        const double wl = std::sqrt(dot(w, w));
        if (!(wl > 0)) return false;
        q = {c[0] + r[6] * w[0] / wl, c[1] + r[6] * w[1] / wl, c[2] + r[6] * w[2] / wl};
        return true;
    }

    // The point at parameter t in [0, 1] (a circle by angle 2 pi t).
    Vec3 at(double t, const Vec3& u, const Vec3& w) const
    {
        if (kind == kFeatureSegment)
            return {r[0] + t * (r[3] - r[0]), r[1] + t * (r[4] - r[1]), r[2] + t * (r[5] - r[2])};
        const double th = 2.0 * std::numbers::pi * t, c = std::cos(th), s = std::sin(th);
        return {r[0] + r[6] * (u[0] * c + w[0] * s), r[1] + r[6] * (u[1] * c + w[1] * s),
                r[2] + r[6] * (u[2] * c + w[2] * s)};
    }

    // The circle's in-plane frame: u from n x (1, 0, 0) (or (0, 1, 0) when n
    // is near the x axis), w = n x u.
    void frame(Vec3& u, Vec3& w) const
    {
        const Vec3 n{r[3], r[4], r[5]};
        u = cross(n, std::fabs(n[0]) < 0.9 ? Vec3{1, 0, 0} : Vec3{0, 1, 0});
        const double l = std::sqrt(dot(u, u));
        if (l > 0) u = {u[0] / l, u[1] / l, u[2] / l};
        w = cross(n, u);
    }
};

std::vector<Edge> entry_edges(const std::vector<float>& f)
{
    std::vector<Edge> edges;
    for_each_feature(f, [&](size_t at, int kind, size_t) {
        if (kind != kFeatureSegment && kind != kFeatureCircle) return;
        Edge e{kind, {}, {}};
        const int floats = kind == kFeatureSegment ? 6 : 7;
        for (int k = 0; k < floats; ++k) e.r[size_t(k)] = f[at + 1 + size_t(k)];
        for (int k = 0; k < 3; ++k) {
            if (kind == kFeatureSegment) {
                e.box.lo[k] = std::min(e.r[size_t(k)], e.r[size_t(k + 3)]);
                e.box.hi[k] = std::max(e.r[size_t(k)], e.r[size_t(k + 3)]);
            } else {
                const double rad = std::fabs(double(e.r[6]));
                e.box.lo[k] = e.r[size_t(k)] - rad;
                e.box.hi[k] = e.r[size_t(k)] + rad;
            }
        }
        edges.push_back(e);
    });
    return edges;
}

// What one pair adds: corner point records, then its polylines.
struct PairOut {
    std::vector<float> records;
    size_t curves = 0, points = 0;
};

class PairSearch {
public:
    PairSearch(const std::vector<float>& prog, int a, int b, const Box& box, double h)
        : prog_(prog.data()), a_(a), b_(b), box_(box), h_(h)
    {
    }

    PairOut run(const std::vector<Edge>& entry);

private:
    double s(int l, const Vec3& p) const
    {
        return double(sdf_host::kor_sdf_evalv(prog_, l, float(p[0]), float(p[1]), float(p[2]), 0).v);
    }
    Vec3 gradient(int l, const Vec3& p) const;
    bool project(Vec3& p) const;
    std::vector<Vec3> seeds() const;
    void drop_on_edges(std::vector<Vec3>& q, const std::vector<const Edge*>& near) const;
    void corners(const std::vector<const Edge*>& near, std::vector<Vec3>& found) const;
    Vec3 bisect(const Edge& e, const Vec3& u, const Vec3& w, double t0, double t1, int k) const;

    const float* prog_;
    int a_, b_;
    Box box_;
    double h_;
};

Vec3 PairSearch::gradient(int l, const Vec3& p) const
{
    const double e = 0.001 * h_;
    Vec3 g;
    for (int k = 0; k < 3; ++k) {
        Vec3 up = p, dn = p;
        up[k] += e;
        dn[k] -= e;
        g[k] = (s(l, up) - s(l, dn)) / (2 * e);
    }
    return g;
}

// Newton projection onto both surfaces; true when p converged where the
// surfaces cross at an angle, inside the pair's box grown by h.
bool PairSearch::project(Vec3& p) const
{
    const double h = h_;
    for (int it = 1; it <= kNewtonIterations; ++it) {
        const double fa = s(a_, p), fb = s(b_, p);
        const Vec3 ga = gradient(a_, p), gb = gradient(b_, p);
        const double G = dot(ga, ga), H = dot(gb, gb), C = dot(ga, gb);
        const double det = G * H - C * C;
        if (std::fabs(fa) < 1e-4 * h && std::fabs(fb) < 1e-4 * h)
            return det > 0.003 * G * H && box_.inside_grown(p, h);
        if (!(std::fabs(det) > 1e-12 * G * H) || it == kNewtonIterations) return false;
        const double al = (H * fa - C * fb) / det, be = (G * fb - C * fa) / det;
        for (int k = 0; k < 3; ++k) p[k] -= al * ga[k] + be * gb[k];
    }
    return false;
}

// Projected cell centres, one per thinning cell, in cell order.
std::vector<Vec3> PairSearch::seeds() const
{
    const double h = h_;
    int n[3];
    for (int k = 0; k < 3; ++k) n[k] = std::clamp(int(std::ceil((box_.hi[k] - box_.lo[k]) / h)), 1, kCellsPerSide);
    std::vector<Vec3> q;
    struct KeyHash {
        size_t operator()(const std::array<int64_t, 3>& k) const
        {
            return size_t(cell_key(k[0], k[1], k[2]));
        }
    };
    std::unordered_set<std::array<int64_t, 3>, KeyHash> taken;
    for (int k = 0; k < n[2]; ++k)
        for (int j = 0; j < n[1]; ++j)
            for (int i = 0; i < n[0]; ++i) {
                Vec3 p{box_.lo[0] + (i + 0.5) * h, box_.lo[1] + (j + 0.5) * h, box_.lo[2] + (k + 0.5) * h};
                if (!(std::fabs(s(a_, p)) <= h && std::fabs(s(b_, p)) <= h)) continue;
                if (!project(p)) continue;
                const std::array<int64_t, 3> key{int64_t(std::floor(p[0] / h)), int64_t(std::floor(p[1] / h)),
                                                 int64_t(std::floor(p[2] / h))};
                if (taken.insert(key).second) q.push_back(p);
            }
    return q;
}

// Drops the points that lie on an edge or rim already in the list.
void PairSearch::drop_on_edges(std::vector<Vec3>& q, const std::vector<const Edge*>& near) const
{
    const double h = h_, tol = 0.001 * h;
    std::vector<Vec3> kept;
    for (const Vec3& p : q) {
        bool on = false;
        for (const Edge* e : near) {
            Vec3 c;
            if (!e->closest(p, c) || !(dist2(p, c) < h * h / 4)) continue;
            if (std::fabs(s(a_, c)) < tol && std::fabs(s(b_, c)) < tol) {
                on = true;
                break;
            }
        }
        if (!on) kept.push_back(p);
    }
    q.swap(kept);
}

Vec3 PairSearch::bisect(const Edge& e, const Vec3& u, const Vec3& w, double t0, double t1, int k) const
{
    const bool neg0 = s(k, e.at(t0, u, w)) < 0;
    for (int it = 0; it < kBisections; ++it) {
        const double tm = 0.5 * (t0 + t1);
        if ((s(k, e.at(tm, u, w)) < 0) == neg0)
            t0 = tm;
        else
            t1 = tm;
    }
    return e.at(0.5 * (t0 + t1), u, w);
}

// Points where the crossing curve meets an existing edge, by bisection on
// one surface's value between samples along the edge.
void PairSearch::corners(const std::vector<const Edge*>& near, std::vector<Vec3>& found) const
{
    const double h = h_, tol = 1e-4 * h;
    for (const Edge* e : near) {
        Vec3 u{}, w{};
        if (e->kind == kFeatureCircle) e->frame(u, w);
        Vec3 prev = e->at(0.0, u, w);
        double sa0 = s(a_, prev), sb0 = s(b_, prev);
        for (int j = 1; j <= kEdgeSamples; ++j) {
            const double t0 = double(j - 1) / kEdgeSamples, t1 = double(j) / kEdgeSamples;
            const Vec3 cur = e->at(t1, u, w);
            const double sa1 = s(a_, cur), sb1 = s(b_, cur);
            for (int side = 0; side < 2; ++side) {
                const int k = side == 0 ? a_ : b_, o = side == 0 ? b_ : a_;
                const double sk0 = side == 0 ? sa0 : sb0, sk1 = side == 0 ? sa1 : sb1;
                const double so0 = side == 0 ? sb0 : sa0, so1 = side == 0 ? sb1 : sa1;
                if ((sk0 < 0) == (sk1 < 0) || !(std::fabs(so0) <= h && std::fabs(so1) <= h)) continue;
                const Vec3 c = bisect(*e, u, w, t0, t1, k);
                if (std::fabs(s(o, c)) < tol && std::fabs(s(k, c)) < tol && box_.inside_grown(c, h))
                    found.push_back(c);
            }
            sa0 = sa1;
            sb0 = sb1;
        }
    }
}

PairOut PairSearch::run(const std::vector<Edge>& entry)
{
    const double h = h_;
    PairOut out;
    std::vector<Vec3> q = seeds();

    // Edges that can come within reach of the box grown by h.
    std::vector<const Edge*> near;
    for (const Edge& e : entry) {
        bool overlaps = true;
        for (int k = 0; k < 3 && overlaps; ++k)
            overlaps = e.box.lo[k] <= box_.hi[k] + 2 * h && e.box.hi[k] >= box_.lo[k] - 2 * h;
        if (overlaps) near.push_back(&e);
    }
    if (!entry.empty()) {
        if (!q.empty()) drop_on_edges(q, near);
        std::vector<Vec3> found;
        corners(near, found);
        for (const Vec3& c : found) {
            out.records.insert(out.records.end(), {float(kFeaturePoint), float(c[0]), float(c[1]), float(c[2])});
            q.erase(std::remove_if(q.begin(), q.end(), [&](const Vec3& p) { return dist2(p, c) < h * h / 4; }),
                    q.end());
        }
    }
    out.curves = crossing_detail::append_polylines(crossing_detail::chain_points(q, h), h, out.records, out.points);
    return out;
}

// The common part of the two primitives' boxes clipped to the domain; false
// when the clipped boxes do not touch on every axis (closed intervals).
bool pair_box(const Box& domain, const std::array<double, 6>& A, const std::array<double, 6>& B, Box& box)
{
    for (int k = 0; k < 3; ++k) {
        const double alo = std::max(domain.lo[k], A[size_t(k)]), ahi = std::min(domain.hi[k], A[size_t(k + 3)]);
        const double blo = std::max(domain.lo[k], B[size_t(k)]), bhi = std::min(domain.hi[k], B[size_t(k + 3)]);
        if (!(alo <= bhi && blo <= ahi)) return false;
        box.lo[k] = std::max(alo, blo);
        box.hi[k] = std::min(ahi, bhi);
        if (!(box.lo[k] <= box.hi[k])) return false;
    }
    return true;
}

// Per primitive, the index of the first primitive with the same code and box.
std::vector<uint32_t> primitive_classes(const ShapeScene& scene, size_t P)
{
    std::map<std::pair<std::vector<float>, std::array<double, 6>>, uint32_t> first;
    std::vector<uint32_t> cls(P);
    for (size_t i = 0; i < P; ++i)
        cls[i] = first.emplace(std::make_pair(scene.prim_code[i], scene.prim_box[i]), uint32_t(i)).first->second;
    return cls;
}

}  // namespace

namespace crossing_detail {

std::vector<std::vector<Vec3>> chain_points(const std::vector<Vec3>& q, double h)
{
    const double reach = 9 * h * h;
    std::vector<char> used(q.size(), 0);
    auto nearest = [&](const Vec3& from) {
        size_t best = q.size();
        double bd = reach;
        for (size_t i = 0; i < q.size(); ++i) {
            if (used[i]) continue;
            const double d = dist2(from, q[i]);
            if (d < bd) {
                bd = d;
                best = i;
            }
        }
        return best;
    };
    std::vector<std::vector<Vec3>> out;
    for (size_t s = 0; s < q.size(); ++s) {
        if (used[s]) continue;
        used[s] = 1;
        std::vector<Vec3> back{q[s]}, front;
        for (size_t n; (n = nearest(back.back())) < q.size();) {
            used[n] = 1;
            back.push_back(q[n]);
        }
        for (size_t n; (n = nearest(front.empty() ? back.front() : front.back())) < q.size();) {
            used[n] = 1;
            front.push_back(q[n]);
        }
        std::vector<Vec3> chain(front.rbegin(), front.rend());
        chain.insert(chain.end(), back.begin(), back.end());
        out.push_back(std::move(chain));
    }
    return out;
}

size_t append_polylines(std::vector<std::vector<Vec3>> chains, double h, std::vector<float>& records,
                        size_t& points)
{
    size_t curves = 0;
    for (std::vector<Vec3>& c : chains) {
        if (c.size() < 3) continue;
        if (dist2(c.front(), c.back()) < 9 * h * h) c.push_back(c.front());
        records.push_back(float(kFeaturePolyline));
        records.push_back(float(c.size()));
        for (const Vec3& p : c) records.insert(records.end(), {float(p[0]), float(p[1]), float(p[2])});
        curves += 1;
        points += c.size();
    }
    return curves;
}

}  // namespace crossing_detail

void crossing_curves(ShapeScene& scene)
{
    const size_t P = std::min(scene.prim_code.size(), scene.prim_box.size());
    const Box domain{{scene.lo[0], scene.lo[1], scene.lo[2]}, {scene.hi[0], scene.hi[1], scene.hi[2]}};

    // A pair's records depend only on the two codes, their boxes and the
    // entry features. Copies of one primitive (same code and box) share
    // their surface, so they cross nothing; and a pair of copies of two
    // primitives is searched and written once, for the first such pair in
    // order: a scene that repeats a primitive thousands of times would
    // otherwise write the same records for every copy, quadratically many.
    const std::vector<uint32_t> cls = primitive_classes(scene, P);
    struct Work {
        uint32_t a, b;
        Box box;
    };
    std::vector<Work> work;
    std::unordered_map<uint64_t, uint32_t> work_of;  // class pair -> work index
    auto class_pair = [&](size_t a, size_t b) { return uint64_t(cls[a]) << 32 | uint64_t(cls[b]); };
    for (size_t a = 0; a < P; ++a)
        for (size_t b = a + 1; b < P; ++b) {
            Box box;
            if (cls[a] == cls[b] || !pair_box(domain, scene.prim_box[a], scene.prim_box[b], box)) continue;
            if (work_of.emplace(class_pair(a, b), uint32_t(work.size())).second)
                work.push_back({uint32_t(a), uint32_t(b), box});
        }
    if (work.empty()) return;

    const std::vector<float> prog = private_program(scene);
    const std::vector<Edge> entry = entry_edges(scene.features);
    std::vector<PairOut> outs(work.size());
    tn::pool::parallel_for(work.size(), 0, [&](uint64_t i) {
        const Work& w = work[i];
        double ext = 0;
        for (int k = 0; k < 3; ++k) ext = std::max(ext, w.box.hi[k] - w.box.lo[k]);
        const double h = ext / kCellsPerSide;
        if (!(h > 0) || !std::isfinite(h)) return;
        outs[i] = PairSearch(prog, int(w.a), int(w.b), w.box, h).run(entry);
    });

    size_t curves = 0, points = 0;
    for (const PairOut& o : outs) {
        scene.features.insert(scene.features.end(), o.records.begin(), o.records.end());
        curves += o.curves;
        points += o.points;
    }
    if (curves > 0)
        scene.notes.push_back(std::to_string(curves) + " crossing curves of the objects' surfaces (" +
                              std::to_string(points) + " points), pinned");
}

}  // namespace tn
