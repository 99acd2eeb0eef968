// 3-2 flips of slivers. Every sliver (smallest dihedral angle below 15
// degrees) proposes its best edge whose shell is exactly three tets of one
// label with free faces around the edge and a ring that the edge crosses;
// the proposals are sorted by gain and applied greedily as a batch of flips
// that touch disjoint neighbourhoods (claims on the three tets and their
// face neighbours). A flip writes its two new tets into the two lowest old
// slots and patches the adjacency from a table of the shell's outer faces;
// the third slot is only marked empty, and one compaction at the end of the
// call removes all of them, so the passes of one call walk a mesh whose
// slots never move.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "kit/tet_layout.h"
#include "opt/detail/flip_passes.h"
#include "opt/detail/tet_quality.h"
#include "pool/log.h"
#include "pool/stopwatch.h"

namespace tn {
namespace {

using timing::Clock;
using timing::ms_since;

constexpr double kFlipSliverAngle = 15;   // degrees: tets below propose flips
constexpr double kFlipLeastGain = 0.5;    // degrees: smaller gains are no gain
constexpr double kEmptied = 180;      // quality of an emptied slot

struct Flip {
    std::array<int32_t, 3> old;   // the three tets, ascending after sorting
    std::array<int32_t, 3> ring;  // the points around the edge, ascending
    int32_t a, b;                 // the edge, a < b
    std::array<int32_t, 4> ta;    // new tet on the side of a (a last)
    std::array<int32_t, 4> tb;    // new tet on the side of b (b last)
    int32_t label;
    double gain;
};

bool flip_before(const Flip& x, const Flip& y) {
    if (x.gain != y.gain) return x.gain > y.gain;
    if (x.old != y.old) return x.old < y.old;
    if (x.a != y.a) return x.a < y.a;
    return x.b < y.b;
}

double det_of(const CoarseCDT& m, const std::array<int32_t, 4>& v) {
    return orientation_det(m.point(v[0]), m.point(v[1]), m.point(v[2]), m.point(v[3]));
}

double quality_of(const CoarseCDT& m, const std::array<int32_t, 4>& v) {
    return qav_tet_min_dihedral(m.point(v[0]), m.point(v[1]), m.point(v[2]), m.point(v[3]));
}

int32_t across(const CoarseCDT& m, int32_t t, int f) { return m.adj[4 * size_t(t) + size_t(f)]; }

// The flip of edge (i, j) of sliver s, when the edge qualifies.
bool propose(const CoarseCDT& m, const CrowdedFaces& crowded, const std::vector<double>& q,
             int32_t s, const uint32_t (&edge)[4], Flip& out) {
    const int32_t* v = &m.tets[4 * size_t(s)];
    const int32_t a = std::min(v[edge[0]], v[edge[1]]), b = std::max(v[edge[0]], v[edge[1]]);
    // Shell: S -> U across the lower other face, U -> W, W back to S.
    const int32_t u = across(m, s, int(edge[2]));
    if (u < 0 || u == s) return false;
    int fu[2];
    if (!faces_on_edge(m, u, a, b, fu)) return false;
    const int gu = across(m, u, fu[0]) != s ? fu[0] : fu[1];
    const int32_t w = across(m, u, gu);
    if (w < 0 || w == s || w == u) return false;
    int fw[2];
    if (!faces_on_edge(m, w, a, b, fw)) return false;
    const int gw = across(m, w, fw[0]) != u ? fw[0] : fw[1];
    if (across(m, w, gw) != s) return false;

    const int32_t label = m.labels[size_t(s)];
    if (m.labels[size_t(u)] != label || m.labels[size_t(w)] != label) return false;

    // Ring: the points of the shell other than a and b, exactly three.
    int32_t ring[3];
    int rn = 0;
    for (int32_t t : {s, u, w})
        for (int c = 0; c < 4; ++c) {
            const int32_t p = m.tets[4 * size_t(t) + size_t(c)];
            if (p == a || p == b || std::find(ring, ring + rn, p) != ring + rn) continue;
            if (rn == 3) return false;
            ring[rn++] = p;
        }
    if (rn != 3) return false;
    std::sort(ring, ring + 3);

    // Free faces around the edge, none of them shared by a third tet.
    const int fs[2] = {int(edge[2]), int(edge[3])};
    const std::pair<int32_t, const int*> around[3] = {{s, fs}, {u, fu}, {w, fw}};
    for (const auto& [t, f] : around)
        for (int k = 0; k < 2; ++k) {
            if (m.face_mark[4 * size_t(t) + size_t(f[k])]) return false;
            const auto key = face_key(m, size_t(t), f[k]);
            if (crowded.contains(key[0], key[1], key[2])) return false;
        }

    // Convexity: a and b on opposite sides of the ring's plane.
    const double da = det_of(m, {ring[0], ring[1], ring[2], a});
    const double db = det_of(m, {ring[0], ring[1], ring[2], b});
    if (da == 0 || db == 0 || (da > 0) == (db > 0)) return false;
    out.ta = da > 0 ? std::array<int32_t, 4>{ring[0], ring[1], ring[2], a}
                    : std::array<int32_t, 4>{ring[1], ring[0], ring[2], a};
    out.tb = db > 0 ? std::array<int32_t, 4>{ring[0], ring[1], ring[2], b}
                    : std::array<int32_t, 4>{ring[1], ring[0], ring[2], b};
    const double worst_old = std::min({q[size_t(s)], q[size_t(u)], q[size_t(w)]});
    out.gain = std::min(quality_of(m, out.ta), quality_of(m, out.tb)) - worst_old;
    out.old = {s, u, w};
    out.ring = {ring[0], ring[1], ring[2]};
    out.a = a;
    out.b = b;
    out.label = label;
    return true;
}

bool within_volume(const CoarseCDT& m, const Flip& f) {
    if (!(g_opt_vmax > 0)) return true;
    return std::fabs(det_of(m, f.ta)) / 6 <= g_opt_vmax && std::fabs(det_of(m, f.tb)) / 6 <= g_opt_vmax;
}

// Every sliver's best flip.
std::vector<Flip> proposals(const CoarseCDT& m, const CrowdedFaces& crowded,
                            const std::vector<double>& q) {
    std::vector<Flip> flips;
    const size_t nt = m.num_tets();
    for (size_t s = 0; s < nt; ++s) {
        if (!(q[s] < kFlipSliverAngle)) continue;
        Flip best{};
        bool found = false;
        for (const auto& edge : kEdgeCorners) {
            Flip f;
            if (!propose(m, crowded, q, int32_t(s), edge, f)) continue;
            if (!(f.gain > kFlipLeastGain) || (found && !(f.gain > best.gain))) continue;
            if (!within_volume(m, f)) continue;
            best = f;
            found = true;
        }
        if (found) flips.push_back(best);
    }
    return flips;
}

struct OuterFace {
    std::array<int32_t, 3> key;
    int32_t neighbour;
    uint8_t mark;
};

// Applies one flip: new tets in the two lowest slots, the third emptied.
void apply_flip(CoarseCDT& m, const Flip& f, std::vector<double>& q, std::vector<uint8_t>& emptied) {
    OuterFace outer[12];
    int no = 0;
    for (int32_t t : f.old)
        for (int k = 0; k < 4; ++k) {
            const int32_t n = across(m, t, k);
            if (n == f.old[0] || n == f.old[1] || n == f.old[2]) continue;
            outer[no++] = {face_key(m, size_t(t), k), n, m.face_mark[4 * size_t(t) + size_t(k)]};
        }
    const int32_t slot[2] = {f.old[0], f.old[1]};
    const std::array<int32_t, 4>* made[2] = {&f.ta, &f.tb};
    for (int i = 0; i < 2; ++i) {
        std::copy(made[i]->begin(), made[i]->end(), &m.tets[4 * size_t(slot[i])]);
        m.labels[size_t(slot[i])] = f.label;
    }
    for (int i = 0; i < 2; ++i) {
        const int32_t t = slot[i];
        for (int k = 0; k < 4; ++k) {
            const size_t e = 4 * size_t(t) + size_t(k);
            const auto key = face_key(m, size_t(t), k);
            if (key == f.ring) {
                m.adj[e] = slot[1 - i];
                m.face_mark[e] = 0;
                continue;
            }
            const OuterFace* match = nullptr;
            for (int o = 0; o < no && !match; ++o)
                if (outer[o].key == key) match = &outer[o];
            m.adj[e] = match ? match->neighbour : -1;
            m.face_mark[e] = match ? match->mark : 0;
            if (!match || match->neighbour < 0) continue;
            for (int g = 0; g < 4; ++g)
                if (face_key(m, size_t(match->neighbour), g) == key)
                    m.adj[4 * size_t(match->neighbour) + size_t(g)] = t;
        }
        q[size_t(t)] = quality_of(m, *made[i]);
    }
    emptied[size_t(f.old[2])] = 1;
    q[size_t(f.old[2])] = kEmptied;
}

bool is_claimed(const CoarseCDT& m, const Flip& f, const std::vector<uint8_t>& claimed) {
    for (int32_t t : f.old) {
        if (claimed[size_t(t)]) return true;
        for (int k = 0; k < 4; ++k) {
            const int32_t n = across(m, t, k);
            if (n >= 0 && claimed[size_t(n)]) return true;
        }
    }
    return false;
}

void claim(const CoarseCDT& m, const Flip& f, std::vector<uint8_t>& claimed) {
    for (int32_t t : f.old) {
        claimed[size_t(t)] = 1;
        for (int k = 0; k < 4; ++k) {
            const int32_t n = across(m, t, k);
            if (n >= 0) claimed[size_t(n)] = 1;
        }
    }
}

}  // namespace

CrowdedFaces::CrowdedFaces(const CoarseCDT& mesh) {
    const size_t nt = mesh.num_tets();
    for (size_t t = 0; t < nt; ++t)
        for (int f = 0; f < 4; ++f)
            if (mesh.adj[4 * t + size_t(f)] < 0) open_.push_back(face_key(mesh, t, f));
    std::sort(open_.begin(), open_.end());
}

bool CrowdedFaces::contains(int32_t a, int32_t b, int32_t c) const {
    return std::binary_search(open_.begin(), open_.end(), sorted3(a, b, c));
}

int32_t remove_slivers_32(CoarseCDT& mesh, int32_t passes, bool verbose) {
    const bool profile = std::getenv("KOR_OPT_PROFILE") != nullptr;
    const auto start = Clock::now();
    const size_t nt = mesh.num_tets();
    std::vector<uint8_t> emptied(nt, 0), claimed;
    std::vector<double> q;
    tet_quality_current(mesh, q);
    const double ms_quality = ms_since(start);
    double ms_proposals = 0, ms_sort = 0, ms_apply = 0, ms_compact = 0;
    const CrowdedFaces crowded(mesh);

    int32_t total = 0;
    for (int32_t pass = 0; pass < passes; ++pass) {
        auto t0 = Clock::now();
        std::vector<Flip> flips = proposals(mesh, crowded, q);
        ms_proposals += ms_since(t0);
        t0 = Clock::now();
        for (Flip& f : flips) std::sort(f.old.begin(), f.old.end());
        std::sort(flips.begin(), flips.end(), flip_before);
        ms_sort += ms_since(t0);
        t0 = Clock::now();
        claimed.assign(nt, 0);
        int32_t applied = 0;
        for (const Flip& f : flips) {
            if (is_claimed(mesh, f, claimed)) continue;
            claim(mesh, f, claimed);
            apply_flip(mesh, f, q, emptied);
            ++applied;
        }
        ms_apply += ms_since(t0);
        if (applied == 0) break;
        total += applied;
        if (verbose)
            log_fprintf(stderr, "[sliver] pass %d: %d 3-2 flips -> %lld tets\n", pass, applied,
                      (long long)mesh.num_tets());
    }
    if (total > 0) {
        const auto t0 = Clock::now();
        std::vector<int32_t> new_index(nt, -1);
        int32_t count = 0;
        for (size_t t = 0; t < nt; ++t)
            if (!emptied[t]) new_index[t] = count++;
        compact_tets_32(mesh, new_index, count);
        ms_compact = ms_since(t0);
    }
    if (profile)
        log_fprintf(stderr, "[sliver] quality %.0f, proposals %.0f, sort %.0f, claim+apply %.0f, compact %.0f ms\n",
                  ms_quality, ms_proposals, ms_sort, ms_apply, ms_compact);
    return total;
}

}  // namespace tn
