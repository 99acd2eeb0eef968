// Kite flattening. A kite (smallest dihedral angle below the kite angle)
// takes the label that holds most of its faces, or is deleted when that
// label is the exterior, but only when all four of its points may carry the
// label, so every interface stays made of faces between nodes of both its
// labels. A tie with the kite's own label needs more evidence: an edge whose
// shell is three tets of the new label, or, for a deletion, a flat kite.
// Kites are taken worst first, each seeing the changes made before it.
#include <algorithm>
#include <cmath>
#include <utility>

#include "kit/tet_layout.h"
#include "opt/detail/flip_passes.h"
#include "opt/detail/tet_quality.h"
#include "pool/log.h"

namespace tn {
namespace {

constexpr int kMostCrossings = 8;  // a walk around an edge gives up after this many

struct Entry {
    int32_t label;
    int faces;
};

double length(const double* d) { return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]); }

// Height over the largest face at most 1e-10 of the longest edge; a kite
// with four faces of zero area is not flat.
bool is_flat(const CoarseCDT& m, size_t t) {
    const double* p[4];
    for (int k = 0; k < 4; ++k) p[k] = m.point(m.tets[4 * t + size_t(k)]);
    double largest_area2 = 0;  // twice the area
    for (const auto& f : kOtherCorners) {
        const double *a = p[f[0]], *b = p[f[1]], *c = p[f[2]];
        const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const double v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                             u[0] * v[1] - u[1] * v[0]};
        largest_area2 = std::max(largest_area2, length(n));
    }
    if (largest_area2 == 0) return false;
    double longest = 0;
    for (const auto& e : kEdgeCorners) {
        const double d[3] = {p[e[0]][0] - p[e[1]][0], p[e[0]][1] - p[e[1]][1], p[e[0]][2] - p[e[1]][2]};
        longest = std::max(longest, length(d));
    }
    const double det = std::fabs(orientation_det(p[0], p[1], p[2], p[3]));
    return det / largest_area2 <= 1e-10 * longest;
}

bool carries(const NodeLabels& set, int32_t label) {
    return std::find(set.begin(), set.end(), label) != set.end();
}

// Walks around edge (i, j) of kite k; true when the walk closes after
// exactly three crossings through tets that are all live and labelled L.
bool shell_of_three(const CoarseCDT& m, int32_t k, const uint32_t (&edge)[4], int32_t label,
                    const std::vector<uint8_t>& removed) {
    const int32_t a = m.tets[4 * size_t(k) + edge[0]], b = m.tets[4 * size_t(k) + edge[1]];
    int32_t cur = k;
    int face = int(edge[2]);
    int32_t visited[kMostCrossings];
    for (int crossings = 1; crossings <= kMostCrossings; ++crossings) {
        const int32_t next = m.adj[4 * size_t(cur) + size_t(face)];
        if (next < 0) return false;
        if (next == k) {
            if (crossings != 3) return false;
            for (int i = 0; i < 2; ++i)
                if (removed[size_t(visited[i])] || m.labels[size_t(visited[i])] != label) return false;
            return m.labels[size_t(k)] == label;
        }
        visited[crossings - 1] = next;
        int f[2];
        if (!faces_on_edge(m, next, a, b, f)) return false;
        const int32_t back = cur;
        cur = next;
        if (m.adj[4 * size_t(cur) + size_t(f[0])] != back)
            face = f[0];
        else if (m.adj[4 * size_t(cur) + size_t(f[1])] != back)
            face = f[1];
        else
            return false;
    }
    return false;
}

// The label the kite should take: > 0 relabel, 0 delete, -1 none.
int32_t decide(CoarseCDT& m, int32_t k, const PointLabelSet& sets, bool flat_only,
               const std::vector<uint8_t>& removed) {
    const int32_t own = m.labels[size_t(k)];
    Entry hist[4];
    int entries = 0, count = 0, open = 0;
    for (int f = 0; f < 4; ++f) {
        const int32_t n = m.adj[4 * size_t(k) + size_t(f)];
        const bool gone = n < 0 || removed[size_t(n)];
        open += gone;
        const int32_t other = gone ? 0 : m.labels[size_t(n)];
        if (other == own) continue;
        ++count;
        int e = 0;
        while (e < entries && hist[e].label != other) ++e;
        if (e == entries) hist[entries++] = {other, 0};
        ++hist[e].faces;
    }
    if (count == 0) return -1;
    const int s = 4 - count;
    // Most faces first, then the smaller label (at most four entries).
    for (int i = 1; i < entries; ++i)
        for (int e = i; e > 0; --e) {
            const Entry &x = hist[e], &y = hist[e - 1];
            if (x.faces > y.faces || (x.faces == y.faces && x.label < y.label))
                std::swap(hist[e], hist[e - 1]);
        }
    const bool flat = is_flat(m, size_t(k));
    if (flat_only && !flat) return -1;
    for (int e = 0; e < entries; ++e) {
        const auto [label, c] = hist[e];
        if (c < s) continue;
        if (label == 0 && (open < 2 || (c == s && !flat))) continue;
        bool everyone = true;
        for (int i = 0; i < 4 && everyone; ++i) everyone = carries(sets(m.tets[4 * size_t(k) + size_t(i)]), label);
        if (!everyone) continue;
        if (c > s || label == 0) return label;
        // A tie: an edge of the kite must have a shell of three tets of L.
        m.labels[size_t(k)] = label;
        bool shell = false;
        for (const auto& edge : kEdgeCorners)
            if ((shell = shell_of_three(m, k, edge, label, removed))) break;
        m.labels[size_t(k)] = own;
        if (shell) return label;
    }
    return -1;
}

}  // namespace

int32_t flatten_kites(CoarseCDT& mesh, double angle, const PointLabelSet& point_label_set,
                      bool flat_only, bool verbose) {
    std::vector<double> q;
    tet_quality_current(mesh, q);
    const size_t nt = mesh.num_tets();
    std::vector<int32_t> kites;
    for (size_t t = 0; t < nt; ++t)
        if (q[t] < angle) kites.push_back(int32_t(t));
    std::sort(kites.begin(), kites.end(), [&](int32_t x, int32_t y) {
        return q[size_t(x)] != q[size_t(y)] ? q[size_t(x)] < q[size_t(y)] : x < y;
    });
    std::vector<uint8_t> removed(nt, 0);
    int32_t relabelled = 0, deleted = 0;
    for (int32_t k : kites) {
        const int32_t label = decide(mesh, k, point_label_set, flat_only, removed);
        if (label > 0) {
            mesh.labels[size_t(k)] = label;
            ++relabelled;
        } else if (label == 0) {
            removed[size_t(k)] = 1;
            ++deleted;
        }
    }
    if (deleted > 0) compact_dead_patched(mesh, removed, nt);
    if (deleted > 0 || relabelled > 0) recompute_face_markers(mesh);
    if (verbose)
        log_fprintf(stderr, "[opt] kites: %d relabelled, %d exterior ones deleted (of %zu below %.0f deg)\n",
                  relabelled, deleted, kites.size(), angle);
    return relabelled + deleted;
}

}  // namespace tn
