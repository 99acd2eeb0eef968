// 2-3 flips. A pair of tets across an unmarked face, one of them poor
// (smallest dihedral angle below 18 degrees), becomes three tets around the
// segment between the two apexes when that segment passes through the
// shared triangle (all three new tets strictly positive in plain double)
// and the worst new angle beats the pair's worst by more than a degree.
// One scan per pass in tet order, each tet in at most one flip; the new
// tets are appended and one compaction rebuilds adjacency and markers.
#include <algorithm>
#include <array>

#include "opt/detail/flip_passes.h"
#include "opt/detail/tet_quality.h"
#include "pool/log.h"

namespace tn {
namespace {

constexpr double kFlip23PoorAngle = 18;  // degrees: pairs need one tet below
constexpr double kFlip23LeastGain = 1;   // degrees
constexpr int kMostPasses = 4;

using Tet = std::array<int32_t, 4>;

double det23_of(const CoarseCDT& m, const Tet& v) {
    return orientation_det(m.point(v[0]), m.point(v[1]), m.point(v[2]), m.point(v[3]));
}

double quality23_of(const CoarseCDT& m, const Tet& v) {
    return qav_tet_min_dihedral(m.point(v[0]), m.point(v[1]), m.point(v[2]), m.point(v[3]));
}

bool has_poor_partner(const CoarseCDT& m, const std::vector<double>& q, size_t j) {
    for (size_t k = 0; k < 4; ++k) {
        const int32_t n = m.adj[4 * j + k];
        if (n > int32_t(j) && q[size_t(n)] < kFlip23PoorAngle) return true;
    }
    return false;
}

// The three tets that replace tet j and its neighbour across face k, when
// that flip passes every test.
bool try_flip(const CoarseCDT& m, const std::vector<double>& q, const std::vector<uint8_t>& used,
              const CrowdedFaces& crowded, size_t j, int k, std::array<Tet, 3>& made) {
    const int32_t n = m.adj[4 * j + size_t(k)];
    if (n <= int32_t(j) || used[size_t(n)]) return false;
    if (m.face_mark[4 * j + size_t(k)]) return false;
    const double worst = std::min(q[j], q[size_t(n)]);
    if (!(worst < kFlip23PoorAngle)) return false;
    const int32_t* v = &m.tets[4 * j];
    int32_t e = v[(k + 1) % 4], f = v[(k + 2) % 4];
    const int32_t g = v[(k + 3) % 4], t = v[k];
    if (crowded.contains(e, f, g)) return false;  // a third tet holds the face
    const int32_t* w = &m.tets[4 * size_t(n)];
    int32_t h = -1;
    for (int c = 0; c < 4 && h < 0; ++c)
        if (w[c] != e && w[c] != f && w[c] != g) h = w[c];
    if (h < 0) return false;
    // Order the face so that t lies on its positive side; then the three
    // tets around t h are positive exactly when t h crosses the triangle.
    if (det23_of(m, {e, f, g, t}) < 0) std::swap(e, f);
    made = {Tet{f, e, t, h}, Tet{e, g, t, h}, Tet{g, f, t, h}};
    double best = 180;
    for (const Tet& x : made) {
        if (!(det23_of(m, x) > 0)) return false;
        best = std::min(best, quality23_of(m, x));
    }
    return best > worst + kFlip23LeastGain;
}

}  // namespace

int32_t flip_23(CoarseCDT& mesh, bool verbose) {
    int32_t total = 0;
    std::vector<double> q;
    for (int pass = 0; pass < kMostPasses; ++pass) {
        const size_t nt = mesh.num_tets();
        if (nt == 0) return total;
        tet_quality_current(mesh, q);
        std::vector<uint8_t> used(nt, 0), removed(nt, 0);
        std::vector<Tet> made;
        std::vector<int32_t> made_labels;
        const CrowdedFaces crowded(mesh);
        int32_t flips = 0;
        for (size_t j = 0; j < nt; ++j) {
            if (used[j]) continue;
            if (!(q[j] < kFlip23PoorAngle) && !has_poor_partner(mesh, q, j)) continue;
            for (int k = 0; k < 4; ++k) {
                std::array<Tet, 3> three;
                if (!try_flip(mesh, q, used, crowded, j, k, three)) continue;
                const size_t n = size_t(mesh.adj[4 * j + size_t(k)]);
                made.insert(made.end(), three.begin(), three.end());
                made_labels.insert(made_labels.end(), 3, mesh.labels[j]);
                used[j] = used[n] = 1;
                removed[j] = removed[n] = 1;
                ++flips;
                break;
            }
        }
        if (flips == 0) break;
        for (size_t i = 0; i < made.size(); ++i) {
            mesh.tets.insert(mesh.tets.end(), made[i].begin(), made[i].end());
            mesh.labels.push_back(made_labels[i]);
            mesh.adj.insert(mesh.adj.end(), 4, -1);
            mesh.face_mark.insert(mesh.face_mark.end(), 4, 0);
        }
        removed.resize(mesh.num_tets(), 0);
        compact_dead_patched(mesh, removed, nt);
        recompute_face_markers(mesh);
        total += flips;
        if (verbose)
            log_fprintf(stderr, "[flip23] pass %d: %d flips -> %lld tets\n", pass, flips,
                      (long long)mesh.num_tets());
    }
    return total;
}

}  // namespace tn
