// Interior edge collapses. Every poor tet proposes its best collapse of one
// interior end point onto another corner; the proposals are sorted by gain
// and applied greedily. A collapse is not re-tested when applied: the used,
// removed and changed flags and the moved-onto table make sure it meets the
// very star it was evaluated on. Each collapse patches the adjacency around
// its vanishing tets (P and Q, the neighbours of a vanishing tet across its
// faces opposite the kept and the removed point, are linked); one tet
// compaction and one point compaction end the call.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

#include "opt/detail/interior_passes.h"
#include "opt/detail/opt_parallel.h"
#include "opt/detail/opt_passes.h"
#include "opt/detail/tet_quality.h"
#include "pool/log.h"
#include "pool/stopwatch.h"

namespace tn {
namespace {

using timing::Clock;
using timing::ms_since;

constexpr double kCollapsePoorAngle = 18;   // degrees: tets below propose collapses
constexpr double kCollapseLeastGain = 1;    // degrees: a collapse must gain more
constexpr double kCollapseLeastDet = 1e-12; // a stretched tet's determinant must exceed it

// One proposed collapse: `from` goes onto `to`.
struct Prop {
    double gain;
    int32_t tet;
    int32_t from;
    int32_t to;
};

bool prop_before(const Prop& a, const Prop& b) {
    if (a.gain != b.gain) return a.gain > b.gain;
    if (a.tet != b.tet) return a.tet < b.tet;
    if (a.from != b.from) return a.from < b.from;
    return a.to < b.to;
}

struct Setup {
    std::vector<uint8_t> boundary;   // per point
    std::vector<int32_t> offsets;    // star of point v: list[offsets[v] .. offsets[v + 1])
    std::vector<int32_t> list;
    std::vector<double> q;           // per tet, degrees
};

int corner_of(const int32_t* v, int32_t p) {
    for (int c = 0; c < 4; ++c)
        if (v[c] == p) return c;
    return -1;
}

double shortest_edge2(const double* const (&p)[4]) {
    double best = HUGE_VAL;
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) {
            const double dx = p[i][0] - p[j][0], dy = p[i][1] - p[j][1], dz = p[i][2] - p[j][2];
            best = std::min(best, dx * dx + dy * dy + dz * dz);
        }
    return best;
}

// A stretched tet's tests; its smallest angle lowers `new_min`.
bool stretched_ok(const double* const (&p)[4], double& new_min) {
    const double d = orientation_det(p[0], p[1], p[2], p[3]);
    if (!(d > kCollapseLeastDet)) return false;
    if (g_opt_guard && g_opt_q > 0) {
        double centre[3], r2;
        if (!tet_circum(p[0], p[1], p[2], p[3], centre, r2)) return false;
        if (!(r2 <= shortest_edge2(p) * g_opt_q * g_opt_q)) return false;
    }
    if (g_opt_vmax > 0 && d / 6 > g_opt_vmax) return false;
    new_min = std::min(new_min, qav_tet_min_dihedral(p[0], p[1], p[2], p[3]));
    return true;
}

// Gain of collapsing `from` onto `to`, or a negative value when refused.
double evaluate(const CoarseCDT& m, const Setup& s, int32_t from, int32_t to) {
    double old_min = 180, new_min = 180;
    for (int32_t i = s.offsets[size_t(from)]; i < s.offsets[size_t(from) + 1]; ++i) {
        const int32_t u = s.list[size_t(i)];
        const int32_t* v = &m.tets[4 * size_t(u)];
        old_min = std::min(old_min, s.q[size_t(u)]);
        const int cf = corner_of(v, from);
        if (corner_of(v, to) >= 0) {
            if (m.face_mark[4 * size_t(u) + size_t(cf)]) return -1;  // would glue a kept face
            continue;
        }
        const double* p[4];
        for (int c = 0; c < 4; ++c) p[c] = m.point(c == cf ? to : v[c]);
        if (!stretched_ok(p, new_min)) return -1;
    }
    const double gain = new_min - old_min;
    return gain > kCollapseLeastGain ? gain : -1;
}

bool may_remove(const CoarseCDT& m, const Setup& s, int32_t p) {
    return !s.boundary[size_t(p)] && !(size_t(p) < m.fixed.size() && m.fixed[size_t(p)]);
}

// The best collapse of tet t, if any.
bool propose_collapse(const CoarseCDT& m, const Setup& s, int32_t t, Prop& out) {
    const int32_t* v = &m.tets[4 * size_t(t)];
    bool found = false;
    for (int a = 0; a < 4; ++a) {
        if (!may_remove(m, s, v[a])) continue;
        for (int b = 0; b < 4; ++b) {
            if (b == a) continue;
            const double gain = evaluate(m, s, v[a], v[b]);
            if (gain < 0 || (found && !(gain > out.gain))) continue;
            out = {gain, t, v[a], v[b]};
            found = true;
        }
    }
    return found;
}

std::vector<Prop> collapse_proposals(const CoarseCDT& m, const Setup& s) {
    const size_t nt = m.num_tets();
    std::vector<Prop> best(nt);
    std::vector<uint8_t> has(nt, 0);
    for_chunks(nt, [&](uint64_t begin, uint64_t end) {
        for (uint64_t t = begin; t < end; ++t)
            if (s.q[t] < kCollapsePoorAngle) has[t] = propose_collapse(m, s, int32_t(t), best[t]);
    });
    std::vector<Prop> props;
    for (size_t t = 0; t < nt; ++t)
        if (has[t]) props.push_back(best[t]);
    return props;
}

// Points the entry of tet n that names `old` at `now` instead.
void relink(CoarseCDT& m, int32_t n, int32_t old, int32_t now) {
    if (n < 0) return;
    for (int f = 0; f < 4; ++f)
        if (m.adj[4 * size_t(n) + size_t(f)] == old) {
            m.adj[4 * size_t(n) + size_t(f)] = now;
            return;
        }
}

struct Batch {
    std::vector<uint8_t> removed, changed;  // per tet
    std::vector<uint8_t> used;              // per point
    std::unordered_map<int32_t, std::vector<int32_t>> moved_onto;
};

bool interferes(const Setup& s, const Batch& b, const Prop& p) {
    if (b.used[size_t(p.from)] || b.used[size_t(p.to)] || b.removed[size_t(p.tet)]) return true;
    if (b.moved_onto.count(p.from)) return true;
    for (int32_t i = s.offsets[size_t(p.from)]; i < s.offsets[size_t(p.from) + 1]; ++i) {
        const int32_t u = s.list[size_t(i)];
        if (b.removed[size_t(u)] || b.changed[size_t(u)]) return true;
    }
    return false;
}

void apply_collapse(CoarseCDT& m, const Setup& s, Batch& b, const Prop& p) {
    for (int32_t i = s.offsets[size_t(p.from)]; i < s.offsets[size_t(p.from) + 1]; ++i) {
        const int32_t u = s.list[size_t(i)];
        int32_t* v = &m.tets[4 * size_t(u)];
        const int cf = corner_of(v, p.from), ct = corner_of(v, p.to);
        if (ct >= 0) {
            const int32_t across_p = m.adj[4 * size_t(u) + size_t(ct)];
            const int32_t across_q = m.adj[4 * size_t(u) + size_t(cf)];
            relink(m, across_p, u, across_q);
            relink(m, across_q, u, across_p);
            b.removed[size_t(u)] = 1;
        } else {
            v[cf] = p.to;
            b.changed[size_t(u)] = 1;
            b.moved_onto[p.to].push_back(u);
        }
    }
    b.used[size_t(p.from)] = 1;
}

// Compares the locally patched adjacency with a full rebuild of a copy.
void check_adjacency(const CoarseCDT& m) {
    CoarseCDT copy = m;
    compact_dead_cpu(copy, {});
    size_t differ = 0;
    for (size_t i = 0; i < m.adj.size(); ++i) differ += m.adj[i] != copy.adj[i];
    log_fprintf(stderr, "[collapse] local adjacency vs full rebuild: %zu of %zu entries differ\n", differ,
              m.adj.size());
}

// Drops the removed tets and the merged points; markers afresh.
void rebuild(CoarseCDT& m, const std::vector<uint8_t>& removed, bool profile) {
    auto t0 = Clock::now();
    if (std::getenv("KOR_COLLAPSE_FULL_REBUILD")) {
        compact_dead_cpu(m, removed);
    } else {
        const size_t nt = m.num_tets();
        std::vector<int32_t> new_index(nt, -1);
        int32_t count = 0;
        for (size_t t = 0; t < nt; ++t)
            if (!removed[t]) new_index[t] = count++;
        compact_tets_32(m, new_index, count);
        if (std::getenv("KOR_OPT_CHECK_ADJ")) check_adjacency(m);
    }
    const double ms_tets = ms_since(t0);
    t0 = Clock::now();
    compact_points(m);
    const double ms_points = ms_since(t0);
    t0 = Clock::now();
    recompute_face_markers(m);
    if (profile)
        log_fprintf(stderr, "[collapse] rebuild: tets+adjacency %.0f, points %.0f, markers %.0f ms\n", ms_tets,
                  ms_points, ms_since(t0));
}

}  // namespace

int32_t collapse_interior(CoarseCDT& mesh, bool verbose) {
    const auto start = Clock::now();
    Setup s;
    boundary_vertices(mesh, s.boundary);
    build_v2t(mesh, s.offsets, s.list);
    tet_quality_current(mesh, s.q);
    std::vector<Prop> props = collapse_proposals(mesh, s);
    const double ms_eval = ms_since(start);

    auto t0 = Clock::now();
    std::sort(props.begin(), props.end(), prop_before);
    Batch b;
    b.removed.assign(mesh.num_tets(), 0);
    b.changed.assign(mesh.num_tets(), 0);
    b.used.assign(mesh.num_points(), 0);
    int32_t collapses = 0;
    for (const Prop& p : props) {
        if (interferes(s, b, p)) continue;
        apply_collapse(mesh, s, b, p);
        ++collapses;
    }
    const double ms_commit = ms_since(t0);
    if (collapses == 0) return 0;

    const bool profile = std::getenv("KOR_OPT_PROFILE") != nullptr;
    t0 = Clock::now();
    rebuild(mesh, b.removed, profile);
    if (profile)
        log_fprintf(stderr, "[collapse] setup+eval %.0f ms, commit %.0f ms, rebuild %.0f ms\n", ms_eval,
                  ms_commit, ms_since(t0));
    if (verbose)
        log_fprintf(stderr, "[collapse] %d edge collapses -> %lld tets\n", collapses,
                  (long long)mesh.num_tets());
    return collapses;
}

}  // namespace tn
