// Longest-edge bisection of the tets above a volume bound.
//
// A round takes the big tets by volume, largest first. For each one the
// longest edge (a, b) and its whole shell (every tet holding both points,
// from the point-to-tet incidence) are claimed; a tet whose shell meets a
// claimed tet waits for the next round. The midpoint then splits every
// shell tet s into s with a replaced and s with b replaced, which keeps the
// orientation of s and keeps every face around the edge conforming; a
// midpoint on a marked face is fixed, so no later pass moves it off the
// kept surface. All splits of a round are independent and share one
// adjacency rebuild.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "kit/tet_layout.h"
#include "opt/detail/opt_parallel.h"
#include "opt/detail/refine_passes.h"
#include "pool/log.h"

namespace tn {
namespace {

// One edge to split: its points, whether it lies on a marked face, and the
// tets around it (into the round's shell list).
struct Split {
    int32_t a, b;
    uint8_t on_marked;
    size_t first, count;
};

std::vector<double> tet_volumes(const CoarseCDT& m) {
    const size_t nt = m.num_tets();
    std::vector<double> vol(nt);
    for_chunks(nt, [&](uint64_t begin, uint64_t end) {
        for (size_t t = begin; t < end; ++t) {
            const int32_t* v = &m.tets[4 * t];
            vol[t] = std::fabs(orientation_det(m.point(v[0]), m.point(v[1]), m.point(v[2]),
                                               m.point(v[3]))) /
                     6;
        }
    });
    return vol;
}

// Corners of the longest edge of tet t; the first of equal edges wins.
std::array<int32_t, 2> longest_edge(const CoarseCDT& m, size_t t) {
    const int32_t* v = &m.tets[4 * t];
    double best = -1;
    std::array<int32_t, 2> e = {v[0], v[1]};
    for (const auto& row : kEdgeCorners) {
        const double* p = m.point(v[row[0]]);
        const double* q = m.point(v[row[1]]);
        const double dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
        const double l2 = dx * dx + dy * dy + dz * dz;
        if (l2 > best) {
            best = l2;
            e = {v[row[0]], v[row[1]]};
        }
    }
    return e;
}

bool has_point(const CoarseCDT& m, int32_t t, int32_t p) {
    const int32_t* v = &m.tets[4 * size_t(t)];
    return v[0] == p || v[1] == p || v[2] == p || v[3] == p;
}

// Collects the shell of edge (a, b) into `shell`; false when a shell tet is
// already claimed.
bool collect_shell(const CoarseCDT& m, const std::vector<int32_t>& offsets,
                   const std::vector<int32_t>& list, const std::vector<uint8_t>& claimed,
                   int32_t a, int32_t b, std::vector<int32_t>& shell, uint8_t& on_marked) {
    shell.clear();
    on_marked = 0;
    for (int32_t i = offsets[size_t(a)]; i < offsets[size_t(a) + 1]; ++i) {
        const int32_t s = list[size_t(i)];
        if (!has_point(m, s, b)) continue;
        for (size_t f = 0; f < 4; ++f) {
            const int32_t opposite = m.tets[4 * size_t(s) + f];
            if (m.face_mark[4 * size_t(s) + f] && opposite != a && opposite != b) on_marked = 1;
        }
        if (claimed[size_t(s)]) return false;
        shell.push_back(s);
    }
    return true;
}

// Face slot of tet t opposite its one corner outside face (x, y, z).
size_t slot_facing(const CoarseCDT& m, int32_t t, const int32_t* face) {
    const int32_t* v = &m.tets[4 * size_t(t)];
    for (size_t c = 0; c < 4; ++c)
        if (v[c] != face[0] && v[c] != face[1] && v[c] != face[2]) return 4 * size_t(t) + c;
    return 4 * size_t(t);
}

bool holds_face(const CoarseCDT& m, int32_t t, const int32_t* face) {
    return has_point(m, t, face[0]) && has_point(m, t, face[1]) && has_point(m, t, face[2]);
}

void mark(CoarseCDT& m, size_t slot) {
    const int32_t n = m.adj[slot];
    m.face_mark[slot] = n < 0 || m.labels[size_t(n)] != m.labels[slot / 4];
}

// The adjacency and markers of the split tets, from the adjacency before
// the round (`before`) and the half appended for every split tet (`half`,
// -1 for the others): the same result as a full rebuild on a mesh whose
// every face has at most two tets. A face around the split edge links the
// matching halves of the old neighbour; an old face links whichever half of
// the old neighbour holds it now, and that tet is pointed back.
void link_halves(CoarseCDT& m, const std::vector<int32_t>& before,
                 const std::vector<int32_t>& half, const std::vector<int32_t>& shells) {
    for (int32_t t : shells) {
        const int32_t h = half[size_t(t)];
        for (const int32_t x : {t, h}) {
            const int32_t other = x == t ? h : t;
            for (size_t f = 0; f < 4; ++f) {
                const size_t slot = 4 * size_t(x) + f;
                int32_t face[3];
                face_points(m, size_t(x), int(f), face);
                const int32_t old = before[4 * size_t(t) + f];
                int32_t across;
                if (holds_face(m, other, face)) {
                    across = other;
                } else if (old < 0) {
                    across = -1;
                } else {
                    across = old;
                    const int32_t old_half = half[size_t(old)];
                    if (!holds_face(m, old, face)) across = old_half;
                }
                m.adj[slot] = across;
                mark(m, slot);
                if (across >= 0) {
                    const size_t back = slot_facing(m, across, face);
                    m.adj[back] = x;
                    mark(m, back);
                }
            }
        }
    }
}

void apply_splits(CoarseCDT& m, const std::vector<Split>& splits, const std::vector<int32_t>& shells,
           double maxvol, bool rebuild) {
    size_t new_tets = 0;
    for (const Split& s : splits) new_tets += s.count;
    check_index_room(m, m.num_points() + splits.size(), m.num_tets() + new_tets, maxvol);
    std::vector<int32_t> before, half;
    if (!rebuild) {
        before = m.adj;
        half.assign(m.num_tets() + new_tets, -1);
    }
    for (const Split& s : splits) {
        const int32_t p = int32_t(m.num_points());
        const double* pa = m.point(s.a);
        const double* pb = m.point(s.b);
        const double mid[3] = {(pa[0] + pb[0]) * 0.5, (pa[1] + pb[1]) * 0.5,
                               (pa[2] + pb[2]) * 0.5};
        append_point(m, mid, s.on_marked);
        for (size_t i = s.first; i < s.first + s.count; ++i) {
            const size_t t = size_t(shells[i]);
            std::array<int32_t, 4> other_half;
            for (size_t c = 0; c < 4; ++c) {
                const int32_t v = m.tets[4 * t + c];
                other_half[c] = v == s.b ? p : v;
                if (v == s.a) m.tets[4 * t + c] = p;
            }
            if (!rebuild) half[t] = int32_t(m.num_tets());
            append_tet(m, other_half, m.labels[t]);
        }
    }
    if (rebuild) {
        compact_dead_cpu(m, {});
        recompute_face_markers(m);
    } else {
        link_halves(m, before, half, shells);
    }
}

}  // namespace

int32_t split_big_tets(CoarseCDT& mesh, double maxvol, int32_t max_rounds, bool verbose) {
    int32_t total = 0;
    std::vector<int32_t> offsets, list, shell, shells;
    std::vector<Split> splits;
    const bool crowded = has_crowded_faces(mesh);
    for (int32_t round = 0; round < max_rounds; ++round) {
        const size_t nt = mesh.num_tets();
        if (nt == 0) break;
        const std::vector<double> vol = tet_volumes(mesh);
        std::vector<int32_t> cand;
        for (size_t t = 0; t < nt; ++t)
            if (vol[t] > maxvol) cand.push_back(int32_t(t));
        if (cand.empty()) break;
        std::stable_sort(cand.begin(), cand.end(),
                         [&](int32_t x, int32_t y) { return vol[size_t(x)] > vol[size_t(y)]; });

        build_v2t(mesh, offsets, list);
        std::vector<uint8_t> claimed(nt, 0);
        splits.clear();
        shells.clear();
        for (int32_t t : cand) {
            if (claimed[size_t(t)]) continue;
            const auto e = longest_edge(mesh, size_t(t));
            uint8_t on_marked = 0;
            if (!collect_shell(mesh, offsets, list, claimed, e[0], e[1], shell, on_marked))
                continue;
            for (int32_t s : shell) claimed[size_t(s)] = 1;
            splits.push_back(Split{e[0], e[1], on_marked, shells.size(), shell.size()});
            shells.insert(shells.end(), shell.begin(), shell.end());
        }
        if (splits.empty()) break;

        apply_splits(mesh, splits, shells, maxvol, crowded);
        if (verbose)
            log_fprintf(stderr, "[refine] bisection round %d: %zu tets above volume %.3g -> %zu edges split\n",
                      round, cand.size(), maxvol, splits.size());
        total += int32_t(splits.size());
    }
    return total;
}

}  // namespace tn
