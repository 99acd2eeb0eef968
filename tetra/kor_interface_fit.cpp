// The interface fit: one normal offset per pair of regions, from the volume
// deficits of the regions, applied node by node under a quality guard.
//
// Offsets: moving node i of the surface between regions a > b by t along
// the unit direction of g_i, the gradient of a's volume with respect to the
// node, changes a's volume by t |g_i| to first order and b's by -t |g_i|.
// With t_ab = phi_a - phi_b for all nodes of the pair (phi_0 = 0 for the
// outside), the volume balance of every region l,
//     sum over its pairs (l, m) of w_lm (phi_l - phi_m) = deficit_l,
// w_lm the sum of |g_i| over the pair's movable nodes, is a weighted graph
// Laplacian grounded at the outside; a small multiple of the identity keeps
// it definite for groups of regions that never touch the outside (whose
// total volume the offsets cannot change). Conjugate gradients solve it.
#include "tetra/kor_interface_fit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "kit/predicates.h"
#include "pool/parallel_for.h"
#include "pool/stopwatch.h"
#include "pool/vec3.h"
#include "tetra/detail/mesh_topology.h"
#include "tetra/detail/node_pass.h"
#include "tetra/detail/parallel.h"
#include "tetra/detail/voxel_box.h"
#include "tetra/kor_fidelity.h"
#include "tetra/kor_quality.h"
#include "tetra/kor_surface_guard.h"

namespace tn {

namespace {


Vec3 position(const std::vector<float>& P, size_t v) {
    return {double(P[3 * v]), double(P[3 * v + 1]), double(P[3 * v + 2])};
}

double fit_tet_volume(const Vec3 p[4]) { return dot(sub(p[1], p[0]), cross(sub(p[2], p[0]), sub(p[3], p[0]))) / 6.0; }

// The exact sign of a tet's orientation (0: flat).
int orientation(const Vec3 p[4]) { return orient3d(p[0].data(), p[1].data(), p[2].data(), p[3].data()); }

// Gradients of a tet's unsigned volume with respect to its four corners.
void volume_gradients(const Vec3 p[4], Vec3 g[4]) {
    const Vec3 e1 = sub(p[1], p[0]), e2 = sub(p[2], p[0]), e3 = sub(p[3], p[0]);
    const double s = fit_tet_volume(p) < 0 ? -1.0 / 6.0 : 1.0 / 6.0;
    g[1] = cross(e2, e3);
    g[2] = cross(e3, e1);
    g[3] = cross(e1, e2);
    for (int a = 0; a < 3; ++a) g[0][a] = -(g[1][a] + g[2][a] + g[3][a]);
    for (int k = 0; k < 4; ++k)
        for (int a = 0; a < 3; ++a) g[k][a] *= s;
}

// What one node's tets say about it: up to two labels with the gradient of
// each label's volume, and the sum of the gradients' lengths (a scale).
struct NodeSides {
    int32_t label[2] = {0, 0};
    Vec3 grad[2] = {};
    double scale = 0;
    bool more = false;  // a third label
};

// A surface node the fit may move: pair (a, b), a > b >= 0, and the
// gradient of a's volume.
struct Movable {
    uint32_t node;
    uint32_t pair;
    Vec3 grad;
};

struct Pair {
    int32_t a, b;
};

// The gradient of tet t's volume with respect to its corner node i.
Vec3 corner_gradient(const TetOut& mesh, size_t t, size_t i) {
    Vec3 p[4], g[4];
    int corner = 0;
    for (int k = 0; k < 4; ++k) {
        p[k] = position(mesh.P, size_t(mesh.tets[4 * t + size_t(k)]));
        if (uint64_t(mesh.tets[4 * t + size_t(k)]) == i) corner = k;
    }
    volume_gradients(p, g);
    return g[corner];
}

// Each node's sides, summed over its tets in tet order, on every core.
std::vector<NodeSides> node_sides(const tess::NodeTets& nt, const TetOut& mesh, size_t n) {
    std::vector<NodeSides> sides(n);
    tess::for_ranges(n, [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) {
            NodeSides& s = sides[i];
            for (uint32_t e = nt.start[i]; e < nt.start[i + 1]; ++e) {
                const size_t t = nt.items[e];
                const int32_t l = mesh.labels[t];
                const Vec3 g = corner_gradient(mesh, t, i);
                int slot = -1;
                for (int j = 0; j < 2; ++j)
                    if (s.label[j] == l || s.label[j] == 0) {
                        slot = j;
                        break;
                    }
                if (slot < 0) {
                    s.more = true;
                    continue;
                }
                s.label[slot] = l;
                for (int a = 0; a < 3; ++a) s.grad[slot][a] += g[size_t(a)];
                s.scale += norm(g);
            }
        }
    });
    return sides;
}

// Where two regions meet the outside within kRimReach voxels of a face of
// the voxel box that their star opens onto, the outside is that face: the
// node moves along the face (the gradient's parts across the faces it opens
// onto dropped), so the line where the two regions meet on the box plane
// moves as an interface does. `g` is a's gradient, `out` the sum of both.
// False (g unchanged) for a node away from such a face.
constexpr double kRimReach = 0.5;

bool rim_along_box_faces(const KorDims& d, const Vec3& p, const Vec3& out, Vec3& g) {
    const double v[3] = {double(d.vx), double(d.vy), double(d.vz)};
    Vec3 slid = g, across = out;
    bool near = false;
    for (int a = 0; a < 3; ++a) {
        const size_t k = size_t(a);
        const bool low = p[k] - tess::voxel_box_low(d, a) < kRimReach * v[a] && out[k] < 0;
        const bool high = tess::voxel_box_high(d, a) - p[k] < kRimReach * v[a] && out[k] > 0;
        if (!low && !high) continue;
        slid[k] = 0;
        across[k] = 0;
        near = true;
    }
    // the star opens mostly onto those faces
    if (!near || !(norm(across) <= 0.5 * norm(out))) return false;
    g = slid;
    return true;
}

// The movable nodes and their pairs. A node with one label moves when its
// star is open (a boundary node: the gradients do not cancel); one with two
// labels when its star is closed (the two gradients cancel: no outside), or,
// with `box`, where they meet the outside on a face of the voxel box (along
// the face, also a junction by type).
void movable_nodes(const Nodes& nodes, const TetOut& mesh, const std::vector<NodeSides>& sides, const KorDims* box,
                   std::vector<Movable>& movable, std::vector<Pair>& pairs) {
    std::vector<uint64_t> keys;
    struct Pending {
        uint32_t node;
        uint64_t key;
        Vec3 grad;
    };
    std::vector<Pending> pending;
    for (size_t i = 0; i < sides.size(); ++i) {
        const NodeSides& s = sides[i];
        if (s.more || s.label[0] <= 0 || !(s.scale > 0)) continue;
        const uint8_t type = i < nodes.typ.size() ? nodes.typ[i] : 0;
        if (type >= 3) continue;  // corner
        int32_t a = s.label[0], b = s.label[1];
        Vec3 g = s.grad[0];
        if (b == 0) {
            if (type >= 2) continue;                  // junction
            if (norm(g) <= 1e-9 * s.scale) continue;  // interior node of one region
        } else {
            Vec3 sum;
            for (int k = 0; k < 3; ++k) sum[size_t(k)] = s.grad[0][size_t(k)] + s.grad[1][size_t(k)];
            const bool open = norm(sum) > 1e-9 * s.scale;
            if (b > a) {
                std::swap(a, b);
                g = s.grad[1];
            }
            // two regions and the outside: only along a box face
            if (open ? box == nullptr || !rim_along_box_faces(*box, position(mesh.P, i), sum, g) : type >= 2) continue;
        }
        if (!(norm(g) > 0)) continue;
        const uint64_t key = (uint64_t(uint32_t(a)) << 32) | uint32_t(b);
        pending.push_back({uint32_t(i), key, g});
        keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    pairs.clear();
    for (uint64_t k : keys) pairs.push_back({int32_t(k >> 32), int32_t(k & 0xffffffffu)});
    movable.clear();
    for (const Pending& p : pending) {
        const uint32_t pair = uint32_t(std::lower_bound(keys.begin(), keys.end(), p.key) - keys.begin());
        movable.push_back({p.node, pair, p.grad});
    }
}

// Drops the movable nodes that `only` (when given) does not flag.
void keep_flagged(std::vector<Movable>& movable, const std::vector<uint8_t>* only) {
    if (only == nullptr) return;
    movable.erase(std::remove_if(movable.begin(), movable.end(),
                                 [&](const Movable& m) { return m.node >= only->size() || !(*only)[m.node]; }),
                  movable.end());
}

// Nodes on a face of the voxel box (within kOnBoxFace voxels) slide along
// it only: the gradient's part across the face is dropped, and a node left
// with under kSlideShare of its gradient stays. A label that touches the
// box keeps its faces on the box planes, and the offsets go to the nodes
// that can carry them.
constexpr double kOnBoxFace = 0.05;
constexpr double kSlideShare = 0.2;

// The axes across whose box faces p lies (bit a for axis a).
unsigned box_face_axes(const KorDims& d, const Vec3& p) {
    const double v[3] = {double(d.vx), double(d.vy), double(d.vz)};
    unsigned axes = 0;
    for (int a = 0; a < 3; ++a) {
        const double near = kOnBoxFace * v[a];
        if (p[size_t(a)] - tess::voxel_box_low(d, a) < near || tess::voxel_box_high(d, a) - p[size_t(a)] < near)
            axes |= 1u << a;
    }
    return axes;
}

void slide_on_box_faces(const KorDims& d, const TetOut& mesh, std::vector<Movable>& movable) {
    auto held = [&](Movable& m) {
        const unsigned axes = box_face_axes(d, position(mesh.P, m.node));
        const double before = norm(m.grad);
        for (int a = 0; a < 3; ++a)
            if (axes & (1u << a)) m.grad[size_t(a)] = 0;
        return axes != 0 && !(norm(m.grad) >= kSlideShare * before);
    };
    movable.erase(std::remove_if(movable.begin(), movable.end(), held), movable.end());
}

// The nodes a round moves and their label pairs: the movable nodes that
// `only` flags, slid along the voxel box's faces when that is on.
void round_nodes(const Grid& grid, const Nodes& nodes, const TetOut& mesh, const InterfaceFitParams& params,
                 const tess::NodeTets& nt, std::vector<Movable>& movable, std::vector<Pair>& pairs) {
    const size_t n = std::min(nodes.P.size(), mesh.P.size()) / 3;
    movable_nodes(nodes, mesh, node_sides(nt, mesh, n), params.voxel_box ? &grid.dims : nullptr, movable, pairs);
    keep_flagged(movable, params.only);
    if (params.voxel_box) slide_on_box_faces(grid.dims, mesh, movable);
}

// Solves (L + eps I) phi = deficit for the region graph (see the top of the
// file); phi has one entry per label, phi[0] stays 0.
std::vector<double> region_potentials(const std::vector<Pair>& pairs, const std::vector<double>& weight,
                                      const std::vector<double>& deficit) {
    const size_t L = deficit.size();
    std::vector<double> diag(L, 0.0);
    for (size_t p = 0; p < pairs.size(); ++p) {
        diag[size_t(pairs[p].a)] += weight[p];
        if (pairs[p].b > 0) diag[size_t(pairs[p].b)] += weight[p];
    }
    double largest = 0;
    for (double d : diag) largest = std::max(largest, d);
    const double eps = std::max(largest, 1e-300) * 1e-6;
    for (size_t l = 1; l < L; ++l) diag[l] += eps;
    auto apply = [&](const std::vector<double>& x, std::vector<double>& y) {
        for (size_t l = 0; l < L; ++l) y[l] = l == 0 ? 0.0 : diag[l] * x[l];
        for (size_t p = 0; p < pairs.size(); ++p) {
            const size_t a = size_t(pairs[p].a), b = size_t(pairs[p].b);
            if (b == 0) continue;
            y[a] -= weight[p] * x[b];
            y[b] -= weight[p] * x[a];
        }
    };
    std::vector<double> x(L, 0.0), r(deficit), d, q(L);
    r[0] = 0;
    d = r;
    double rr = 0, r0 = 0;
    for (double v : r) rr += v * v;
    r0 = rr;
    for (size_t it = 0; it < 4 * L + 100 && rr > 1e-24 * r0 && rr > 0; ++it) {
        apply(d, q);
        double dq = 0;
        for (size_t l = 0; l < L; ++l) dq += d[l] * q[l];
        if (!(dq > 0)) break;
        const double alpha = rr / dq;
        double next = 0;
        for (size_t l = 0; l < L; ++l) {
            x[l] += alpha * d[l];
            r[l] -= alpha * q[l];
            next += r[l] * r[l];
        }
        const double beta = next / rr;
        rr = next;
        for (size_t l = 0; l < L; ++l) d[l] = r[l] + beta * d[l];
    }
    x[0] = 0;
    return x;
}

// The worst dihedral angle of tet t with node i at p; -1 when the tet would
// turn over or go flat against its exact orientation in `sign`.
double tet_worst(const TetOut& mesh, size_t t, size_t i, const Vec3& p, const std::vector<int8_t>& sign) {
    Vec3 c[4];
    for (int k = 0; k < 4; ++k) {
        const size_t v = size_t(mesh.tets[4 * t + size_t(k)]);
        c[k] = v == i ? p : position(mesh.P, v);
    }
    const int o = orientation(c);
    if (o == 0 || o != sign[t]) return -1.0;
    const double* corners[4] = {c[0].data(), c[1].data(), c[2].data(), c[3].data()};
    return tet_min_dihedral(corners);
}

// Whether tet t keeps its quality with node i moved from p to q: it does
// not turn over, and does not end with a worst angle below min(its worst
// angle now, floor).
bool tet_keeps_quality(const TetOut& mesh, size_t t, size_t i, const Vec3& p, const Vec3& q,
                       const std::vector<int8_t>& sign, double floor) {
    const double after = tet_worst(mesh, t, i, q, sign);
    if (after < 0) return false;
    return !(after < floor && after < tet_worst(mesh, t, i, p, sign));
}

// Whether node i may move to q: every tet of its star keeps its quality.
// `first`, when given, is the star entry tested first and is set to the one
// that refuses: the trials of one node mostly fail on the same tet, so a
// refused trial costs one tet instead of the star. The answer is the same.
bool move_keeps_quality(const tess::NodeTets& nt, const TetOut& mesh, size_t i, const Vec3& q,
                        const std::vector<int8_t>& sign, double floor, uint32_t* first = nullptr) {
    if (!std::isfinite(q[0]) || !std::isfinite(q[1]) || !std::isfinite(q[2])) return false;
    const Vec3 p = position(mesh.P, i);
    const uint32_t begin = nt.start[i], end = nt.start[i + 1];
    const uint32_t lead = first != nullptr && *first >= begin && *first < end ? *first : end;
    if (lead != end && !tet_keeps_quality(mesh, nt.items[lead], i, p, q, sign, floor)) return false;
    for (uint32_t s = begin; s < end; ++s) {
        if (s == lead || tet_keeps_quality(mesh, nt.items[s], i, p, q, sign, floor)) continue;
        if (first != nullptr) *first = s;
        return false;
    }
    return true;
}

// How many of five points of tet t (its centroid and the points halfway from
// it to the corners), with node i at p, lie in a voxel of the tet's label:
// a count of its overlap with its voxels.
int voxel_overlap(const Grid& grid, const TetOut& mesh, size_t t, size_t i, const Vec3& p) {
    Vec3 c[4];
    Vec3 m = {0, 0, 0};
    for (int k = 0; k < 4; ++k) {
        const size_t v = size_t(mesh.tets[4 * t + size_t(k)]);
        c[k] = v == i ? p : position(mesh.P, v);
        for (int a = 0; a < 3; ++a) m[size_t(a)] += 0.25 * c[k][size_t(a)];
    }
    const KorDims& d = grid.dims;
    auto label_at = [&](const Vec3& x) {
        const long vi = std::lround(x[0] / d.vx), vj = std::lround(x[1] / d.vy), vk = std::lround(x[2] / d.vz);
        if (vi < 0 || vj < 0 || vk < 0 || vi >= d.nx || vj >= d.ny || vk >= d.nz) return 0;
        return int(grid.vol->labels[(size_t(vk) * size_t(d.ny) + size_t(vj)) * size_t(d.nx) + size_t(vi)]);
    };
    const int own = mesh.labels[t];
    int n = label_at(m) == own;
    for (int k = 0; k < 4; ++k) {
        Vec3 h;
        for (int a = 0; a < 3; ++a) h[size_t(a)] = 0.5 * (m[size_t(a)] + c[k][size_t(a)]);
        n += label_at(h) == own;
    }
    return n;
}

int star_overlap(const Grid& grid, const tess::NodeTets& nt, const TetOut& mesh, size_t i, const Vec3& p) {
    int n = 0;
    for (uint32_t s = nt.start[i]; s < nt.start[i + 1]; ++s) n += voxel_overlap(grid, mesh, nt.items[s], i, p);
    return n;
}

double vmin(const Grid& grid) { return std::min({double(grid.dims.vx), double(grid.dims.vy), double(grid.dims.vz)}); }

std::vector<int8_t> tet_signs(const TetOut& mesh) {
    std::vector<int8_t> sign(mesh.labels.size());
    tess::for_ranges(sign.size(), [&](uint64_t begin, uint64_t end) {
        for (uint64_t t = begin; t < end; ++t) {
            Vec3 c[4];
            for (int k = 0; k < 4; ++k) c[k] = position(mesh.P, size_t(mesh.tets[4 * t + uint64_t(k)]));
            sign[t] = int8_t(orientation(c));
        }
    });
    return sign;
}

void set_position(Nodes& nodes, TetOut& mesh, size_t i, const float q[3]) {
    std::copy_n(q, 3, &mesh.P[3 * i]);
    std::copy_n(q, 3, &nodes.P[3 * i]);
}

// What a node proposes: stay, move to q (at full or reduced length), stay
// because the quality guard refused every length, or stay because the
// boundary guard refused the lengths the quality guard let through (when
// chosen, or when committed after the earlier moves of its class).
enum class Kind : uint8_t { stay, move, shortened, refused, guarded };
struct Proposal {
    float q[3] = {0, 0, 0};
    Kind kind = Kind::stay;
    bool guard_cut = false;  // kept at a shorter length after the boundary guard refused a longer one
    bool sideways = false;   // kept with a step sideways after the quality guard refused the move along the normal
};

// Nodes a range of proposals: a class holds a few thousand nodes, each
// proposal tens of microseconds of quality and boundary tests, so small
// ranges share a class among every core.
constexpr uint64_t kProposalGrain = 32;

// The exterior boundary under the fit's moves: the exterior faces of each
// node and a SurfaceGuard over all of them at mesh.P. The fit keeps the tets,
// so the faces stay the same; after the moves of a colour class, the index
// also lists the faces of the moved nodes where they are now. The fit's node moves
// of one round reach the whole boundary, so the whole boundary is indexed
// once for the fit.
class BoundaryGuard {
public:
    BoundaryGuard(const KorDims& dims, const TetOut& mesh, const sliver::MeshTopology& topo, bool on, bool box)
        : dims_(dims), box_(box), mesh_P_(mesh.P) {
        if (!on) return;
        faces_ = exterior_faces(mesh, topo);
        if (faces_.empty()) return;
        of_node_.build(mesh.P.size() / 3, faces_.size() / 3, [&](size_t f, auto add) {
            for (int m = 0; m < 3; ++m) add(uint32_t(faces_[3 * f + size_t(m)]));
        });
        guard_ = std::make_unique<SurfaceGuard>(mesh.P, faces_);
    }

    bool on_boundary(size_t i) const { return guard_ && of_node_.start[i] != of_node_.start[i + 1]; }

    // Whether node i may go to q in a straight line without its exterior
    // faces meeting another part of the boundary (true off the boundary).
    // Reads only: the choices of a colour class run on every core.
    bool may_move(size_t i, const float q[3]) const {
        if (stays(mesh_P_, i, q)) return true;
        if (box_ && !tess::inside_voxel_box(dims_, q)) return false;
        if (!on_boundary(i)) return true;
        const double to[3] = {double(q[0]), double(q[1]), double(q[2])};
        return guard_->may_move(int32_t(i), to, faces_of(i));
    }

    // Makes the chosen moves of a colour class (entries `cls` of `movable`,
    // in node order): a move of a node on the boundary is kept when the
    // boundary as the earlier kept moves of the class leave it lets it
    // through, else it becomes `guarded` and the node stays. The moves were
    // found free against the boundary before the class, and the nodes of a
    // class share no face, so each move is tested on every core against
    // the earlier moves alone (assumed made); then, in node order, a move
    // is kept unless one of those it met was kept. The result is that of
    // testing and making the moves one by one.
    void commit(const std::vector<uint32_t>& cls, const std::vector<Movable>& movable,
                std::vector<Proposal>& proposal, Nodes& nodes, TetOut& mesh) {
        std::vector<uint32_t> sweeping;  // entries of cls: boundary nodes that move
        for (uint32_t k : cls) {
            const Proposal& p = proposal[k];
            if ((p.kind == Kind::move || p.kind == Kind::shortened) && on_boundary(movable[k].node) &&
                !stays(mesh.P, movable[k].node, p.q))
                sweeping.push_back(k);
        }
        if (!sweeping.empty()) decide_boundary_moves(sweeping, movable, proposal);
        for (uint32_t k : cls) {
            const Proposal& p = proposal[k];
            if (p.kind == Kind::move || p.kind == Kind::shortened) set_position(nodes, mesh, movable[k].node, p.q);
        }
        std::vector<int32_t> moved;  // the faces of the kept boundary moves
        for (uint32_t k : sweeping)
            if (proposal[k].kind != Kind::guarded) append_faces_of(movable[k].node, moved);
        if (!moved.empty()) guard_->shift(moved);
    }

private:
    // A move too short to change node i's float position: nothing sweeps.
    static bool stays(const std::vector<float>& P, size_t i, const float q[3]) {
        return P[3 * i] == q[0] && P[3 * i + 1] == q[1] && P[3 * i + 2] == q[2];
    }

    // Marks `guarded` the moves of `sweeping` (in node order) that meet a
    // kept earlier one.
    void decide_boundary_moves(const std::vector<uint32_t>& sweeping, const std::vector<Movable>& movable,
                               std::vector<Proposal>& proposal) {
        const size_t m = sweeping.size();
        SurfaceGuard::Batch& batch = batch_;
        batch.rank.resize(mesh_P_.size() / 3, -1);
        batch.to.resize(3 * m);
        batch.faces.clear();
        batch.start.assign(1, 0);
        for (size_t r = 0; r < m; ++r) {
            const size_t i = movable[sweeping[r]].node;
            batch.rank[i] = int32_t(r);
            std::copy_n(proposal[sweeping[r]].q, 3, &batch.to[3 * r]);
            append_faces_of(i, batch.faces);
            batch.start.push_back(uint32_t(batch.faces.size() / 3));
        }
        guard_->index_batch(batch);
        std::vector<std::vector<int32_t>> met(m);
        std::vector<uint8_t> flat(m, 0);
        pool::parallel_for_ranges(m, kProposalGrain, 0, [&](uint64_t begin, uint64_t end) {
            std::vector<int32_t> found;
            for (uint64_t r = begin; r < end; ++r) {
                const size_t i = movable[sweeping[r]].node;
                const float* q = proposal[sweeping[r]].q;
                const double to[3] = {double(q[0]), double(q[1]), double(q[2])};
                flat[r] = !guard_->earlier_moves_met(int32_t(i), to, faces_of(i), batch, found);
                met[r] = found;
            }
        });
        std::vector<uint8_t> kept(m, 0);
        for (size_t r = 0; r < m; ++r) {
            kept[r] = !flat[r] &&
                      std::none_of(met[r].begin(), met[r].end(), [&](int32_t e) { return kept[size_t(e)] != 0; });
            if (!kept[r]) proposal[sweeping[r]].kind = Kind::guarded;
            batch.rank[movable[sweeping[r]].node] = -1;
        }
    }

    // Appends node i's exterior faces (3 node ids each) to out.
    void append_faces_of(size_t i, std::vector<int32_t>& out) const {
        for (uint32_t s = of_node_.start[i]; s < of_node_.start[i + 1]; ++s)
            out.insert(out.end(), &faces_[3 * size_t(of_node_.items[s])], &faces_[3 * size_t(of_node_.items[s]) + 3]);
    }

    // Node i's exterior faces in the calling thread's scratch list (read
    // before the thread asks for another node's).
    const std::vector<int32_t>& faces_of(size_t i) const {
        thread_local std::vector<int32_t> out;
        out.clear();
        append_faces_of(i, out);
        return out;
    }

    KorDims dims_;
    bool box_;
    const std::vector<float>& mesh_P_;
    std::vector<int32_t> faces_;  // exterior faces, 3 node ids each
    tess::Csr of_node_;           // the exterior faces of each node
    std::unique_ptr<SurfaceGuard> guard_;
    SurfaceGuard::Batch batch_;  // the boundary moves of a class
};

// Colours of the movable nodes such that no two of one colour share a tet:
// greedy in node order, each node the smallest colour no earlier movable
// neighbour holds. Returns the movable entries grouped by colour.
std::vector<std::vector<uint32_t>> colour_classes(const tess::NodeTets& nt, const TetOut& mesh,
                                                  const std::vector<Movable>& movable) {
    constexpr uint32_t kNone = ~0u;
    std::vector<uint32_t> colour(mesh.P.size() / 3, kNone);
    std::vector<std::vector<uint32_t>> classes;
    std::vector<uint8_t> used;
    for (size_t k = 0; k < movable.size(); ++k) {
        const size_t i = movable[k].node;
        used.assign(classes.size() + 1, 0);
        for (uint32_t s = nt.start[i]; s < nt.start[i + 1]; ++s)
            for (int c = 0; c < 4; ++c) {
                const uint32_t other = colour[size_t(mesh.tets[4 * size_t(nt.items[s]) + size_t(c)])];
                if (other != kNone) used[other] = 1;
            }
        const uint32_t mine = uint32_t(std::find(used.begin(), used.end(), 0) - used.begin());
        colour[i] = mine;
        if (mine == classes.size()) classes.emplace_back();
        classes[mine].push_back(uint32_t(k));
    }
    return classes;
}

// Moves the movable nodes colour class by colour class: the nodes of a class
// share no tet, so they propose on every core from the positions the
// earlier classes left; then they move one by one in node order, a node on
// the boundary only where the boundary guard, asked again against the
// moves made before it, lets it through. The result is one thread's.
// Returns the proposals' kinds counted, then the moves kept shorter because
// of the boundary guard and the moves kept with a step sideways.
template <class Propose>
std::array<uint64_t, 7> move_in_passes(const tess::NodeTets& nt, Nodes& nodes, TetOut& mesh, BoundaryGuard& guard,
                                       const std::vector<Movable>& movable, Propose propose) {
    std::array<uint64_t, 7> counts{};
    std::vector<Proposal> proposal(movable.size());
    const std::vector<std::vector<uint32_t>> classes = colour_classes(nt, mesh, movable);
    for (const std::vector<uint32_t>& cls : classes) {
        pool::parallel_for_ranges(cls.size(), kProposalGrain, 0, [&](uint64_t begin, uint64_t end) {
            for (uint64_t k = begin; k < end; ++k) proposal[cls[k]] = propose(movable[cls[k]]);
        });
        guard.commit(cls, movable, proposal, nodes, mesh);
        for (uint32_t k : cls) {
            const Proposal& p = proposal[k];
            ++counts[size_t(p.kind)];
            counts[5] += p.kind != Kind::guarded && p.guard_cut;
            counts[6] += (p.kind == Kind::move || p.kind == Kind::shortened) && p.sideways;
        }
    }
    return counts;
}

// One sweep of moves along the surface normals that raise the overlap of
// the node's tets with the voxels of their labels.
void align_round(const Grid& grid, Nodes& nodes, TetOut& mesh, const InterfaceFitParams& params,
                 const tess::NodeTets& nt, BoundaryGuard& guard, InterfaceFitStats& stats) {
    std::vector<Movable> movable;
    std::vector<Pair> pairs;
    round_nodes(grid, nodes, mesh, params, nt, movable, pairs);
    if (!params.align_outside)
        movable.erase(std::remove_if(movable.begin(), movable.end(), [&](const Movable& m) { return pairs[m.pair].b == 0; }),
                      movable.end());
    const std::vector<int8_t> sign = tet_signs(mesh);
    const double step = params.align_step * vmin(grid);
    const auto counts = move_in_passes(nt, nodes, mesh, guard, movable, [&](const Movable& m) {
        Proposal best;
        const size_t i = m.node;
        const Vec3 p = position(mesh.P, i);
        int score_best = star_overlap(grid, nt, mesh, i, p);
        const double len = norm(m.grad);
        for (int k = 1; k <= params.align_steps; ++k)
            for (int dir = -1; dir <= 1; dir += 2) {
                const double s = dir * k * step / len;
                const float q[3] = {float(p[0] + s * m.grad[0]), float(p[1] + s * m.grad[1]),
                                    float(p[2] + s * m.grad[2])};
                const Vec3 qd = {double(q[0]), double(q[1]), double(q[2])};
                const int score = star_overlap(grid, nt, mesh, i, qd);
                if (score <= score_best || !move_keeps_quality(nt, mesh, i, qd, sign, params.align_floor) ||
                    !guard.may_move(i, q))
                    continue;
                score_best = score;
                std::copy_n(q, 3, best.q);
                best.kind = Kind::move;
            }
        return best;
    });
    stats.aligned += counts[size_t(Kind::move)];
    stats.guarded += counts[size_t(Kind::guarded)];
}

// The boundary of a label that touches the voxel box lies on the box
// planes: the smooth fields round the rim where two labels meet the outside
// off the plane, and the fit cannot bring it back, since its nodes are
// junctions. A boundary node within kSnapReach voxels of a box face, whose
// exterior faces look out through that face and whose nearest voxel holds
// a label, moves onto the face (onto each such face) where no tet of its
// star gets worse (the alignment's floor) and the boundary guard lets it;
// kSnapSweeps sweeps, as a move refused next to a node still off the plane
// may pass once that node has moved. (At the fit's own floor the snapped
// rims lower the tets' floors, and the fit then falls further short.)
constexpr double kSnapReach = 0.5;
constexpr int kSnapSweeps = 2;

// The label of the voxel nearest p, clamped into the grid.
int clamped_voxel_label(const Grid& grid, const Vec3& p) {
    const KorDims& d = grid.dims;
    const double v[3] = {double(d.vx), double(d.vy), double(d.vz)};
    const long n[3] = {d.nx, d.ny, d.nz};
    size_t at[3];
    for (int a = 0; a < 3; ++a) at[a] = size_t(std::clamp(std::lround(p[size_t(a)] / v[a]), 0L, n[a] - 1));
    return int(grid.vol->labels[(at[2] * size_t(d.ny) + at[1]) * size_t(d.nx) + at[0]]);
}

// Where node i would go onto the box faces it faces (the node's position
// when none): `out` is the sum of its star's volume gradients, which points
// out of the mesh through its exterior faces (zero inside the mesh).
Vec3 onto_box_faces(const Grid& grid, const Vec3& p, const Vec3& out, double scale) {
    const KorDims& d = grid.dims;
    const double v[3] = {double(d.vx), double(d.vy), double(d.vz)};
    Vec3 q = p;
    if (!(norm(out) > 1e-9 * scale) || clamped_voxel_label(grid, p) == 0) return q;
    for (int a = 0; a < 3; ++a) {
        const double lo = tess::voxel_box_low(d, a), hi = tess::voxel_box_high(d, a);
        if (p[size_t(a)] - lo < kSnapReach * v[a] && out[size_t(a)] < 0) q[size_t(a)] = lo;
        if (hi - p[size_t(a)] < kSnapReach * v[a] && out[size_t(a)] > 0) q[size_t(a)] = hi;
    }
    return q;
}

// The sum of the volume gradients of node i's star and their lengths.
Vec3 star_outward(const tess::NodeTets& nt, const TetOut& mesh, size_t i, double& scale) {
    Vec3 sum = {0, 0, 0};
    scale = 0;
    for (uint32_t e = nt.start[i]; e < nt.start[i + 1]; ++e) {
        const Vec3 g = corner_gradient(mesh, nt.items[e], i);
        for (int a = 0; a < 3; ++a) sum[size_t(a)] += g[size_t(a)];
        scale += norm(g);
    }
    return sum;
}

// The nodes near a box face (within kSnapReach voxels), as movable entries.
std::vector<Movable> near_box_faces(const Grid& grid, const TetOut& mesh, const tess::NodeTets& nt, size_t n) {
    const KorDims& d = grid.dims;
    const double v[3] = {double(d.vx), double(d.vy), double(d.vz)};
    std::vector<Movable> near;
    for (size_t i = 0; i < n; ++i) {
        if (nt.start[i] == nt.start[i + 1]) continue;
        const Vec3 p = position(mesh.P, i);
        for (int a = 0; a < 3; ++a)
            if (p[size_t(a)] - tess::voxel_box_low(d, a) < kSnapReach * v[a] ||
                tess::voxel_box_high(d, a) - p[size_t(a)] < kSnapReach * v[a]) {
                near.push_back({uint32_t(i), 0, {0, 0, 0}});
                break;
            }
    }
    return near;
}

void snap_to_box_faces(const Grid& grid, Nodes& nodes, TetOut& mesh, const InterfaceFitParams& params,
                       const tess::NodeTets& nt, BoundaryGuard& guard, InterfaceFitStats& stats) {
    const size_t n = std::min(nodes.P.size(), mesh.P.size()) / 3;
    std::vector<Movable> near = near_box_faces(grid, mesh, nt, n);
    keep_flagged(near, params.only);
    if (near.empty()) return;
    const std::vector<int8_t> sign = tet_signs(mesh);
    for (int sweep = 0; sweep < kSnapSweeps; ++sweep) {
        const auto counts = move_in_passes(nt, nodes, mesh, guard, near, [&](const Movable& m) {
            Proposal r;
            const size_t i = m.node;
            const Vec3 p = position(mesh.P, i);
            double scale = 0;
            const Vec3 out = star_outward(nt, mesh, i, scale);
            const Vec3 q = onto_box_faces(grid, p, out, scale);
            const float qf[3] = {float(q[0]), float(q[1]), float(q[2])};
            if (qf[0] == mesh.P[3 * i] && qf[1] == mesh.P[3 * i + 1] && qf[2] == mesh.P[3 * i + 2]) return r;
            const Vec3 qd = {double(qf[0]), double(qf[1]), double(qf[2])};
            r.kind = Kind::refused;
            if (!move_keeps_quality(nt, mesh, i, qd, sign, params.align_floor)) return r;
            if (!guard.may_move(i, qf)) {
                r.kind = Kind::guarded;
                return r;
            }
            std::copy_n(qf, 3, r.q);
            r.kind = Kind::move;
            return r;
        });
        stats.snapped += counts[size_t(Kind::move)];
        if (counts[size_t(Kind::move)] == 0) break;
    }
}

// The offset of each pair of regions from the current volume deficits
// (see the top of the file), clamped to +-cap.
std::vector<double> pair_offsets(const std::vector<Movable>& movable, const std::vector<Pair>& pairs, const Fidelity& f,
                                 double cap) {
    size_t L = f.reference.size();
    for (const Pair& p : pairs) L = std::max(L, size_t(p.a) + 1);
    std::vector<double> deficit(L, 0.0), weight(pairs.size(), 0.0);
    for (size_t l = 1; l < L; ++l) {
        const double ref = l < f.reference.size() ? f.reference[l] : 0.0;
        const double vol = l < f.volume.size() ? f.volume[l] : 0.0;
        deficit[l] = ref > 0 ? ref - vol : 0.0;
    }
    for (const Movable& m : movable) weight[m.pair] += norm(m.grad);
    std::vector<uint8_t> touched(L, 0);  // a region with no movable node keeps its deficit out
    for (size_t p = 0; p < pairs.size(); ++p)
        if (weight[p] > 0) touched[size_t(pairs[p].a)] = touched[size_t(pairs[p].b)] = 1;
    for (size_t l = 1; l < L; ++l)
        if (!touched[l]) deficit[l] = 0.0;
    const std::vector<double> phi = region_potentials(pairs, weight, deficit);
    std::vector<double> offset(pairs.size());
    for (size_t p = 0; p < pairs.size(); ++p)
        offset[p] = std::clamp(phi[size_t(pairs[p].a)] - phi[size_t(pairs[p].b)], -cap, cap);
    return offset;
}

// Where a tet of a node's star sits at the quality floor, every move along
// the normal may lower it, while the same move with a step sideways (along
// the surface, which leaves the volume change as it is to first order)
// raises it: a thin region whose nodes all hold such tets would otherwise
// stay short. kSideways directions around the normal, steps of
// kSidewaysReach times the move's length; the parts across the box faces
// the node lies on dropped, so it stays on them.
constexpr int kSideways = 8;
constexpr double kSidewaysReach = 2.0;

std::array<Vec3, kSideways> sideways(const Vec3& g, unsigned box_axes) {
    auto unit = [](const Vec3& x) {
        const double l = norm(x);
        return l > 0 ? Vec3{x[0] / l, x[1] / l, x[2] / l} : Vec3{0, 0, 0};
    };
    const Vec3 n = unit(g);
    const Vec3 u = unit(cross(n, std::fabs(n[0]) < 0.6 ? Vec3{1, 0, 0} : Vec3{0, 1, 0}));
    const Vec3 w = cross(n, u);
    std::array<Vec3, kSideways> out;
    for (int k = 0; k < kSideways; ++k) {
        const double c = std::cos(2 * M_PI * k / kSideways), s = std::sin(2 * M_PI * k / kSideways);
        Vec3 x = {c * u[0] + s * w[0], c * u[1] + s * w[1], c * u[2] + s * w[2]};
        for (int a = 0; a < 3; ++a)
            if (box_axes & (1u << a)) x[size_t(a)] = 0;
        out[size_t(k)] = x;
    }
    return out;
}

// Whether a node of node i's star lies on a face of the voxel box: only
// there do the sideways steps pay (elsewhere a node at the floor has room
// along the normal in a later round, and the steps cost up to 24 more
// quality checks per refused node).
bool star_on_box_faces(const KorDims& d, const tess::NodeTets& nt, const TetOut& mesh, size_t i) {
    for (uint32_t s = nt.start[i]; s < nt.start[i + 1]; ++s)
        for (int k = 0; k < 4; ++k)
            if (box_face_axes(d, position(mesh.P, size_t(mesh.tets[4 * size_t(nt.items[s]) + size_t(k)]))) != 0)
                return true;
    return false;
}

// One round: the offsets from the current deficits, then the moves, each
// shortened to a half and a quarter when the guard refuses it, each length
// also tried with a step sideways where the quality guard refuses it
// along the normal.
void fit_round(const Grid& grid, Nodes& nodes, TetOut& mesh, const InterfaceFitParams& params,
               const tess::NodeTets& nt, BoundaryGuard& guard, const Fidelity& f, InterfaceFitStats& stats) {
    std::vector<Movable> movable;
    std::vector<Pair> pairs;
    round_nodes(grid, nodes, mesh, params, nt, movable, pairs);
    const std::vector<double> offset = pair_offsets(movable, pairs, f, params.step_cap * vmin(grid));
    const std::vector<int8_t> sign = tet_signs(mesh);
    const auto counts = move_in_passes(nt, nodes, mesh, guard, movable, [&](const Movable& m) {
        Proposal r;
        const double t = offset[m.pair];
        if (t == 0) return r;
        const size_t i = m.node;
        const Vec3 p = position(mesh.P, i);
        const double len = norm(m.grad);
        r.kind = Kind::refused;
        uint32_t blocker = ~0u;  // the star entry that refused the last trial
        bool sidestep = false;   // decided when the full move along the normal is refused
        std::array<Vec3, kSideways> side{};
        for (int c = 0; c < 3 * (kSideways + 1); ++c) {
            const int half = c / (kSideways + 1), way = c % (kSideways + 1);
            if (c == 1) {
                sidestep = params.voxel_box && star_on_box_faces(grid.dims, nt, mesh, i);
                if (sidestep) side = sideways(m.grad, box_face_axes(grid.dims, p));
            }
            if (way > 0 && !sidestep) continue;
            const double s = t / len / double(1 << half);
            const double w = way == 0 ? 0.0 : kSidewaysReach * std::fabs(t) / double(1 << half);
            const Vec3 x = way == 0 ? Vec3{0, 0, 0} : side[size_t(way - 1)];
            const float q[3] = {float(p[0] + s * m.grad[0] + w * x[0]), float(p[1] + s * m.grad[1] + w * x[1]),
                                float(p[2] + s * m.grad[2] + w * x[2])};
            const Vec3 qd = {double(q[0]), double(q[1]), double(q[2])};
            if (!move_keeps_quality(nt, mesh, i, qd, sign, params.angle_floor, &blocker)) continue;
            if (!guard.may_move(i, q)) {
                r.kind = Kind::guarded;
                r.guard_cut = true;
                continue;
            }
            std::copy_n(q, 3, r.q);
            r.kind = half == 0 ? Kind::move : Kind::shortened;
            r.sideways = way != 0;
            break;
        }
        return r;
    });
    stats.moves += counts[size_t(Kind::move)] + counts[size_t(Kind::shortened)];
    stats.shortened += counts[size_t(Kind::shortened)];
    stats.refused += counts[size_t(Kind::refused)];
    stats.guarded += counts[size_t(Kind::guarded)];
    stats.guard_shortened += counts[5];
    stats.sideways += counts[6];
}

}  // namespace

InterfaceFitStats fit_interfaces(const Grid& grid, Nodes& nodes, TetOut& mesh, const InterfaceFitParams& params,
                                 const sliver::MeshTopology* topo) {
    const auto t0 = timing::Clock::now();
    InterfaceFitStats stats;
    if (grid.vol == nullptr || mesh.labels.empty()) return stats;
    // the tets of each node; exterior_faces looks up the face neighbours it needs
    const size_t n = std::min(nodes.P.size(), mesh.P.size()) / 3;
    std::unique_ptr<sliver::MeshTopology> own;
    if (topo == nullptr) {
        const std::vector<uint8_t> no_neighbours(n, 0);
        own = std::make_unique<sliver::MeshTopology>(n, mesh, &no_neighbours);
        topo = own.get();
    }
    const sliver::MeshTopology& nt = *topo;
    BoundaryGuard guard(grid.dims, mesh, nt, params.boundary_guard, params.voxel_box);
    Fidelity f = measure_fidelity(grid, mesh);
    stats.max_error_before = f.max_error_kept;
    if (params.voxel_box) {
        snap_to_box_faces(grid, nodes, mesh, params, nt, guard, stats);
        f = measure_fidelity(grid, mesh);
    }
    for (int r = 0; r < params.iterations; ++r) {
        if (r < params.align_rounds) {
            align_round(grid, nodes, mesh, params, nt, guard, stats);
            f = measure_fidelity(grid, mesh);
        } else if (!(f.max_error_kept > params.tolerance)) {
            break;
        }
        fit_round(grid, nodes, mesh, params, nt, guard, f, stats);
        ++stats.rounds;
        f = measure_fidelity(grid, mesh);
    }
    stats.max_error_after = f.max_error_kept;
    stats.ms = timing::ms_since(t0);
    return stats;
}

}  // namespace tn
