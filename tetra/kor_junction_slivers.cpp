// Junction and corner slivers: moves of the nodes of the tets under 15 degrees.
#include "tetra/kor_junction_slivers.h"

#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <memory>
#include <vector>

#include "kernels/tetra_host.h"
#include "kit/predicates.h"
#include "pool/stopwatch.h"
#include "tetra/detail/field_args.h"
#include "tetra/detail/node_pass.h"
#include "tetra/detail/parallel.h"
#include "tetra/detail/mesh_topology.h"
#include "tetra/detail/pass_guard.h"
#include "tetra/detail/voxel_box.h"
#include "tetra/kor_tess.h"

namespace tn {

namespace {

using namespace tn::sliver;  // NOLINT

Vec3 node_pos(const TetOut& mesh, int32_t v) {
    const size_t i = size_t(v);
    return {double(mesh.P[3 * i]), double(mesh.P[3 * i + 1]), double(mesh.P[3 * i + 2])};
}

double tet_min_angle(const TetOut& mesh, size_t t) {
    Vec3 c[4];
    for (int k = 0; k < 4; ++k) c[k] = node_pos(mesh, mesh.tets[4 * t + size_t(k)]);
    return min_dihedral(c);
}

namespace th = tetra_host;

constexpr double kSliverBelow = 15.0;  // tets under this angle flag their surface nodes
constexpr double kMinRise = 0.1;       // degrees the worst angle of a star must rise
constexpr int kPasses = 6;
constexpr double kCornerStep = 0.15;   // longest corner step (h)
constexpr double kSurfaceStep = 0.35;  // longest interface or junction step (h)
constexpr size_t kMaxSteps = 128;
constexpr double kOffStep = 0.35;      // longest step of a node off its surface (h)
constexpr double kOffReach = 1.0;      // farthest a node goes off its place at entry (voxels)

class JunctionMover {
public:
    // `near`: the corners of the tets under kSliverBelow, for which `nt`
    // holds the face neighbours.
    JunctionMover(const Grid& grid, Nodes& nodes, const TetOut& mesh, const MeshTopology& nt,
                  const std::vector<uint8_t>& near, SliverMoveRule rule, const std::vector<float>& anchor)
        : grid_(grid), nodes_(nodes), mesh_(mesh), nt_(nt), n_(nodes.lab.size()), moves_(n_, {}), rule_(rule),
          anchor_(anchor) {
        const size_t ntet = mesh.labels.size();
        surface_face_.assign(4 * ntet, 0);
        tess::for_ranges(ntet, [&](uint64_t begin, uint64_t end) {
            for (uint64_t t = begin; t < end; ++t)
                if (MeshTopology::has_flagged_corner(mesh, near, t))
                    for (int k = 0; k < 4; ++k)
                        surface_face_[4 * t + uint64_t(k)] = nt.other_label(mesh, size_t(t), k) != mesh.labels[t];
        });
        movable_.assign(n_, 0);
        for (size_t i = 0; i < n_; ++i)
            movable_[i] = uint8_t(near[i] && (off_surface() ? has_tets(i) : junction_side_node(i)));
        moves_.dirty = movable_;
        guard_ = std::make_unique<PassGuard>(grid, nodes.P, mesh, nt, movable_);
    }

    uint64_t pass(JunctionSliverStats& stats) {
        guard_->begin_pass(moves_.dirty);
        const std::vector<uint32_t> moving = moves_.pass(
            nt_, mesh_, nodes_.P, [&](size_t i) { if (movable_[i]) choose(i); },
            [&] { stats.refused += guard_->commit(moves_); });
        for (uint32_t i : moving) {
            const int typ = nodes_.typ[i];
            uint64_t* count[4] = {&stats.interior_moves, &stats.interface_moves, &stats.junction_moves, &stats.corner_moves};
            *count[typ & 3] += 1;
        }
        return moving.size();
    }

private:
    Vec3 pos(size_t v) const { return node_at(nodes_.P, v); }

    // Whether node i on the boundary may go to C without its boundary faces
    // crossing another part of the boundary (true off the boundary).
    bool boundary_free(size_t i, const Vec3& C) const { return guard_->free(i, C); }

    bool has_tets(size_t i) const { return nt_.start[i] != nt_.start[i + 1]; }

    bool off_surface() const {
        return rule_ == SliverMoveRule::off_surface || rule_ == SliverMoveRule::off_surface_wide;
    }

    // A junction or corner node, or an interface node off the exterior
    // boundary, with a full label set and tets.
    bool junction_side_node(size_t i) const {
        const int typ = nodes_.typ[i];
        if (!has_tets(i)) return false;
        if (typ == KOR_INTERIOR) return true;
        const NodeRole r = node_role(nodes_, i);
        return r.size == typ + 1 && (typ != KOR_INTERFACE || !r.outer);
    }

    void corners(uint32_t t, size_t i, const Vec3& at, Vec3 c[4]) const { star_corners(mesh_, nodes_.P, t, i, at, c); }

    // The worst angle of node i's tets with the node at P, and the pushes
    // away from the far faces of those under kSliverBelow + 5 degrees.
    size_t pushes(size_t i, const Vec3& P, Vec3* dirs, double& worst) const {
        size_t n = 0;
        worst = 180;
        for (uint32_t s = nt_.start[i]; s < nt_.start[i + 1]; ++s) {
            const uint32_t t = nt_.items[s];
            Vec3 c[4];
            corners(t, i, P, c);
            const double q = min_dihedral(c);
            worst = std::min(worst, q);
            if (q >= kSliverBelow + 5 || n >= 8) continue;
            Vec3 nrm;
            double len;
            if (!far_face_normal(mesh_, t, i, c, P, nrm, len)) continue;
            dirs[n++] = {nrm[0] / len, nrm[1] / len, nrm[2] / len};
        }
        return n;
    }

    // The unit gradient of psi(a, b) at node i, or false.
    bool psi_dir(size_t i, int32_t a, int32_t b, Vec3& g) const {
        const float* p = &nodes_.P[3 * i];
        float f[3];
        th::kor_psi_grad(KOR_TETRA_FIELD(grid_), a, b, p[0], p[1], p[2], f);
        g = {double(f[0]), double(f[1]), double(f[2])};
        const double len = norm(g);
        if (!(len > 1e-12)) return false;
        for (double& x : g) x /= len;
        return true;
    }

    // The steps node i tries: for an interface node the pushes with their
    // normal part removed, for a junction node their part along the curve and
    // the curve's two directions, for a corner the pushes as they are; each
    // at a few lengths.
    size_t steps(size_t i, const int32_t set[4], double h, Vec3* out, uint8_t* free, double& worst) const {
        Vec3 dirs[10];
        size_t nd = pushes(i, pos(i), dirs, worst);
        if (off_surface()) {
            const size_t n = plain_steps(dirs, nd, kOffStep * h, out, free);
            if (rule_ != SliverMoveRule::off_surface_wide) return n;
            return n + lattice_steps(kOffStep * h, out + n, free + n);
        }
        const int typ = nodes_.typ[i];
        Vec3 axis{};
        if (typ == KOR_INTERFACE && !psi_dir(i, set[0], set[1], axis)) return 0;
        if (typ == KOR_JUNCTION) {
            Vec3 g1, g2;
            if (!psi_dir(i, set[0], set[1], g1) || !psi_dir(i, set[0], set[2], g2)) return 0;
            axis = cross(g1, g2);
            const double len = norm(axis);
            if (!(len > 1e-6)) return 0;
            for (double& x : axis) x /= len;
            dirs[nd++] = axis;
            dirs[nd++] = {-axis[0], -axis[1], -axis[2]};
        }
        const double longest = typ == KOR_CORNER ? kCornerStep : kSurfaceStep;
        size_t n = 0;
        if (typ == KOR_JUNCTION)  // short steps off the curve, as a corner takes
            for (size_t d = 0; d + 2 < nd; ++d)
                for (double share : {0.35, 0.6, 1.0}) {
                    if (n == kMaxSteps) return n;
                    const double l = share * kCornerStep * h;
                    out[n] = {dirs[d][0] * l, dirs[d][1] * l, dirs[d][2] * l};
                    free[n++] = 1;
                }
        for (size_t d = 0; d < nd; ++d) {
            Vec3 dir = dirs[d];
            const double f = dot(dir, axis);
            if (typ == KOR_INTERFACE) dir = {dir[0] - f * axis[0], dir[1] - f * axis[1], dir[2] - f * axis[2]};
            if (typ == KOR_JUNCTION) dir = {f * axis[0], f * axis[1], f * axis[2]};
            const double len = norm(dir);
            if (!(len > 0.05)) continue;
            for (double share : {0.15, 0.35, 0.6, 1.0}) {
                if (n == kMaxSteps) return n;
                const double l = share * longest * h / len;
                out[n] = {dir[0] * l, dir[1] * l, dir[2] * l};
                free[n++] = 0;
            }
        }
        return n;
    }

    // The pushes as they are, each at a few lengths up to `longest` (mm).
    static size_t plain_steps(const Vec3* dirs, size_t nd, double longest, Vec3* out, uint8_t* free) {
        size_t n = 0;
        for (size_t d = 0; d < nd; ++d)
            for (double share : {0.15, 0.35, 0.6, 1.0}) {
                const double l = share * longest;
                out[n] = {dirs[d][0] * l, dirs[d][1] * l, dirs[d][2] * l};
                free[n++] = 1;
            }
        return n;
    }

    // Steps along the 26 directions of a voxel's neighbours, each at a few
    // lengths up to `longest` (mm): where every push of a sliver's node
    // worsens another tet of its star, a step aside may still raise them all.
    static size_t lattice_steps(double longest, Vec3* out, uint8_t* free) {
        size_t n = 0;
        for (int dz = -1; dz <= 1; ++dz)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    if (dx == 0 && dy == 0 && dz == 0) continue;
                    const double len = std::sqrt(double(dx * dx + dy * dy + dz * dz));
                    for (double share : {0.1, 0.3, 0.6}) {
                        const double l = share * longest / len;
                        out[n] = {dx * l, dy * l, dz * l};
                        free[n++] = 1;
                    }
                }
        return n;
    }

    // Whether q lies within kOffReach voxels of node i's anchor (the
    // off-surface rule).
    bool within_reach(size_t i, const float q[3]) const {
        const KorDims& g = grid_.dims;
        const double voxel[3] = {double(g.vx), double(g.vy), double(g.vz)};
        double d2 = 0;
        for (int a = 0; a < 3; ++a) {
            const double d = (double(q[a]) - double(anchor_[3 * i + size_t(a)])) / voxel[a];
            d2 += d * d;
        }
        return d2 <= kOffReach * kOffReach;
    }

    // Node i's position after a step, back on its interface or junction
    // curve; a corner where its labels still lead; off the surface (that
    // rule) anywhere within reach of its anchor.
    bool place(size_t i, const int32_t set[4], const Vec3& step, bool project, double h, Vec3& out) const {
        float q[3];
        for (int a = 0; a < 3; ++a) q[a] = float(double(nodes_.P[3 * i + size_t(a)]) + step[size_t(a)]);
        const int typ = nodes_.typ[i];
        const float rad = float(0.5 * h);
        const bool off = off_surface();
        if (off && !within_reach(i, q)) return false;
        if (!off && typ == KOR_INTERFACE && !th::kor_project1(KOR_TETRA_FIELD(grid_), set[0], set[1], q, rad)) return false;
        if (!off && typ == KOR_JUNCTION && project && !th::kor_project2(KOR_TETRA_FIELD(grid_), set[0], set[1], set[2], q, rad))
            return false;
        if (!std::isfinite(q[0]) || !std::isfinite(q[1]) || !std::isfinite(q[2])) return false;
        const KorDims& g = grid_.dims;
        if (!inside_box(q, off)) return false;
        if (typ == KOR_INTERIOR) {
            const th::KorSite st = th::kor_site_of(g, grid_.bl_cnt.data(), grid_.bl_slot.data(), q[0], q[1], q[2]);
            int second = KOR_NOLAB;
            float margin = 0;
            if (th::kor_site_owner(KOR_TETRA_FIELD(grid_), st, q[0], q[1], q[2], &second, &margin) != set[0]) return false;
        } else if (off) {
            // off its surface: the tests of the move are the whole rule
        } else if (typ == KOR_CORNER) {
            if (rule_ != SliverMoveRule::free_corners && !corner_labels_hold(set, q)) return false;
        } else if (!th::kor_valid_on(KOR_TETRA_FIELD(grid_), set[0], set[1], typ == KOR_JUNCTION ? set[2] : KOR_NOLAB,
                                     q[0], q[1], q[2])) {
            return false;
        }
        out = {double(q[0]), double(q[1]), double(q[2])};
        return true;
    }

    // Whether q lies in the box of the voxel centres, or off the surfaces in
    // the voxel box (the union of the voxel cubes, which no node leaves): a
    // sliver on a face of the image lies between the two, where the field
    // surfaces end and every step inside the centres' box is too long.
    bool inside_box(const float q[3], bool off) const {
        return off ? tess::inside_voxel_box(grid_.dims, q) : tess::inside_centre_box(grid_.dims, q);
    }

    // Whether no label outside a corner's four has a membership above the
    // weakest of the four plus 0.02 at q (the junction nodes' rule).
    bool corner_labels_hold(const int32_t set[4], const float q[3]) const {
        float weakest = 2.0f;
        for (int k = 0; k < 4; ++k) weakest = std::min(weakest, th::kor_phi_f(KOR_TETRA_FIELD(grid_), set[k], q[0], q[1], q[2]));
        const th::KorSite st = th::kor_site_of(grid_.dims, grid_.bl_cnt.data(), grid_.bl_slot.data(), q[0], q[1], q[2]);
        for (int s = 0; s < st.n; ++s) {
            if (in_set(set, 4, th::kor_site_label(grid_.bl_lab.data(), st, s))) continue;
            if (th::kor_site_phi(KOR_TETRA_FIELD(grid_), st, s, q[0], q[1], q[2]) > weakest + 0.02f) return false;
        }
        return true;
    }

    // Whether node i at C keeps every tet's exact orientation and every
    // region-surface face within 60 degrees of its facing, with a worst angle
    // `w` above threshold.
    bool beats(size_t i, const Vec3& C, double threshold, double& w) const {
        const Vec3 P = pos(i);
        w = 180;
        for (uint32_t s = nt_.start[i]; s < nt_.start[i + 1]; ++s) {
            const uint32_t t = nt_.items[s];
            Vec3 now[4], moved[4];
            corners(t, i, P, now);
            corners(t, i, C, moved);
            w = std::min(w, min_dihedral(moved));
            if (!(w > threshold)) return false;
            const int before = orient3d(now[0].data(), now[1].data(), now[2].data(), now[3].data());
            const int after = orient3d(moved[0].data(), moved[1].data(), moved[2].data(), moved[3].data());
            if (before == 0 || after != before) return false;
            if (!surface_faces_keep_facing(t, i, now, moved)) return false;
        }
        return true;
    }

    // The faces of tet t that hold node i and lie between two labels (or on
    // the exterior) turn by less than 60 degrees.
    bool surface_faces_keep_facing(uint32_t t, size_t i, const Vec3 now[4], const Vec3 moved[4]) const {
        for (int k = 0; k < 4; ++k) {
            if (size_t(mesh_.tets[4 * size_t(t) + size_t(k)]) == i) continue;
            if (!surface_face_[4 * size_t(t) + size_t(k)]) continue;
            if (!face_keeps_facing(now, moved, k)) return false;
        }
        return true;
    }

    void choose(size_t i) {
        const float* pf = &nodes_.P[3 * i];
        const double h = double(grid_size_at(grid_, pf[0], pf[1], pf[2]));
        int32_t set[4];
        node_label_set(nodes_, i, set);
        Vec3 cand[kMaxSteps];
        uint8_t free[kMaxSteps];
        double worst;
        const size_t n = steps(i, set, h, cand, free, worst);
        if (worst >= kSliverBelow + 5 || n == 0) return;
        moves_.propose_best(i, n, worst + kMinRise, [&](size_t c, double threshold, Vec3& C, double& w) {
            return place(i, set, cand[c], free[c] == 0, h, C) && beats(i, C, threshold, w) && boundary_free(i, C);
        });
    }

    const Grid& grid_;
    Nodes& nodes_;
    const TetOut& mesh_;
    const MeshTopology& nt_;
    size_t n_;
    std::vector<uint8_t> surface_face_;  // #T x 4: face k lies between two labels or on the exterior
    std::vector<uint8_t> movable_;
    std::unique_ptr<PassGuard> guard_;
    tess::NodeMoves moves_;
    SliverMoveRule rule_;
    const std::vector<float>& anchor_;  // the places the off-surface rule measures its reach from
};

}  // namespace

JunctionSliverStats mend_junction_slivers(const Grid& grid, Nodes& nodes, TetOut& mesh, SliverMoveRule rule,
                                          const std::vector<float>* anchor) {
    JunctionSliverStats stats;
    if (mesh.labels.empty()) return stats;
    const auto t0 = timing::Clock::now();
    const size_t n = nodes.lab.size();
    const size_t ntet = mesh.labels.size();
    std::vector<uint8_t> sliver(ntet, 0);
    tess::for_ranges(ntet, [&](uint64_t begin, uint64_t end) {
        for (uint64_t t = begin; t < end; ++t) sliver[t] = tet_min_angle(mesh, size_t(t)) < kSliverBelow;
    });
    std::vector<uint8_t> near(n, 0);
    bool any = false;
    for (size_t t = 0; t < ntet; ++t)
        if (sliver[t]) {
            any = true;
            for (int k = 0; k < 4; ++k) near[size_t(mesh.tets[4 * t + size_t(k)])] = 1;
        }
    if (!any) return stats;
    const MeshTopology topo(n, mesh, &near);
    const std::vector<float> entry = anchor != nullptr ? std::vector<float>() : nodes.P;
    JunctionMover mover(grid, nodes, mesh, topo, near, rule, anchor != nullptr ? *anchor : entry);
    for (int p = 0; p < kPasses; ++p) {
        stats.passes = p + 1;
        if (mover.pass(stats) == 0) break;
    }
    mesh.P = nodes.P;
    stats.ms = timing::ms_since(t0);
    return stats;
}

}  // namespace tn
