// Sliver removal at the region surfaces. The mesh's own faces tell which
// nodes may slide: a face is a region-surface face when the tets on its two
// sides carry different labels or it has one tet (the exterior boundary).
// A node slides only when its surface faces all lie between its own labels
// (the node's type and partners from the tessellation), so a move keeps every
// surface face on the interface it belongs to. Candidates are pushes away
// from the far faces of the node's slivers with the part across the
// interface removed, then projected back onto the interface (or junction
// curve) with the label fields. Before the moves of each round, sliver
// edges are flipped or removed (kor_shell_removal.cpp). As in the
// interior smoothing, candidates of a pass are chosen on every core from the
// positions at its start, and committed for flagged nodes without a flagged
// lower-numbered tet neighbour, so the result is that of one thread.
#include "pool/log.h"
#include "tetra/kor_interface_slivers.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kernels/tetra_host.h"
#include "pool/stopwatch.h"
#include "tetra/detail/field_args.h"
#include "tetra/detail/mesh_topology.h"
#include "tetra/detail/pass_guard.h"
#include "tetra/detail/node_pass.h"
#include "tetra/detail/parallel.h"
#include "tetra/detail/shell_removal.h"
#include "tetra/detail/voxel_box.h"
#include "tetra/kor_finishing.h"
#include "tetra/kor_quality.h"
#include "tetra/kor_tess.h"

namespace tn {

namespace {

namespace th = tetra_host;

using namespace tn::sliver;  // NOLINT

constexpr double kWorstToMove = 20.0;  // nodes whose worst angle is at least this stay
constexpr double kPushAngle = 20.0;    // tets below this angle propose pushes
constexpr size_t kMaxCandidates = 20;
constexpr double kRelabelShare = 0.05;  // largest volume share of a sliver that changes label
constexpr int kPassesPerRound = 4;
constexpr int kInteriorPasses = 3;
constexpr int kSureRounds = 4;        // rounds run in any case; later ones only while a tet is under:
constexpr double kGoalAngle = 15.0;

// The smallest dihedral angle of every tet, and one flag per node: the
// corners of the tets under kPushAngle, the only tets and nodes the step
// changes.
struct SliverMap {
    std::vector<float> angle;
    std::vector<uint8_t> near;
};

// The tets and positions of the last map with its angles: an angle depends
// only on the tet's corners in order and their positions.
struct AngleMemo {
    std::vector<int32_t> tets;
    std::vector<float> P;
    std::vector<float> angle;
};

// With `memo`, the angles of tets whose corners and their positions are
// those of the last map are taken from it, and the memo is renewed.
SliverMap sliver_map(const TetOut& mesh, size_t n, AngleMemo* memo = nullptr) {
    const size_t ntet = mesh.labels.size();
    SliverMap m;
    m.angle.assign(ntet, 180.0f);
    m.near.assign(n, 0);
    const size_t known = memo != nullptr ? std::min(ntet, memo->angle.size()) : 0;
    const size_t kept_nodes = memo != nullptr ? std::min(mesh.P.size(), memo->P.size()) / 3 : 0;
    auto remembered = [&](uint64_t t) {
        const int32_t* q = &mesh.tets[4 * t];
        if (t >= known || !std::equal(q, q + 4, &memo->tets[4 * t])) return false;
        for (int k = 0; k < 4; ++k) {
            const size_t v = size_t(q[k]);
            if (v >= kept_nodes || std::memcmp(&mesh.P[3 * v], &memo->P[3 * v], 3 * sizeof(float)) != 0) return false;
        }
        m.angle[t] = memo->angle[t];
        return true;
    };
    tess::for_ranges(ntet, [&](uint64_t begin, uint64_t end) {
        for (uint64_t t = begin; t < end; ++t) {
            if (remembered(t)) continue;
            Vec3 c[4];
            for (int k = 0; k < 4; ++k) {
                const size_t v = size_t(mesh.tets[4 * t + uint64_t(k)]);
                c[k] = {double(mesh.P[3 * v]), double(mesh.P[3 * v + 1]), double(mesh.P[3 * v + 2])};
            }
            m.angle[t] = float(min_dihedral(c));
        }
    });
    for (size_t t = 0; t < ntet; ++t)
        if (m.angle[t] < float(kPushAngle))
            for (int k = 0; k < 4; ++k) m.near[size_t(mesh.tets[4 * t + size_t(k)])] = 1;
    if (memo != nullptr) {
        memo->tets = mesh.tets;
        memo->P = mesh.P;
        memo->angle = m.angle;
    }
    return m;
}

uint64_t add_removals(const ShellRemovalCounts& c, SurfaceSliverStats& stats) {
    stats.edges_removed += c.removed;
    stats.edges_across += c.across_interface;
    stats.edges_boundary += c.at_boundary;
    stats.peeled += c.peeled;
    stats.grown += c.grown;
    stats.growth_refused += c.growth_refused;
    return c.removed + c.peeled;
}

class SurfaceSmoother {
public:
    SurfaceSmoother(const Grid& grid, Nodes& nodes, const TetOut& mesh, const MeshTopology& topo,
                    const std::vector<uint8_t>& near_slivers)
        : grid_(grid), nodes_(nodes), mesh_(mesh), n_(nodes.lab.size()), topo_(topo), moves_(n_, near_slivers) {
        movable_.assign(n_, 0);
        tess::for_ranges(n_, [&](uint64_t begin, uint64_t end) {
            for (uint64_t i = begin; i < end; ++i)
                movable_[i] = uint8_t(near_slivers[i] && may_slide(size_t(i)) ? 1 : 0);
        });
        guard_ = std::make_unique<PassGuard>(grid, nodes.P, mesh, topo, movable_);
    }

    // One pass; adds the moves to the counters and returns their number.
    uint64_t pass(SurfaceSliverStats& stats) {
        guard_->begin_pass(moves_.dirty);
        const std::vector<uint32_t> moving = moves_.pass(
            topo_, mesh_, nodes_.P, [&](size_t i) { if (movable_[i]) choose(i); },
            [&] { stats.moves_guarded += guard_->commit(moves_); });
        for (uint32_t i : moving) (nodes_.typ[i] == KOR_JUNCTION ? stats.junction_moves : stats.surface_moves) += 1;
        return moving.size();
    }

private:
    Vec3 pos(size_t v) const { return node_at(nodes_.P, v); }

    int label_set(size_t i, int32_t set[4]) const { return node_label_set(nodes_, i, set); }

    // Whether node i is an interface or junction node whose tets all carry
    // one of its labels and whose surface faces all lie between them.
    bool may_slide(size_t i) const {
        const int typ = nodes_.typ[i];
        if (typ != KOR_INTERFACE && typ != KOR_JUNCTION) return false;
        int32_t set[4];
        const int m = label_set(i, set);
        if (m != (typ == KOR_INTERFACE ? 2 : 3) || topo_.start[i] == topo_.start[i + 1]) return false;
        int surface = 0;
        for (uint32_t s = topo_.start[i]; s < topo_.start[i + 1]; ++s) {
            const size_t t = topo_.items[s];
            const int32_t own = mesh_.labels[t];
            if (!in_set(set, m, own)) return false;
            for (int k = 0; k < 4; ++k) {
                if (size_t(mesh_.tets[4 * t + size_t(k)]) == i) continue;  // the face opposite i
                const int32_t other = topo_.other_label(mesh_, t, k);
                if (other == own) continue;
                if (other < 0 || !in_set(set, m, other)) return false;
                ++surface;
            }
        }
        return surface > 0;
    }

    void corners(uint32_t t, size_t i, const Vec3& at, Vec3 c[4]) const { star_corners(mesh_, nodes_.P, t, i, at, c); }

    // The unit direction node i may move along: the interface normal to
    // remove (surface node, returns 1) or the junction tangent to keep
    // (returns 2); 0 when the fields give none.
    int frame(size_t i, const int32_t set[4], Vec3& dir) const {
        const float* p = &nodes_.P[3 * i];
        float g1[3], g2[3];
        th::kor_psi_grad(KOR_TETRA_FIELD(grid_), set[0], set[1], p[0], p[1], p[2], g1);
        Vec3 a{double(g1[0]), double(g1[1]), double(g1[2])};
        int kind = 1;
        if (nodes_.typ[i] == KOR_JUNCTION) {
            th::kor_psi_grad(KOR_TETRA_FIELD(grid_), set[0], set[2], p[0], p[1], p[2], g2);
            a = cross(a, Vec3{double(g2[0]), double(g2[1]), double(g2[2])});
            kind = 2;
        }
        const double len = norm(a);
        if (!(len > 1e-12)) return 0;
        for (double& x : a) x /= len;
        dir = a;
        return kind;
    }

    static Vec3 restrict_step(const Vec3& d, int kind, const Vec3& dir) {
        const double f = dot(d, dir);
        if (kind == 2) return {f * dir[0], f * dir[1], f * dir[2]};
        return {d[0] - f * dir[0], d[1] - f * dir[1], d[2] - f * dir[2]};
    }

    // Raw steps of node i: pushes away from the far faces of its worst tets.
    // (A step towards the mean of the surface neighbours shrinks the regions
    // even when projected back onto the interface: it is not taken.)
    size_t raw_steps(size_t i, const Vec3& P, double h, Vec3* steps, double& worst) const {
        size_t n = 0;
        worst = 180;
        for (uint32_t s = topo_.start[i]; s < topo_.start[i + 1]; ++s) {
            const uint32_t t = topo_.items[s];
            Vec3 c[4];
            corners(t, i, P, c);
            const double q = min_dihedral(c);
            worst = std::min(worst, q);
            if (q >= kPushAngle || n + 3 > kMaxCandidates) continue;
            Vec3 nrm;
            double len;
            if (!far_face_normal(mesh_, t, i, c, P, nrm, len)) continue;
            for (double f : {0.1, 0.2, 0.35})
                steps[n++] = {f * h * nrm[0] / len, f * h * nrm[1] / len, f * h * nrm[2] / len};
        }
        return n;
    }

    // Node i's position after a step along its surface, projected back.
    bool place(size_t i, const int32_t set[4], int kind, const Vec3& dir, const Vec3& step, double h,
               Vec3& out) const {
        Vec3 d = restrict_step(step, kind, dir);
        const double len = norm(d);
        if (!(len > 1e-3 * h)) return false;
        if (len > 0.35 * h)
            for (double& x : d) x *= 0.35 * h / len;
        float q[3];
        for (int a = 0; a < 3; ++a) q[a] = float(double(nodes_.P[3 * i + size_t(a)]) + d[size_t(a)]);
        const float rad = float(0.5 * h);
        const int c = kind == 2 ? set[2] : KOR_NOLAB;
        const bool projected = kind == 2 ? th::kor_project2(KOR_TETRA_FIELD(grid_), set[0], set[1], set[2], q, rad) != 0
                                         : th::kor_project1(KOR_TETRA_FIELD(grid_), set[0], set[1], q, rad) != 0;
        if (!projected || !std::isfinite(q[0]) || !std::isfinite(q[1]) || !std::isfinite(q[2])) return false;
        if (!th::kor_valid_on(KOR_TETRA_FIELD(grid_), set[0], set[1], c, q[0], q[1], q[2])) return false;
        if (!tess::inside_centre_box(grid_.dims, q)) return false;
        out = {double(q[0]), double(q[1]), double(q[2])};
        return true;
    }

    // Whether node i at C keeps every tet's orientation and every surface
    // face's facing (within 60 degrees) and lifts the worst angle above
    // threshold; sets w to the new worst angle when it does.
    bool beats(size_t i, const Vec3& C, double threshold, double& w) const {
        const Vec3 P = pos(i);
        w = 180;
        for (uint32_t s = topo_.start[i]; s < topo_.start[i + 1]; ++s) {
            if (w <= threshold) return false;
            const uint32_t t = topo_.items[s];
            Vec3 now[4], moved[4];
            corners(t, i, P, now);
            corners(t, i, C, moved);
            if ((signed_volume(now) > 0) != (signed_volume(moved) > 0)) return false;
            w = std::min(w, min_dihedral(moved));
            for (int k = 0; k < 4; ++k) {
                if (size_t(mesh_.tets[4 * size_t(t) + size_t(k)]) == i) continue;
                if (topo_.other_label(mesh_, t, k) == mesh_.labels[t]) continue;
                if (!face_keeps_facing(now, moved, k)) return false;
            }
        }
        return w > threshold;
    }

    void choose(size_t i) {
        const Vec3 P = pos(i);
        const float* pf = &nodes_.P[3 * i];
        const double h = double(grid_size_at(grid_, pf[0], pf[1], pf[2]));
        Vec3 steps[kMaxCandidates];
        double worst;
        const size_t n = raw_steps(i, P, h, steps, worst);
        if (worst >= kWorstToMove || n == 0) return;
        int32_t set[4];
        label_set(i, set);
        Vec3 dir;
        const int kind = frame(i, set, dir);
        if (kind == 0) return;
        moves_.propose_best(i, n, worst + 0.1, [&](size_t c, double threshold, Vec3& C, double& w) {
            return place(i, set, kind, dir, steps[c], h, C) && beats(i, C, threshold, w) && guard_->free(i, C);
        });
    }

    const Grid& grid_;
    Nodes& nodes_;
    const TetOut& mesh_;
    size_t n_;
    const MeshTopology& topo_;
    std::vector<uint8_t> movable_;
    tess::NodeMoves moves_;
    std::unique_ptr<PassGuard> guard_;  // the moves of nodes on the exterior boundary
};

// 3-2 flips of sliver edges. The shell of a sliver's edge (u, v) of three
// tets is replaced by the two tets over the triangle of its ring (a, b, p);
// the two other tets of the shell must carry one label L', which the new
// tets take. When the sliver's own label differs (a flat sliver on an
// L|L' interface), the flip moves the interface from the sliver's faces
// towards L' to its two other faces: allowed only when every new face
// between two labels has three surface nodes that carry both, and every
// node of the shell carries L'.
struct FlipProposal {
    double gain;
    uint32_t t;        // the sliver
    uint32_t other[2]; // the two other tets of the shell
    int32_t u, v;      // the edge
    int32_t ring[3];   // a, b (the sliver's other corners), p
    int32_t label;     // the new tets' label
};

class SliverFlipper {
public:
    SliverFlipper(const Nodes& nodes, TetOut& mesh, const MeshTopology& topo, const std::vector<float>& angle)
        : nodes_(nodes), mesh_(mesh), topo_(topo), angle_(angle), sign_(orientation_sign(mesh)) {}

    // One batch of independent flips; returns the number applied and adds
    // the relabelling ones to `relabelled`.
    uint64_t run(uint64_t& relabelled) {
        const size_t ntet = mesh_.labels.size();
        std::vector<FlipProposal> props = tess::gather_ranges<FlipProposal>(
            ntet, [&](uint64_t begin, uint64_t end, std::vector<FlipProposal>& out) {
                for (uint64_t t = begin; t < end; ++t) propose(uint32_t(t), out);
            });
        std::stable_sort(props.begin(), props.end(),
                         [](const FlipProposal& x, const FlipProposal& y) { return x.gain > y.gain; });
        std::vector<uint8_t> claimed(ntet, 0), dead(ntet, 0);
        uint64_t applied = 0;
        for (const FlipProposal& f : props) {
            const uint32_t shell[3] = {f.t, f.other[0], f.other[1]};
            if (!claim(shell, claimed)) continue;
            relabelled += mesh_.labels[f.t] != f.label;
            write_tet(f.t, f.ring[0], f.ring[1], f.ring[2], f.u, f.label);
            write_tet(f.other[0], f.ring[0], f.ring[1], f.ring[2], f.v, f.label);
            dead[f.other[1]] = 1;
            ++applied;
        }
        if (applied > 0) compact(dead);
        return applied;
    }

private:
    static double orientation_sign(const TetOut& mesh) {
        double best = 0;
        for (size_t t = 0; t < mesh.labels.size(); ++t) {
            Vec3 c[4];
            for (int k = 0; k < 4; ++k) {
                const size_t v = size_t(mesh.tets[4 * t + size_t(k)]);
                c[k] = {double(mesh.P[3 * v]), double(mesh.P[3 * v + 1]), double(mesh.P[3 * v + 2])};
            }
            const double vol = signed_volume(c);
            if (std::fabs(vol) > std::fabs(best)) best = vol;
        }
        return best < 0 ? -1.0 : 1.0;
    }

    Vec3 pos(int32_t v) const {
        return {double(mesh_.P[3 * size_t(v)]), double(mesh_.P[3 * size_t(v) + 1]), double(mesh_.P[3 * size_t(v) + 2])};
    }

    double tet_angle(uint32_t t) const {
        Vec3 c[4];
        for (int k = 0; k < 4; ++k) c[k] = pos(mesh_.tets[4 * size_t(t) + size_t(k)]);
        return min_dihedral(c);
    }

    bool contains(uint32_t t, int32_t v) const {
        for (int k = 0; k < 4; ++k)
            if (mesh_.tets[4 * size_t(t) + size_t(k)] == v) return true;
        return false;
    }

    bool carries(int32_t v, int32_t label) const {
        int32_t set[4];
        const int n = node_label_set(nodes_, size_t(v), set);
        return in_set(set, n, label);
    }

    // Whether a face (x, y, z) between labels L and m conforms.
    bool conforms(const int32_t f[3], int32_t L, int32_t m) const {
        if (L == m) return true;
        for (int k = 0; k < 3; ++k) {
            if (nodes_.typ[size_t(f[k])] == KOR_INTERIOR) return false;
            if (!carries(f[k], L) || !carries(f[k], m)) return false;
        }
        return true;
    }

    // The label across face (x, y, z) of tet t (0: the exterior, -1: crowded).
    int32_t label_across(uint32_t t, const int32_t f[3]) const {
        for (int k = 0; k < 4; ++k) {
            const int32_t w = mesh_.tets[4 * size_t(t) + size_t(k)];
            if (w != f[0] && w != f[1] && w != f[2]) return topo_.other_label(mesh_, t, k);
        }
        return -1;
    }

    // Whether some tet holds all of x, y, z.
    bool face_exists(int32_t x, int32_t y, int32_t z) const {
        for (uint32_t s = topo_.start[size_t(x)]; s < topo_.start[size_t(x) + 1]; ++s) {
            const uint32_t t = topo_.items[s];
            if (contains(t, y) && contains(t, z)) return true;
        }
        return false;
    }

    void propose(uint32_t t, std::vector<FlipProposal>& out) const {
        if (angle_[t] >= float(kPushAngle)) return;
        const double q = tet_angle(t);
        FlipProposal best{};
        best.gain = 0;
        for (int i = 0; i < 4; ++i)
            for (int j = i + 1; j < 4; ++j) {
                FlipProposal f{};
                if (edge_flip(t, i, j, q, f) && f.gain > best.gain) best = f;
            }
        if (best.gain > 0) out.push_back(best);
    }

    // The 3-2 flip of edge (corner i, corner j) of sliver t, if it is allowed
    // and raises the worst angle of the shell by more than a degree.
    bool edge_flip(uint32_t t, int i, int j, double q, FlipProposal& f) const {
        const int32_t* T = &mesh_.tets[4 * size_t(t)];
        const int32_t u = T[i], v = T[j];
        int32_t ab[2];
        int m = 0;
        for (int k = 0; k < 4; ++k)
            if (k != i && k != j) ab[m++] = T[k];
        uint32_t shell[3];
        int ns = 0;
        for (uint32_t s = topo_.start[size_t(u)]; s < topo_.start[size_t(u) + 1]; ++s) {
            const uint32_t w = topo_.items[s];
            if (!contains(w, v)) continue;
            if (ns == 3) return false;
            shell[ns++] = w;
        }
        if (ns != 3) return false;
        uint32_t others[2];
        int no = 0;
        for (uint32_t w : shell)
            if (w != t) others[no++] = w;
        const int32_t L = mesh_.labels[size_t(others[0])];
        if (mesh_.labels[size_t(others[1])] != L) return false;
        // the apex p: the corner of both other tets that is not u, v, a or b
        int32_t p = -1;
        for (int k = 0; k < 4; ++k) {
            const int32_t w = mesh_.tets[4 * size_t(others[0]) + size_t(k)];
            if (w != u && w != v && w != ab[0] && w != ab[1]) p = w;
        }
        // a closed ring a, b, p: each other tet holds p and one of a, b (an
        // open shell of three tets at the boundary would pass the count)
        if (p < 0 || face_exists(ab[0], ab[1], p)) return false;
        for (uint32_t w : others)
            if (!contains(w, p) || contains(w, ab[0]) == contains(w, ab[1])) return false;
        if (contains(others[0], ab[0]) == contains(others[1], ab[0])) return false;
        double old_worst = q;
        for (uint32_t w : others) old_worst = std::min(old_worst, tet_angle(w));
        Vec3 c1[4] = {pos(ab[0]), pos(ab[1]), pos(p), pos(u)};
        Vec3 c2[4] = {pos(ab[0]), pos(ab[1]), pos(p), pos(v)};
        const double s1 = signed_volume(c1) * sign_, s2 = signed_volume(c2) * sign_;
        if (!((s1 > 0 && s2 < 0) || (s1 < 0 && s2 > 0))) return false;
        const double worst = std::min(min_dihedral(c1), min_dihedral(c2));
        if (!(worst > old_worst + 1.0)) return false;
        for (int32_t w : {u, v, ab[0], ab[1], p})  // no new tet whose nodes share no label
            if (!carries(w, L)) return false;
        if (mesh_.labels[t] != L) {
            // only a flat sliver changes its label: its volume moves to L'
            Vec3 ct[4];
            for (int k = 0; k < 4; ++k) ct[k] = pos(T[k]);
            const double moved = std::fabs(signed_volume(ct));
            if (!(moved <= kRelabelShare * (std::fabs(signed_volume(c1)) + std::fabs(signed_volume(c2))))) return false;
            for (int32_t apex : {u, v}) {  // the sliver's faces that stay
                const int32_t face[3] = {ab[0], ab[1], apex};
                const int32_t across = label_across(t, face);
                if (across < 0 || !conforms(face, L, across)) return false;
            }
        }
        f.gain = worst - old_worst;
        f.t = t;
        f.other[0] = others[0];
        f.other[1] = others[1];
        f.u = u;
        f.v = v;
        f.ring[0] = ab[0];
        f.ring[1] = ab[1];
        f.ring[2] = p;
        f.label = L;
        return true;
    }

    // Claims the shell and its face neighbours; false when one is taken.
    bool claim(const uint32_t shell[3], std::vector<uint8_t>& claimed) const {
        std::vector<uint32_t> all;
        for (int s = 0; s < 3; ++s) {
            all.push_back(shell[s]);
            for (int k = 0; k < 4; ++k) {
                const int32_t w = topo_.nb[4 * size_t(shell[s]) + size_t(k)];
                if (w >= 0) all.push_back(uint32_t(w));
            }
        }
        for (uint32_t w : all)
            if (claimed[w]) return false;
        for (uint32_t w : all) claimed[w] = 1;
        return true;
    }

    void write_tet(uint32_t slot, int32_t a, int32_t b, int32_t c, int32_t d, int32_t label) {
        Vec3 x[4] = {pos(a), pos(b), pos(c), pos(d)};
        if (signed_volume(x) * sign_ < 0) std::swap(a, b);
        int32_t* T = &mesh_.tets[4 * size_t(slot)];
        T[0] = a;
        T[1] = b;
        T[2] = c;
        T[3] = d;
        mesh_.labels[slot] = label;
    }

    void compact(const std::vector<uint8_t>& dead) { compact_tets(mesh_, dead); }

    const Nodes& nodes_;
    TetOut& mesh_;
    const MeshTopology& topo_;
    const std::vector<float>& angle_;  // smallest dihedral angle per tet at entry
    double sign_;
};

}  // namespace

SurfaceSliverStats smooth_surface_slivers(const Grid& grid, Nodes& nodes, TetOut& mesh, int rounds,
                                          const SurfaceSliverSwitches& switches) {
    SurfaceSliverStats stats;
    if (rounds <= 0 || mesh.labels.empty()) return stats;
    using timing::Clock;
    const size_t n = nodes.lab.size();
    AngleMemo memo;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        SliverMap map = sliver_map(mesh, n, &memo);
        // past the first rounds, go on only while a tet is under the goal
        const float worst = map.angle.empty() ? 180.0f : *std::min_element(map.angle.begin(), map.angle.end());
        if (r >= kSureRounds && worst >= float(kGoalAngle)) break;
        auto topo = std::make_unique<MeshTopology>(n, mesh, &map.near);
        uint64_t flips = SliverFlipper(nodes, mesh, *topo, map.angle).run(stats.relabelled);
        if (flips > 0) {
            map = sliver_map(mesh, n, &memo);
            topo = std::make_unique<MeshTopology>(n, mesh, &map.near);
        }
        stats.flips += flips;
        if (switches.edge_removal) {
            const uint64_t removed = add_removals(remove_shells(nodes, mesh, *topo, map.angle, kPushAngle, switches.boundary_growth), stats);
            if (removed > 0) {
                map = sliver_map(mesh, n, &memo);
                topo = std::make_unique<MeshTopology>(n, mesh, &map.near);
            }
            flips += removed;
        }
        stats.ms_flips += timing::lap(t0);
        uint64_t moved = 0;
        {
            SurfaceSmoother smoother(grid, nodes, mesh, *topo, map.near);
            for (int p = 0; p < kPassesPerRound; ++p) {
                const uint64_t m = smoother.pass(stats);
                moved += m;
                if (m == 0) break;
            }
        }
        stats.ms_moves += timing::lap(t0);
        const auto inner = uint64_t(smooth_interior(grid, nodes, mesh, kInteriorPasses, &map.near));
        stats.interior_moves += inner;
        stats.ms_interior += timing::ms_since(t0);
        stats.rounds = r + 1;
        if (moved + inner + flips == 0) break;
    }
    mesh.P = nodes.P;
    return stats;
}

uint64_t flip_surface_slivers(const Nodes& nodes, TetOut& mesh, uint64_t& relabelled) {
    if (mesh.labels.empty()) return 0;
    const SliverMap map = sliver_map(mesh, nodes.lab.size());
    const MeshTopology topo(nodes.lab.size(), mesh, &map.near);
    return SliverFlipper(nodes, mesh, topo, map.angle).run(relabelled);
}

uint64_t remove_sliver_edges(const Nodes& nodes, TetOut& mesh, SurfaceSliverStats& stats, bool boundary_growth) {
    if (mesh.labels.empty()) return 0;
    const SliverMap map = sliver_map(mesh, nodes.lab.size());
    const MeshTopology topo(nodes.lab.size(), mesh, &map.near);
    return add_removals(remove_shells(nodes, mesh, topo, map.angle, kPushAngle, boundary_growth), stats);
}

void report_surface_slivers(const Nodes& nodes, const TetOut& mesh) {
    const size_t n = nodes.lab.size(), ntet = mesh.labels.size();
    const MeshTopology topo(n, mesh);
    // by number of non-interior nodes: all on one interface / with a junction
    // or corner; by surface faces (interface, exterior)
    uint64_t total = 0, one_sheet = 0, with_junction = 0, with_corner = 0, flat_on_surface = 0;
    uint64_t by_faces[5][5] = {};
    uint64_t by_typ[4] = {};
    for (size_t t = 0; t < ntet; ++t) {
        Vec3 c[4];
        for (int k = 0; k < 4; ++k) {
            const size_t v = size_t(mesh.tets[4 * t + size_t(k)]);
            c[k] = {double(mesh.P[3 * v]), double(mesh.P[3 * v + 1]), double(mesh.P[3 * v + 2])};
        }
        if (min_dihedral(c) >= 10) continue;
        ++total;
        int iface = 0, ext = 0;
        for (int k = 0; k < 4; ++k) {
            const int32_t o = topo.other_label(mesh, t, k);
            if (o == 0) ++ext;
            else if (o != mesh.labels[t]) ++iface;
        }
        ++by_faces[iface][ext];
        bool junction = false, corner = false, sheet = true;
        int32_t first[4];
        int m0 = -1;
        for (int k = 0; k < 4; ++k) {
            const size_t v = size_t(mesh.tets[4 * t + size_t(k)]);
            const int typ = nodes.typ[v];
            ++by_typ[typ & 3];
            junction |= typ == KOR_JUNCTION;
            corner |= typ == KOR_CORNER;
            int32_t set[4];
            const int m = node_label_set(nodes, v, set);
            if (typ != KOR_INTERFACE) {
                sheet = false;
                continue;
            }
            const int32_t lo = std::min(set[0], set[m - 1]), hi = std::max(set[0], set[m - 1]);
            if (m0 < 0) {
                first[0] = lo;
                first[1] = hi;
                m0 = m;
            } else if (m != m0 || lo != first[0] || hi != first[1]) {
                sheet = false;
            }
        }
        one_sheet += sheet;
        with_junction += junction;
        with_corner += corner;
        flat_on_surface += sheet && iface + ext >= 1;
    }
    log_fprintf(stderr, "[slivers] %zu under 10 deg: %zu with all four nodes on one interface (%zu with a surface face), "
                 "%zu with a junction node, %zu with a corner node; node types 0/1/2/3: %zu/%zu/%zu/%zu\n",
                 size_t(total), size_t(one_sheet), size_t(flat_on_surface), size_t(with_junction), size_t(with_corner),
                 size_t(by_typ[0]), size_t(by_typ[1]), size_t(by_typ[2]), size_t(by_typ[3]));
    for (int a = 0; a < 5; ++a)
        for (int b = 0; b < 5; ++b)
            if (by_faces[a][b] > 0)
                log_fprintf(stderr, "[slivers]   %d interface faces, %d exterior faces: %zu\n", a, b, size_t(by_faces[a][b]));
}

}  // namespace tn
