// Circumcentre refinement of the working mesh by radius-edge ratio and
// volume: Bowyer-Watson insertion restricted to the region of one label.
//
// One round measures every tet once (circumsphere, ratio, volume, priority),
// then tries the candidates in priority order on the unchanged mesh. For a
// candidate the point is its circumcentre C, else G + 0.5 (C - G), else
// G + 0.25 (C - G) (G the centroid): a walk locates the point, a cavity of
// tets whose circumsphere holds it grows without crossing a marked face, and
// the cavity's boundary faces joined with the point must all be positive
// (star-shaped cavity) and better than the cavity's worst tet. An accepted
// insertion claims its cavity and every tet across its faces, so the
// accepted insertions of a round are independent and go in as one batch with
// one adjacency rebuild.
//
// A radius-edge candidate never goes inside the diametral ball of a marked
// face of its cavity (it would make a sliver against the kept surface); a
// tet that is only too big may.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>
#include <vector>

#include "opt/detail/opt_parallel.h"
#include "opt/detail/refine_passes.h"
#include "opt/detail/tet_quality.h"
#include "pool/log.h"
#include "pool/vec3.h"

namespace tn {
namespace {

constexpr int kWalkSteps = 256;       // the walk fails at its 256th step
constexpr size_t kCavityTets = 128;   // largest cavity
constexpr double kInSphere = 0.9999999999;
constexpr double kFlatNewTet = 1e-12;  // |W| below this share of |U| is flat

// What one round knows of every tet; the mesh does not change until the
// round's insertions are applied.
struct TetMeasures {
    std::vector<double> ratio;           // radius-edge ratio, 1e30 when degenerate
    std::vector<double> volume;          // |D| / 6
    std::vector<double> priority;        // > 1 for a candidate
    std::vector<std::array<double, 4>> sphere;  // circumcentre, squared radius
    std::vector<uint8_t> has_sphere;     // tet_circum succeeded
    std::vector<int32_t> tets;           // the tets and points measured
    std::vector<double> xyz;
};

// One accepted insertion: the point, the label of its tets and the cavity's
// boundary faces, each joined with the point as fourth corner.
struct Insertion {
    std::array<double, 3> point;
    int32_t label;
    size_t first_face;  // into Round::faces, three points per face
    size_t face_count;
};

// Scratch of one round.
struct Round {
    std::vector<uint8_t> claimed;    // per tet
    std::vector<uint8_t> in_cavity;  // per tet: 1 building, 2 accepted
    std::vector<int32_t> cavity, stack;
    std::vector<int32_t> faces;      // accepted new tets, three points each
    std::vector<std::array<int32_t, 2>> across;  // per face: its cavity tet, the tet across
    std::vector<int32_t> trial;      // new tets of the attempt in progress
    std::vector<std::array<int32_t, 2>> trial_across;
    std::vector<Insertion> insertions;
};

double det_at(const CoarseCDT& m, int32_t a, int32_t b, int32_t c, const double* k) {
    return orientation_det(m.point(a), m.point(b), m.point(c), k);
}

double det_at(const CoarseCDT& m, size_t t) {
    const int32_t* v = &m.tets[4 * t];
    return orientation_det(m.point(v[0]), m.point(v[1]), m.point(v[2]), m.point(v[3]));
}

double min_edge2(const double* const p[4]) {
    double e2 = 1e300;
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) {
            const double dx = p[i][0] - p[j][0], dy = p[i][1] - p[j][1], dz = p[i][2] - p[j][2];
            e2 = std::min(e2, dx * dx + dy * dy + dz * dz);
        }
    return e2;
}

void measure_tet(const CoarseCDT& m, size_t t, double q, double maxvol, TetMeasures& tm) {
    const int32_t* v = &m.tets[4 * t];
    const double* p[4] = {m.point(v[0]), m.point(v[1]), m.point(v[2]), m.point(v[3])};
    double r2 = 0;
    tm.has_sphere[t] = tet_circum(p[0], p[1], p[2], p[3], tm.sphere[t].data(), r2);
    tm.sphere[t][3] = r2;
    double ratio = 1e30;
    if (tm.has_sphere[t]) {
        const double e2 = min_edge2(p);
        if (e2 > 0) ratio = std::sqrt(r2 / e2);
    }
    tm.ratio[t] = ratio;
    tm.volume[t] = std::fabs(orientation_det(p[0], p[1], p[2], p[3])) / 6;
    const double by_ratio = q > 0 ? ratio / q : 0;
    if (maxvol > 0)
        tm.priority[t] = std::max(tm.volume[t] / maxvol, by_ratio);
    else
        tm.priority[t] = by_ratio >= 0 ? by_ratio : 0;
}

// Copies the measures of old slot j to slot t.
void move_measures(TetMeasures& tm, size_t j, size_t t) {
    tm.ratio[t] = tm.ratio[j];
    tm.volume[t] = tm.volume[j];
    tm.priority[t] = tm.priority[j];
    tm.sphere[t] = tm.sphere[j];
    tm.has_sphere[t] = tm.has_sphere[j];
}

// Measures every tet; one unchanged since the last call on this record (q
// and maxvol the same) keeps its measures. Kept tets only move down in a
// compaction, so their measures move in place, lowest first.
void measure(const CoarseCDT& m, double q, double maxvol, TetMeasures& tm) {
    const size_t nt = m.num_tets();
    std::vector<int64_t> from(nt, -1);
    if (!tm.tets.empty()) from = unchanged_tet_slots(m, tm.tets, tm.xyz);
    tm.ratio.resize(nt);
    tm.volume.resize(nt);
    tm.priority.resize(nt);
    tm.sphere.resize(nt);
    tm.has_sphere.resize(nt);
    for (size_t t = 0; t < nt; ++t) {
        if (from[t] < 0) continue;
        if (size_t(from[t]) < t) from[t] = -1;
        else if (size_t(from[t]) > t) move_measures(tm, size_t(from[t]), t);
    }
    for_chunks(nt, [&](uint64_t begin, uint64_t end) {
        for (size_t t = begin; t < end; ++t)
            if (from[t] < 0) measure_tet(m, t, q, maxvol, tm);
    });
    tm.tets = m.tets;
    tm.xyz = m.xyz;
}

// Candidates by priority, highest first, ties by tet index.
std::vector<int32_t> candidates(const TetMeasures& tm) {
    std::vector<int32_t> c;
    for (size_t t = 0; t < tm.priority.size(); ++t)
        if (tm.priority[t] > 1) c.push_back(int32_t(t));
    std::stable_sort(c.begin(), c.end(), [&](int32_t a, int32_t b) {
        return tm.priority[size_t(a)] > tm.priority[size_t(b)];
    });
    return c;
}

// The tet that holds k, walking from `start`; -1 when the walk meets a
// marked face, the mesh's outside, or its step limit.
int32_t locate(const CoarseCDT& m, int32_t start, const double* k) {
    int32_t cur = start;
    for (int steps = 0;;) {
        const int32_t* v = &m.tets[4 * size_t(cur)];
        const double dt = det_at(m, size_t(cur));
        int leave = -1;
        for (int f = 0; f < 4 && leave < 0; ++f) {
            const double* p[4] = {m.point(v[0]), m.point(v[1]), m.point(v[2]), m.point(v[3])};
            p[f] = k;
            const double dk = orientation_det(p[0], p[1], p[2], p[3]);
            if ((dt > 0 && dk < 0) || (dt < 0 && dk > 0)) leave = f;
        }
        if (leave < 0) return cur;
        const size_t slot = 4 * size_t(cur) + size_t(leave);
        if (m.face_mark[slot] || m.adj[slot] < 0) return -1;
        if (++steps >= kWalkSteps) return -1;
        cur = m.adj[slot];
    }
}

// True when k lies strictly inside the ball through a, b, c centred in
// their plane; a triangle with a zero normal is never encroached.
bool encroaches(const double* a, const double* b, const double* c, const double* k) {
    const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                         u[0] * v[1] - u[1] * v[0]};
    const double nn = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
    if (nn == 0) return false;
    const double uu = u[0] * u[0] + u[1] * u[1] + u[2] * u[2];
    const double vv = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    // cc - a = (|u|^2 (v x n) + |v|^2 (n x u)) / (2 |n|^2)
    const double vn[3] = {v[1] * n[2] - v[2] * n[1], v[2] * n[0] - v[0] * n[2],
                          v[0] * n[1] - v[1] * n[0]};
    const double nu[3] = {n[1] * u[2] - n[2] * u[1], n[2] * u[0] - n[0] * u[2],
                          n[0] * u[1] - n[1] * u[0]};
    double o[3], cc[3];
    for (int i = 0; i < 3; ++i) {
        o[i] = (uu * vn[i] + vv * nu[i]) / (2 * nn);
        cc[i] = a[i] + o[i];
    }
    const double rc2 = o[0] * o[0] + o[1] * o[1] + o[2] * o[2];
    return dist2(k, cc) < rc2;
}

// Grows the cavity of k from the tet `seed` that holds it. False when a
// conflicting tet is claimed or the cavity would pass its size limit.
bool grow_cavity(const CoarseCDT& m, const TetMeasures& tm, const double* k, int32_t seed,
                 Round& r) {
    r.cavity.assign(1, seed);
    r.stack.assign(1, seed);
    r.in_cavity[size_t(seed)] = 1;
    while (!r.stack.empty()) {
        const size_t t = size_t(r.stack.back());
        r.stack.pop_back();
        for (size_t j = 0; j < 4; ++j) {
            const int32_t n = m.adj[4 * t + j];
            if (m.face_mark[4 * t + j] || n < 0 || r.in_cavity[size_t(n)] == 1) continue;
            const auto& s = tm.sphere[size_t(n)];
            if (!tm.has_sphere[size_t(n)] || !(dist2(k, s.data()) < kInSphere * s[3])) continue;
            if (r.claimed[size_t(n)] || r.cavity.size() >= kCavityTets) return false;
            r.in_cavity[size_t(n)] = 1;
            r.cavity.push_back(n);
            r.stack.push_back(n);
        }
    }
    return true;
}

// The new tets of the cavity (into r.trial, three points each, the fourth
// being k): one per boundary face, every one positive. False when a marked
// face is encroached (radius-edge candidates only) or the cavity is not
// star-shaped from k.
bool cavity_faces(const CoarseCDT& m, const double* k, bool volume_only, Round& r) {
    r.trial.clear();
    r.trial_across.clear();
    for (int32_t ct : r.cavity) {
        const int32_t* v = &m.tets[4 * size_t(ct)];
        for (int j = 1; j <= 4; ++j) {
            const size_t slot = 4 * size_t(ct) + size_t(j - 1);
            const int32_t a = v[j % 4], b = v[(j + 1) % 4], c = v[(j + 2) % 4], d = v[j - 1];
            const int32_t n = m.adj[slot];
            if (m.face_mark[slot] || n < 0) {
                if (!volume_only && encroaches(m.point(a), m.point(b), m.point(c), k))
                    return false;
            } else if (r.in_cavity[size_t(n)] == 1) {
                continue;
            }
            const double u = det_at(m, a, b, c, m.point(d));
            const double w = det_at(m, a, b, c, k);
            if (u == 0 || std::fabs(w) < kFlatNewTet * std::fabs(u)) return false;
            if (u > 0 ? !(w > 0) : !(w < 0)) return false;
            const std::array<int32_t, 3> face = u > 0 ? std::array<int32_t, 3>{a, b, c}
                                                      : std::array<int32_t, 3>{b, a, c};
            r.trial.insert(r.trial.end(), face.begin(), face.end());
            r.trial_across.push_back({ct, n});
        }
    }
    return true;
}

// Whether the new tets improve on the cavity's worst tet.
bool improves(const CoarseCDT& m, const TetMeasures& tm, const double* k, double q, double vmax,
              bool volume_only, const Round& r) {
    double l = 0, h = 0, worst_ratio = 0, worst_volume = 0;
    for (int32_t ct : r.cavity) {
        l = std::max(l, tm.ratio[size_t(ct)]);
        h = std::max(h, tm.volume[size_t(ct)]);
    }
    for (size_t i = 0; i < r.trial.size(); i += 3) {
        const double* p[4] = {m.point(r.trial[i]), m.point(r.trial[i + 1]), m.point(r.trial[i + 2]),
                              k};
        worst_ratio = std::max(worst_ratio, radius_edge(p[0], p[1], p[2], p[3]));
        worst_volume =
            std::max(worst_volume, std::fabs(orientation_det(p[0], p[1], p[2], p[3])) / 6);
    }
    bool ok;
    if (volume_only)
        ok = worst_volume < h && (q <= 0 || worst_ratio <= std::max(l, q));
    else
        ok = worst_ratio < l;
    return ok && (vmax <= 0 || worst_volume <= std::max(h, vmax));
}

// One attempt to insert k for candidate t; on success the insertion is
// recorded and its cavity and neighbours claimed.
bool try_point(const CoarseCDT& m, const TetMeasures& tm, double q, double vmax, int32_t t,
               bool volume_only, const std::array<double, 3>& k, Round& r) {
    const int32_t seed = locate(m, t, k.data());
    if (seed < 0 || r.claimed[size_t(seed)]) return false;
    bool ok = grow_cavity(m, tm, k.data(), seed, r) && cavity_faces(m, k.data(), volume_only, r) &&
              improves(m, tm, k.data(), q, vmax, volume_only, r);
    for (int32_t ct : r.cavity) r.in_cavity[size_t(ct)] = 0;
    if (!ok) return false;
    r.insertions.push_back(Insertion{k, m.labels[size_t(seed)], r.faces.size() / 3, r.trial.size() / 3});
    r.faces.insert(r.faces.end(), r.trial.begin(), r.trial.end());
    r.across.insert(r.across.end(), r.trial_across.begin(), r.trial_across.end());
    for (int32_t ct : r.cavity) {
        r.in_cavity[size_t(ct)] = 2;
        r.claimed[size_t(ct)] = 1;
        for (size_t j = 0; j < 4; ++j) {
            const int32_t n = m.adj[4 * size_t(ct) + j];
            if (n >= 0) r.claimed[size_t(n)] = 1;
        }
    }
    return true;
}

void try_candidate(const CoarseCDT& m, const TetMeasures& tm, double q, double maxvol,
                   double vmax, int32_t t, Round& r) {
    const size_t ti = size_t(t);
    if (!tm.has_sphere[ti]) return;
    const double* c = tm.sphere[ti].data();
    const bool volume_only = maxvol > 0 && tm.volume[ti] > maxvol && (q <= 0 || tm.ratio[ti] <= q);
    const int32_t* v = &m.tets[4 * ti];
    double g[3];
    for (int i = 0; i < 3; ++i)
        g[i] = (m.point(v[0])[i] + m.point(v[1])[i] + m.point(v[2])[i] + m.point(v[3])[i]) / 4;
    for (const double share : {1.0, 0.5, 0.25}) {
        std::array<double, 3> k = {c[0], c[1], c[2]};
        if (share != 1.0)
            for (int i = 0; i < 3; ++i) k[size_t(i)] = g[i] + share * (c[i] - g[i]);
        if (try_point(m, tm, q, vmax, t, volume_only, k, r)) return;
    }
}

// The side faces of one insertion's new tets (those through its point),
// paired: slot of each face and of the face it meets, or false when some
// cavity edge does not have exactly two of them.
bool pair_side_faces(const Round& r, const Insertion& ins, int32_t first_tet,
                     std::vector<std::array<int32_t, 3>>& edges,
                     std::vector<std::array<int32_t, 2>>& pairs) {
    edges.clear();
    for (size_t i = 0; i < ins.face_count; ++i) {
        const int32_t* abc = &r.faces[3 * (ins.first_face + i)];
        const int32_t slot = 4 * (first_tet + int32_t(i));
        // face k of (a, b, c, p), k < 3, is the cavity edge without corner k
        for (int k = 0; k < 3; ++k) {
            const int32_t x = abc[(k + 1) % 3], y = abc[(k + 2) % 3];
            edges.push_back({std::min(x, y), std::max(x, y), slot + k});
        }
    }
    std::sort(edges.begin(), edges.end());
    for (size_t i = 0; i < edges.size(); i += 2) {
        const bool pair = i + 1 < edges.size() && edges[i][0] == edges[i + 1][0] &&
                          edges[i][1] == edges[i + 1][1];
        const bool third = i + 2 < edges.size() && edges[i + 2][0] == edges[i][0] &&
                           edges[i + 2][1] == edges[i][1];
        if (!pair || third) return false;
        pairs.push_back({edges[i][2], edges[i + 1][2]});
    }
    return true;
}

// Drops the accepted cavities and appends the new tets, with the adjacency
// and markers patched around each cavity instead of rebuilt: live tets keep
// their order and neighbours (renumbered), each new tet meets the tet
// across its cavity face and its neighbours in the same star. The result is
// the one a full rebuild gives on a mesh whose every face has at most two
// tets; false (mesh untouched) when a star is not closed.
bool apply_in_place(CoarseCDT& m, const Round& r) {
    const size_t nt = m.num_tets();
    std::vector<int32_t> index(nt, -1);
    int32_t live = 0;
    for (size_t t = 0; t < nt; ++t)
        if (r.in_cavity[t] != 2) index[t] = live++;
    std::vector<std::array<int32_t, 3>> edges;
    std::vector<std::array<int32_t, 2>> pairs;
    int32_t next = live;
    for (const Insertion& ins : r.insertions) {
        if (!pair_side_faces(r, ins, next, edges, pairs)) return false;
        next += int32_t(ins.face_count);
    }
    const size_t count = size_t(next);
    std::vector<int32_t> tets(4 * count), labels(count), adj(4 * count, -1);
    std::vector<uint8_t> marks(4 * count, 0);
    for (size_t t = 0; t < nt; ++t) {
        if (index[t] < 0) continue;
        const size_t d = size_t(index[t]);
        std::copy_n(&m.tets[4 * t], 4, &tets[4 * d]);
        labels[d] = m.labels[t];
        std::copy_n(&m.face_mark[4 * t], 4, &marks[4 * d]);
        for (size_t f = 0; f < 4; ++f) {
            const int32_t n = m.adj[4 * t + f];
            adj[4 * d + f] = n < 0 ? -1 : index[size_t(n)];
        }
    }
    size_t tet = size_t(live);
    for (size_t k = 0; k < r.insertions.size(); ++k) {
        const Insertion& ins = r.insertions[k];
        const int32_t p = int32_t(m.num_points());
        append_point(m, ins.point.data(), 0);
        for (size_t i = ins.first_face; i < ins.first_face + ins.face_count; ++i, ++tet) {
            std::copy_n(&r.faces[3 * i], 3, &tets[4 * tet]);
            tets[4 * tet + 3] = p;
            labels[tet] = ins.label;
            const auto [dead, outside] = r.across[i];
            if (outside < 0) continue;
            const size_t o = size_t(index[size_t(outside)]);
            adj[4 * tet + 3] = int32_t(o);
            for (size_t f = 0; f < 4; ++f)
                if (m.adj[4 * size_t(outside) + f] == dead) adj[4 * o + f] = int32_t(tet);
        }
    }
    for (const auto& [x, y] : pairs) {
        adj[size_t(x)] = y / 4;
        adj[size_t(y)] = x / 4;
    }
    auto mark = [&](size_t slot) {
        const int32_t n = adj[slot];
        marks[slot] = n < 0 || labels[size_t(n)] != labels[slot / 4];
    };
    for (size_t slot = 4 * size_t(live); slot < 4 * count; ++slot) {
        mark(slot);
        if (slot % 4 == 3 && adj[slot] >= 0)
            for (size_t f = 0; f < 4; ++f) mark(4 * size_t(adj[slot]) + f);
    }
    m.tets.swap(tets);
    m.labels.swap(labels);
    m.adj.swap(adj);
    m.face_mark.swap(marks);
    return true;
}

void apply_round(CoarseCDT& m, const Round& r, double maxvol, bool rebuild) {
    const size_t nt = m.num_tets();
    size_t dead_count = 0;
    for (uint8_t c : r.in_cavity) dead_count += c == 2;
    check_index_room(m, m.num_points() + r.insertions.size(),
                     nt - dead_count + r.faces.size() / 3, maxvol);
    if (!rebuild && apply_in_place(m, r)) return;
    std::vector<uint8_t> dead(nt);
    for (size_t t = 0; t < nt; ++t) dead[t] = r.in_cavity[t] == 2;
    for (const Insertion& ins : r.insertions) {
        const int32_t p = int32_t(m.num_points());
        append_point(m, ins.point.data(), 0);
        for (size_t f = ins.first_face; f < ins.first_face + ins.face_count; ++f) {
            const int32_t* abc = &r.faces[3 * f];
            append_tet(m, {abc[0], abc[1], abc[2], p}, ins.label);
        }
    }
    dead.resize(m.num_tets(), 0);
    compact_dead_cpu(m, dead);
    recompute_face_markers(m);
}

}  // namespace

void append_point(CoarseCDT& m, const double* p, uint8_t fixed) {
    m.xyz.insert(m.xyz.end(), p, p + 3);
    m.fixed.push_back(fixed);
    m.point_id.push_back(-1);
    if (!m.move_failed.empty() || !m.move_sig.empty()) {
        m.move_failed.push_back(0);
        m.move_sig.push_back(0);
    }
}

void append_tet(CoarseCDT& m, const std::array<int32_t, 4>& v, int32_t label) {
    m.tets.insert(m.tets.end(), v.begin(), v.end());
    m.labels.push_back(label);
    m.adj.insert(m.adj.end(), 4, -1);
    m.face_mark.insert(m.face_mark.end(), 4, 0);
}

bool has_crowded_faces(const CoarseCDT& m) {
    std::vector<std::array<int32_t, 3>> open;
    for (size_t t = 0; t < m.num_tets(); ++t)
        for (int f = 0; f < 4; ++f)
            if (m.adj[4 * t + size_t(f)] < 0) open.push_back(face_key(m, t, f));
    std::sort(open.begin(), open.end());
    return std::adjacent_find(open.begin(), open.end()) != open.end();
}

double mesh_volume(const CoarseCDT& mesh) {
    double sum = 0;
    for (size_t t = 0; t < mesh.num_tets(); ++t) sum += std::fabs(det_at(mesh, t)) / 6;
    return sum;
}

void check_volume_bound(const CoarseCDT& mesh, double maxvol) {
    if (maxvol <= 0) return;
    const double volume = mesh_volume(mesh);
    if (!(volume / maxvol > double(kMaxMeshPoints))) return;
    char text[256];
    std::snprintf(text, sizeof text,
                  "--maxvol %g is too small: the mesh volume %g over it is more than the limit "
                  "of %zu tets",
                  maxvol, volume, kMaxMeshPoints);
    throw std::runtime_error(text);
}

void check_index_room(const CoarseCDT& mesh, size_t points, size_t tets, double maxvol) {
    if (points <= kMaxMeshPoints && tets <= kMaxMeshTets) return;
    char text[256];
    std::snprintf(text, sizeof text,
                  "refinement stopped: %zu points and %zu tets would pass the limit of %zu "
                  "points or %zu tets (mesh volume %g, --maxvol %g)",
                  points, tets, kMaxMeshPoints, kMaxMeshTets, mesh_volume(mesh), maxvol);
    throw std::runtime_error(text);
}

int32_t refine_radius_edge(CoarseCDT& mesh, double q, double maxvol, double vmax, int32_t rounds,
                           int32_t& rounds_done, bool verbose) {
    rounds_done = 0;
    if (rounds < 1) return 0;
    const size_t budget = 4 * mesh.num_points() + 1000;
    int32_t total = 0;
    TetMeasures tm;
    Round r;
    const bool crowded = has_crowded_faces(mesh);
    for (;;) {
        const size_t nt = mesh.num_tets();
        if (nt == 0) return total;
        measure(mesh, q, maxvol, tm);
        const std::vector<int32_t> cand = candidates(tm);
        if (cand.empty()) return total;
        size_t by_volume = 0;
        if (maxvol > 0)
            for (int32_t t : cand) by_volume += tm.volume[size_t(t)] > maxvol;

        r.claimed.assign(nt, 0);
        r.in_cavity.assign(nt, 0);
        r.faces.clear();
        r.across.clear();
        r.insertions.clear();
        for (int32_t t : cand)
            if (!r.claimed[size_t(t)]) try_candidate(mesh, tm, q, maxvol, vmax, t, r);
        if (r.insertions.empty()) return total;

        apply_round(mesh, r, maxvol, crowded);
        if (verbose)
            log_fprintf(stderr, "[refine] round %d: %zu tets above radius-edge %.3g or volume %.3g (%zu by "
                      "volume) -> %zu points\n",
                      rounds_done, cand.size(), q, maxvol, by_volume, r.insertions.size());
        total += int32_t(r.insertions.size());
        ++rounds_done;
        if (maxvol <= 0 && mesh.num_points() > budget) return total;
        if (rounds_done >= rounds) return total;
    }
}

}  // namespace tn
