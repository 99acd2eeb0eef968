// Interior smoothing of the tessellation: every interior node weighs a step
// towards its optimal-Delaunay target (the volume-weighted mean of its tets'
// circumcentres) and short pushes away from the far faces of its slivers,
// and takes the candidate that raises the worst dihedral angle of its tets
// the most. The candidates of one pass are all computed from the positions
// at its start (on every core, each node writing only its own target); the
// moves are committed for flagged nodes without a flagged lower-numbered
// tet neighbour, so no two moving nodes share a tet. A pass after the first
// looks again only at the nodes that waited and those whose tets changed:
// every other node would find what it found before, nothing.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "kernels/tetra_host.h"
#include "tetra/detail/field_args.h"
#include "tetra/detail/mesh_topology.h"
#include "tetra/detail/node_pass.h"
#include "tetra/detail/parallel.h"
#include "tetra/detail/tess_stages.h"
#include "tetra/kor_finishing.h"
#include "tetra/kor_quality.h"

namespace tn {

namespace {

namespace th = tetra_host;

using sliver::min_dihedral;
using sliver::signed_volume;

constexpr size_t kMaxSmoothCandidates = 16;  // at most 15 sliver pushes and one ODT step
constexpr size_t kSliverCap = 13;      // no more sliver pushes once this many candidates exist

class InteriorSmoother {
public:
    InteriorSmoother(const Grid& grid, Nodes& nodes, const TetOut& mesh, const std::vector<uint8_t>* only,
                     bool only_throughout)
        : grid_(grid), nodes_(nodes), mesh_(mesh), n_(nodes.lab.size()), tets_(n_, mesh),
          moves_(n_, only != nullptr && only->size() == n_ ? *only : std::vector<uint8_t>(n_, 1)),
          keep_to_(only_throughout && only != nullptr && only->size() == n_ ? only : nullptr) {}

    // One pass; returns the number of nodes moved.
    int64_t pass() {
        return int64_t(moves_.pass(tets_, mesh_, nodes_.P, [&](size_t i) { choose(i); }).size());
    }

private:
    Vec3 pos(uint32_t v) const { return sliver::node_at(nodes_.P, v); }

    // The corners of tet t with node i's corner at `at`.
    void corners(uint32_t t, size_t i, const Vec3& at, Vec3 c[4]) const { sliver::star_corners(mesh_, nodes_.P, t, i, at, c); }

    // Candidates of node i from the positions at the start of the pass;
    // returns their number and the node's present worst angle.
    size_t candidates(size_t i, Vec3* cand, double& worst) const {
        const Vec3 P = pos(uint32_t(i));
        const float pf[3] = {nodes_.P[3 * i], nodes_.P[3 * i + 1], nodes_.P[3 * i + 2]};
        const double h = double(grid_size_at(grid_, pf[0], pf[1], pf[2]));
        size_t n = 0;
        worst = 180;
        double S = 0;
        Vec3 A{0, 0, 0};
        for (uint32_t s = tets_.start[i]; s < tets_.start[i + 1]; ++s) {
            Vec3 c[4];
            corners(tets_.items[s], i, P, c);
            const double* p[4] = {c[0].data(), c[1].data(), c[2].data(), c[3].data()};
            const double q = tet_min_dihedral(p), V = tet_unsigned_volume(p);
            worst = std::min(worst, q);
            if (q < 15 && n < kSliverCap) add_pushes(i, tets_.items[s], c, P, h, cand, n);
            double cc[3];
            if (!tess::circumcentre(p[0], p[1], p[2], p[3], cc)) continue;
            Vec3 d{cc[0] - P[0], cc[1] - P[1], cc[2] - P[2]};
            const double len = norm(d);
            if (len > 2 * h)
                for (double& x : d) x *= 2 * h / len;
            S += V;
            for (int a = 0; a < 3; ++a) A[size_t(a)] += V * (P[size_t(a)] + d[size_t(a)]);
        }
        if (S > 0) {
            Vec3 d;
            for (int a = 0; a < 3; ++a) d[size_t(a)] = 0.5 * (A[size_t(a)] / S - P[size_t(a)]);
            const double len = norm(d);
            if (len > 1e-4 * h) {
                if (len > 0.2 * h)
                    for (double& x : d) x *= 0.2 * h / len;
                cand[n++] = {P[0] + d[0], P[1] + d[1], P[2] + d[2]};
            }
        }
        return n;
    }

    // Pushes of node i away from the plane of the face of tet t opposite it.
    void add_pushes(size_t i, uint32_t t, const Vec3 c[4], const Vec3& P, double h, Vec3* cand, size_t& n) const {
        Vec3 o[3];
        int m = 0;
        for (int k = 0; k < 4; ++k)
            if (uint32_t(mesh_.tets[4 * size_t(t) + size_t(k)]) != i) o[m++] = c[k];
        if (m != 3) return;
        const Vec3 nrm = cross(sub(o[1], o[0]), sub(o[2], o[0]));
        const double len = norm(nrm);
        if (!(len > 0)) return;
        const double side = dot(sub(P, o[0]), nrm);
        const double s = side < 0 ? -1.0 : 1.0;
        for (double f : {0.1, 0.2, 0.35})
            cand[n++] = {P[0] + s * f * h * nrm[0] / len, P[1] + s * f * h * nrm[1] / len,
                         P[2] + s * f * h * nrm[2] / len};
    }

    // The worst angle of node i's tets with i at C, or a value at most
    // `threshold` when C cannot beat it (label, orientation or angle).
    bool beats(size_t i, const Vec3& C, double& threshold) const {
        const float cf[3] = {float(C[0]), float(C[1]), float(C[2])};
        int second;
        float margin;
        if (field_owner(grid_, cf, second, margin) != nodes_.lab[i])
            return false;
        const Vec3 P = pos(uint32_t(i));
        double w = 180;
        for (uint32_t s = tets_.start[i]; s < tets_.start[i + 1]; ++s) {
            if (w <= threshold) return false;
            Vec3 now[4], moved[4];
            corners(tets_.items[s], i, P, now);
            corners(tets_.items[s], i, C, moved);
            if ((signed_volume(now) > 0) != (signed_volume(moved) > 0)) return false;
            w = std::min(w, min_dihedral(moved));
        }
        if (!(w > threshold)) return false;
        threshold = w;
        return true;
    }

    void choose(size_t i) {
        if (nodes_.typ[i] != KOR_INTERIOR || tets_.start[i] == tets_.start[i + 1]) return;
        if (keep_to_ != nullptr && !(*keep_to_)[i]) return;
        Vec3 cand[kMaxSmoothCandidates];
        double worst;
        const size_t n = candidates(i, cand, worst);
        moves_.propose_best(i, n, worst + 0.1, [&](size_t c, double threshold, Vec3& at, double& w) {
            at = cand[c];
            w = threshold;
            return beats(i, at, w);
        });
    }

    const Grid& grid_;
    Nodes& nodes_;
    const TetOut& mesh_;
    size_t n_;
    tess::NodeTets tets_;
    tess::NodeMoves moves_;
    const std::vector<uint8_t>* keep_to_;  // with it, only these nodes move in any pass
};

}  // namespace

int64_t smooth_interior(const Grid& grid, Nodes& nodes, TetOut& mesh, int passes, const std::vector<uint8_t>* only,
                        bool only_throughout) {
    int64_t total = 0;
    if (passes > 0) {
        InteriorSmoother smoother(grid, nodes, mesh, only, only_throughout);
        for (int p = 0; p < passes; ++p) {
            const int64_t moved = smoother.pass();
            total += moved;
            if (moved == 0) break;
        }
    }
    mesh.P = nodes.P;
    return total;
}

}  // namespace tn
