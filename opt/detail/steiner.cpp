// Steiner points in slivers. The tets are scanned once in index order; a
// sliver (below 12 degrees) pairs with its best neighbour of the same label
// across an unmarked face, and the pair becomes six tets joining the
// neighbour's centroid to the pair's six outer faces. The six tets fill the
// pair exactly, so labels, volumes and the marked faces stay as they were.
// Each tet takes part in one insertion per call at most.
//
// Edge stars (a second pass, asked for by the caller): a sliver whose
// pair gets no point may still have an edge inside its label, not on a
// marked face. All tets around that edge become tets joining one new point
// to the star's outer faces (those without the edge). A sliver lying on two
// kept faces that meet at a nearly flat angle has exactly one such edge, the
// diagonal between its two free faces, and no pair around a point can fix
// it while that edge stays. The new tets fill the star exactly, so labels,
// volumes and marked faces stay.
#include <algorithm>
#include <array>
#include <cmath>

#include "opt/detail/interior_passes.h"
#include "opt/detail/tet_quality.h"
#include "pool/log.h"
#include "pool/vec3.h"

namespace tn {
namespace {

constexpr double kSteinerSliverAngle = 12;  // degrees: tets below get a point
constexpr double kSteinerLeastGain = 2;     // degrees: the new worst angle must gain more
constexpr double kSteinerLeastDet = 1e-12;  // |determinant| of every new tet at least this

struct SteinerInsertion {
    std::array<double, 3> point;
    int32_t sliver;
    int32_t partner;
    std::array<std::array<int32_t, 3>, 6> faces;  // each face + the new point is positive
    int32_t count;
};

// The same-label neighbour of s across an unmarked face with the best
// quality above q[s]; -1 when none.
int32_t partner_of(const CoarseCDT& m, const std::vector<double>& q,
                   const std::vector<uint8_t>& used, int32_t s) {
    int32_t best = -1;
    double best_q = q[size_t(s)];
    for (int k = 0; k < 4; ++k) {
        const size_t e = 4 * size_t(s) + size_t(k);
        const int32_t n = m.adj[e];
        if (m.face_mark[e] || n < 0 || used[size_t(n)] || m.labels[size_t(n)] != m.labels[size_t(s)])
            continue;
        if (q[size_t(n)] > best_q) {
            best = n;
            best_q = q[size_t(n)];
        }
    }
    return best;
}

// Face k of tet t (the corners other than k) ordered so that x lies on its
// positive side, as corner k does; false when x lies on the other side or so
// near its plane that the new tet would be flat.
bool face_towards(const CoarseCDT& m, int32_t t, int k, const double* x, std::array<int32_t, 3>& face) {
    const int32_t* v = &m.tets[4 * size_t(t)];
    const int32_t g = v[(k + 1) % 4], h = v[(k + 2) % 4], kk = v[(k + 3) % 4];
    const double n = orientation_det(m.point(g), m.point(h), m.point(kk), m.point(v[k]));
    const double l = orientation_det(m.point(g), m.point(h), m.point(kk), x);
    if (n > 0 && l > 0 && std::fabs(l) >= kSteinerLeastDet)
        face = {g, h, kk};
    else if (n < 0 && l < 0 && std::fabs(l) >= kSteinerLeastDet)
        face = {h, g, kk};
    else
        return false;
    return true;
}

// Adds the faces of tet t other than the one towards `other`, each turned
// so that the new point x lies on its positive side. False when a face
// would make a flat or inverted tet.
bool add_faces(const CoarseCDT& m, int32_t t, int32_t other, const double* x, SteinerInsertion& ins,
               double& new_min) {
    for (int k = 0; k < 4; ++k) {
        if (m.adj[4 * size_t(t) + size_t(k)] == other) continue;
        std::array<int32_t, 3> face;
        if (!face_towards(m, t, k, x, face)) return false;
        if (ins.count == 6) return false;
        ins.faces[size_t(ins.count++)] = face;
        new_min = std::min(new_min, qav_tet_min_dihedral(m.point(face[0]), m.point(face[1]),
                                                         m.point(face[2]), x));
    }
    return true;
}

bool plan(const CoarseCDT& m, const std::vector<double>& q, const std::vector<uint8_t>& used,
          int32_t s, SteinerInsertion& ins) {
    const int32_t n = partner_of(m, q, used, s);
    if (n < 0) return false;
    ins = {};
    for (int c = 0; c < 4; ++c)
        for (int k = 0; k < 3; ++k) ins.point[size_t(k)] += m.point(m.tets[4 * size_t(n) + size_t(c)])[k];
    for (double& x : ins.point) x /= 4;
    ins.sliver = s;
    ins.partner = n;
    double new_min = 180;
    if (!add_faces(m, s, n, ins.point.data(), ins, new_min)) return false;
    if (!add_faces(m, n, s, ins.point.data(), ins, new_min)) return false;
    return new_min > q[size_t(s)] + kSteinerLeastGain;
}

void append_point(CoarseCDT& m, const std::array<double, 3>& x) {
    m.xyz.insert(m.xyz.end(), x.begin(), x.end());
    m.fixed.push_back(0);
    m.point_id.push_back(-1);
    if (!m.move_failed.empty()) {
        m.move_failed.push_back(0);
        m.move_sig.push_back(0);
    }
}

void append_tet(CoarseCDT& m, const std::array<int32_t, 3>& face, int32_t x, int32_t label) {
    m.tets.insert(m.tets.end(), {face[0], face[1], face[2], x});
    m.labels.push_back(label);
    m.adj.insert(m.adj.end(), 4, -1);
    m.face_mark.insert(m.face_mark.end(), 4, 0);
}

// ---- edge stars -----------------------------------------------------------

constexpr size_t kEdgeStarMaxTets = 16;  // longer stars are left alone
// Trial points on the segment from the edge's midpoint to the mean of the
// star's other points, as fractions of the way.
constexpr std::array<double, 4> kEdgeStarSteps = {1.0, 0.75, 0.5, 0.25};
// Then a compass search from the best trial: steps along the axes of a
// quarter of the midpoint-to-mean distance, halved when none gains.
constexpr int kEdgeStarSearchSteps = 40;
constexpr double kEdgeStarLeastGain = 1;  // degrees over the star's old worst angle

struct EdgeStar {
    std::vector<int32_t> tets;  // around the edge, in walk order
    std::vector<std::array<int32_t, 3>> faces;  // outer faces, each + the new point positive
    std::array<double, 3> point{};
    double new_min = 0;
};

// The tets around edge (a, b) of tet s, walking across the faces that hold
// the edge; false when a face on the way is marked, a tet is missing, used
// or of another label, or the star is longer than kEdgeStarMaxTets.
bool edge_star(const CoarseCDT& m, const std::vector<uint8_t>& used, int32_t s, int32_t a,
               int32_t b, std::vector<int32_t>& star) {
    star.assign(1, s);
    int f[2];
    if (!faces_on_edge(m, s, a, b, f)) return false;
    int32_t cur = s;
    int face = f[0];
    for (;;) {
        const size_t e = 4 * size_t(cur) + size_t(face);
        const int32_t next = m.adj[e];
        if (m.face_mark[e] || next < 0) return false;
        if (next == s) return star.size() >= 3;
        if (used[size_t(next)] || m.labels[size_t(next)] != m.labels[size_t(s)] ||
            star.size() == kEdgeStarMaxTets)
            return false;
        int g[2];
        if (!faces_on_edge(m, next, a, b, g)) return false;
        const bool back0 = m.adj[4 * size_t(next) + size_t(g[0])] == cur;
        const bool back1 = m.adj[4 * size_t(next) + size_t(g[1])] == cur;
        if (back0 == back1) return false;
        cur = next;
        face = back0 ? g[1] : g[0];
        star.push_back(cur);
    }
}

// The outer faces of the star turned towards x, and the smallest angle of
// the tets they make with x; false when one would be flat or inverted.
bool star_faces(const CoarseCDT& m, const std::vector<int32_t>& star, int32_t a, int32_t b,
                const double* x, std::vector<std::array<int32_t, 3>>& faces, double& new_min) {
    faces.clear();
    new_min = 180;
    for (const int32_t t : star) {
        const int32_t* v = &m.tets[4 * size_t(t)];
        for (int k = 0; k < 4; ++k) {
            if (v[k] != a && v[k] != b) continue;
            std::array<int32_t, 3> face;
            if (!face_towards(m, t, k, x, face)) return false;
            faces.push_back(face);
            new_min = std::min(new_min, qav_tet_min_dihedral(m.point(face[0]), m.point(face[1]),
                                                             m.point(face[2]), x));
            if (new_min <= 0) return false;
        }
    }
    return true;
}

// Simplex search (Nelder and Mead) for a larger score from x, the first
// simplex x and x + h along each axis, `steps` iterations; x becomes the
// best vertex, or until the simplex has shrunk to 1e-3 h. Returns its
// score. The score may be -HUGE_VAL (refused).
template <class Score>
double simplex_search(std::array<double, 3>& x, double h, int steps, Score&& score) {
    using P = std::array<double, 3>;
    std::array<P, 4> v;
    std::array<double, 4> f;
    for (size_t i = 0; i < 4; ++i) {
        v[i] = x;
        if (i > 0) v[i][i - 1] += h;
        f[i] = score(v[i]);
    }
    const auto along = [](const P& c, const P& w, double t) {
        return P{c[0] + t * (w[0] - c[0]), c[1] + t * (w[1] - c[1]), c[2] + t * (w[2] - c[2])};
    };
    const double least = 1e-3 * h;  // the search ends when the simplex is this small
    for (int it = 0; it < steps; ++it) {
        std::array<size_t, 4> o = {0, 1, 2, 3};  // best first
        std::sort(o.begin(), o.end(), [&](size_t a, size_t b) { return f[a] > f[b]; });
        const size_t worst = o[3];
        double size = 0;
        for (size_t i = 1; i < 4; ++i) size = std::max(size, dist2(v[o[0]].data(), v[o[i]].data()));
        if (size < least * least) break;
        P c{};
        for (size_t i = 0; i < 3; ++i)
            for (size_t k = 0; k < 3; ++k) c[k] += v[o[i]][k] / 3;
        const P r = along(c, v[worst], -1.0);
        const double fr = score(r);
        if (fr > f[o[0]]) {
            const P e = along(c, v[worst], -2.0);
            const double fe = score(e);
            v[worst] = fe > fr ? e : r;
            f[worst] = std::max(fe, fr);
        } else if (fr > f[o[2]]) {
            v[worst] = r;
            f[worst] = fr;
        } else {
            const P k = along(c, v[worst], 0.5);
            const double fk = score(k);
            if (fk > f[worst]) {
                v[worst] = k;
                f[worst] = fk;
            } else {
                for (size_t i = 1; i < 4; ++i) {
                    v[o[i]] = along(v[o[0]], v[o[i]], 0.5);
                    f[o[i]] = score(v[o[i]]);
                }
            }
        }
    }
    size_t b = 0;
    for (size_t i = 1; i < 4; ++i)
        if (f[i] > f[b]) b = i;
    if (f[b] > score(x)) x = v[b];
    return score(x);
}

// The smallest distance of x inside the planes of the star's outer faces
// (negative outside one): above 0 where x sees every outer face.
double star_margin(const CoarseCDT& m, const std::vector<int32_t>& star, int32_t a, int32_t b,
                   const std::array<double, 3>& x) {
    double margin = HUGE_VAL;
    for (const int32_t t : star) {
        const int32_t* v = &m.tets[4 * size_t(t)];
        for (int k = 0; k < 4; ++k) {
            if (v[k] != a && v[k] != b) continue;
            const double *g = m.point(v[(k + 1) % 4]), *h = m.point(v[(k + 2) % 4]),
                         *kk = m.point(v[(k + 3) % 4]);
            const Vec3 n = cross(sub(Vec3{h[0], h[1], h[2]}, Vec3{g[0], g[1], g[2]}),
                                 sub(Vec3{kk[0], kk[1], kk[2]}, Vec3{g[0], g[1], g[2]}));
            const double len = std::sqrt(dot(n, n));
            if (!(len > 0)) return -HUGE_VAL;
            const double side = orientation_det(g, h, kk, m.point(v[k])) > 0 ? 1 : -1;
            margin = std::min(margin, side * orientation_det(g, h, kk, x.data()) / len);
        }
    }
    return margin;
}

// The smallest new angle of the star around (a, b) with its point at x;
// -HUGE_VAL when x does not see every outer face.
double star_angle(const CoarseCDT& m, const std::vector<int32_t>& star, int32_t a, int32_t b,
                  const std::array<double, 3>& x, std::vector<std::array<int32_t, 3>>& faces) {
    double new_min;
    return star_faces(m, star, a, b, x.data(), faces, new_min) ? new_min : -HUGE_VAL;
}

// Where the search of one edge star starts: the best trial on the segment
// from the edge's midpoint to the mean of the star's other points; when no
// trial sees every outer face, the trial deepest in their planes, searched
// towards the star's kernel.
struct StarStart {
    std::vector<int32_t> star;
    int32_t a = -1, b = -1;
    std::array<double, 3> point{};
    double reach = 0;          // first step of the searches
    double angle = -HUGE_VAL;  // smallest new angle at point
};

bool star_start(const CoarseCDT& m, const std::vector<int32_t>& star, int32_t a, int32_t b,
                StarStart& out) {
    std::array<double, 3> mid, ring{};
    for (int k = 0; k < 3; ++k) mid[size_t(k)] = 0.5 * (m.point(a)[k] + m.point(b)[k]);
    size_t count = 0;
    for (const int32_t t : star)
        for (int c = 0; c < 4; ++c) {
            const int32_t v = m.tets[4 * size_t(t) + size_t(c)];
            if (v == a || v == b) continue;
            for (int k = 0; k < 3; ++k) ring[size_t(k)] += m.point(v)[k];
            ++count;
        }
    for (double& x : ring) x /= double(count);
    out.star = star;
    out.a = a;
    out.b = b;
    out.reach = 0.25 * std::sqrt(dist2(mid.data(), ring.data()));
    out.angle = -HUGE_VAL;
    std::vector<std::array<int32_t, 3>> faces;
    std::array<double, 3> deepest{};
    double depth = -HUGE_VAL;
    for (const double step : kEdgeStarSteps) {
        std::array<double, 3> y;
        for (size_t k = 0; k < 3; ++k) y[k] = mid[k] + step * (ring[k] - mid[k]);
        const double v = star_angle(m, star, a, b, y, faces);
        if (v > out.angle) {
            out.angle = v;
            out.point = y;
        }
        const double g = star_margin(m, star, a, b, y);
        if (g > depth) {
            depth = g;
            deepest = y;
        }
    }
    if (out.angle > -HUGE_VAL) return true;
    const auto margin = [&](const std::array<double, 3>& x) { return star_margin(m, star, a, b, x); };
    if (!(simplex_search(deepest, out.reach, kEdgeStarSearchSteps, margin) > 0)) return false;
    out.point = deepest;
    out.angle = star_angle(m, star, a, b, deepest, faces);
    return out.angle > -HUGE_VAL;
}

// The best edge star of sliver s: of its free edges, the one whose start
// has the largest smallest angle, searched for a larger one; kept when it
// beats the star's old worst angle by the least gain.
bool plan_edge_star(const CoarseCDT& m, const std::vector<double>& q,
                    const std::vector<uint8_t>& used, int32_t s, EdgeStar& plan) {
    StarStart best, trial;
    std::vector<int32_t> star;
    const int32_t* v = &m.tets[4 * size_t(s)];
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) {
            if (!edge_star(m, used, s, v[i], v[j], star)) continue;
            if (!star_start(m, star, v[i], v[j], trial)) continue;
            if (trial.angle > best.angle) std::swap(best, trial);
        }
    if (best.angle == -HUGE_VAL) return false;
    std::vector<std::array<int32_t, 3>> faces;
    const auto angle = [&](const std::array<double, 3>& x) {
        return star_angle(m, best.star, best.a, best.b, x, faces);
    };
    plan.new_min = simplex_search(best.point, best.reach, kEdgeStarSearchSteps, angle);
    double old_min = 180;
    for (const int32_t t : best.star) old_min = std::min(old_min, q[size_t(t)]);
    if (!(plan.new_min > old_min + kEdgeStarLeastGain)) return false;
    double check;
    if (!star_faces(m, best.star, best.a, best.b, best.point.data(), plan.faces, check)) return false;
    plan.point = best.point;
    plan.tets = std::move(best.star);
    return true;
}

}  // namespace

int32_t insert_steiner_slivers(CoarseCDT& mesh, bool verbose) {
    const size_t nt = mesh.num_tets();
    if (nt == 0) return 0;
    std::vector<double> q;
    tet_quality_current(mesh, q);
    std::vector<uint8_t> used(nt, 0), removed(nt, 0);
    std::vector<SteinerInsertion> planned;
    for (size_t s = 0; s < nt; ++s) {
        if (used[s] || !(q[s] < kSteinerSliverAngle)) continue;
        SteinerInsertion ins;
        if (!plan(mesh, q, used, int32_t(s), ins)) continue;
        used[s] = removed[s] = 1;
        used[size_t(ins.partner)] = removed[size_t(ins.partner)] = 1;
        planned.push_back(ins);
    }
    if (planned.empty()) return 0;

    for (const SteinerInsertion& ins : planned) {
        const int32_t x = int32_t(mesh.num_points());
        append_point(mesh, ins.point);
        const int32_t label = mesh.labels[size_t(ins.sliver)];
        for (int32_t i = 0; i < ins.count; ++i) append_tet(mesh, ins.faces[size_t(i)], x, label);
    }
    removed.resize(mesh.num_tets(), 0);
    compact_dead_patched(mesh, removed, nt);
    recompute_face_markers(mesh);
    if (verbose)
        log_fprintf(stderr, "[steiner] %zu sliver insertions -> %lld tets\n", planned.size(),
                  (long long)mesh.num_tets());
    return int32_t(planned.size());
}

int32_t insert_edge_star_points(CoarseCDT& mesh, bool verbose) {
    const size_t nt = mesh.num_tets();
    if (nt == 0) return 0;
    std::vector<double> q;
    tet_quality_current(mesh, q);
    std::vector<int32_t> slivers;
    for (size_t s = 0; s < nt; ++s)
        if (q[s] < kSteinerSliverAngle) slivers.push_back(int32_t(s));
    std::stable_sort(slivers.begin(), slivers.end(),
                     [&](int32_t x, int32_t y) { return q[size_t(x)] < q[size_t(y)]; });
    std::vector<uint8_t> used(nt, 0);
    std::vector<EdgeStar> planned;
    for (const int32_t s : slivers) {
        if (used[size_t(s)]) continue;
        EdgeStar plan;
        if (!plan_edge_star(mesh, q, used, s, plan)) continue;
        for (const int32_t t : plan.tets) used[size_t(t)] = 1;
        planned.push_back(std::move(plan));
    }
    if (planned.empty()) return 0;

    for (const EdgeStar& plan : planned) {
        const int32_t x = int32_t(mesh.num_points());
        append_point(mesh, plan.point);
        const int32_t label = mesh.labels[size_t(plan.tets[0])];
        for (const auto& face : plan.faces) append_tet(mesh, face, x, label);
    }
    used.resize(mesh.num_tets(), 0);
    compact_dead_patched(mesh, used, nt);
    recompute_face_markers(mesh);
    if (verbose)
        log_fprintf(stderr, "[steiner] %zu edge stars -> %lld tets\n", planned.size(),
                    (long long)mesh.num_tets());
    return int32_t(planned.size());
}

}  // namespace tn
