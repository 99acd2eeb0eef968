// Tets relabelled by their centroid voxel where a face neighbour carries
// that label (see the header).
#include "tetra/kor_voxel_relabel.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "pool/stopwatch.h"
#include "tetra/detail/mesh_topology.h"
#include "tetra/detail/parallel.h"
#include "tetra/kor_fidelity.h"

namespace tn {

namespace {

// Nodes with a face on the outside, each node deciding from its own tets
// (on every core).
std::vector<uint8_t> boundary_nodes(const TetOut& mesh, const sliver::MeshTopology& topo) {
    std::vector<uint8_t> flag(mesh.P.size() / 3, 0);
    tess::for_ranges(std::min(flag.size(), topo.start.size() - 1), [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i)
            for (uint32_t s = topo.start[i]; s < topo.start[i + 1] && !flag[i]; ++s) {
                const size_t t = topo.items[s];
                for (int k = 0; k < 4; ++k)
                    if (topo.nb[4 * t + size_t(k)] == sliver::kNone && mesh.tets[4 * t + size_t(k)] != int32_t(i))
                        flag[i] = 1;
            }
    });
    return flag;
}

// Whether the edge of nodes a and b lies on the outside: a face of one of
// a's tets holds both and has no tet on its other side.
bool boundary_edge(const TetOut& mesh, const sliver::MeshTopology& topo, int32_t a, int32_t b) {
    for (uint32_t s = topo.start[size_t(a)]; s < topo.start[size_t(a) + 1]; ++s) {
        const size_t u = topo.items[s];
        for (int k = 0; k < 4; ++k) {
            const int32_t apex = mesh.tets[4 * u + size_t(k)];
            if (apex == a || apex == b || topo.nb[4 * u + size_t(k)] != sliver::kNone) continue;
            for (int m = 0; m < 4; ++m)
                if (mesh.tets[4 * u + size_t(m)] == b) return true;
        }
    }
    return false;
}

// Whether tet t may leave the mesh with the boundary staying a manifold:
// one face on the outside and the corner opposite it inside the mesh (its
// three other faces take the place of the one), or two faces on the outside
// and the edge between the other two inside the mesh (the other two faces
// take their place).
bool peelable(const TetOut& mesh, const sliver::MeshTopology& topo, const std::vector<uint8_t>& boundary, size_t t) {
    int outside[4], n = 0;
    for (int k = 0; k < 4; ++k) {
        const int32_t u = topo.nb[4 * t + size_t(k)];
        if (u == sliver::kCrowded) return false;
        if (u == sliver::kNone) outside[n++] = k;
    }
    const int32_t* q = &mesh.tets[4 * t];
    if (n == 1) return !boundary[size_t(q[outside[0]])];
    if (n == 2) return !boundary_edge(mesh, topo, q[outside[0]], q[outside[1]]);
    return false;
}

// The label tet t takes in this pass: its centroid voxel's label when that is
// a region other than its own and at least min_faces of its faces lie
// against that region; with `peel`, 0 (it leaves the mesh) when the voxel is
// outside and the tet is peelable; its own label otherwise.
int32_t proposed_label(const Grid& grid, const TetOut& mesh, const sliver::MeshTopology& topo,
                       const std::vector<uint8_t>& boundary, size_t t, const VoxelRelabelParams& params) {
    const int32_t own = mesh.labels[t];
    double c[3];
    tet_volume(mesh, t, c);
    const int32_t voxel = voxel_label_at(grid, c);
    if (voxel == own) return own;
    if (voxel == 0) return params.peel && peelable(mesh, topo, boundary, t) ? 0 : own;
    int faces = 0;
    for (int k = 0; k < 4; ++k) faces += topo.other_label(mesh, t, k) == voxel;
    return faces >= params.min_faces ? voxel : own;
}

// Of the tets proposed to leave, those that share no node with one of lower
// index leave in this pass (two going at once could pinch the boundary).
void spread_peels(const TetOut& mesh, std::vector<int32_t>& next) {
    constexpr uint32_t kFree = ~0u;
    std::vector<uint32_t> first(mesh.P.size() / 3, kFree);
    for (size_t t = 0; t < next.size(); ++t)
        if (next[t] == 0)
            for (int k = 0; k < 4; ++k) {
                uint32_t& f = first[size_t(mesh.tets[4 * t + size_t(k)])];
                f = std::min(f, uint32_t(t));
            }
    for (size_t t = 0; t < next.size(); ++t) {
        if (next[t] != 0) continue;
        for (int k = 0; k < 4; ++k)
            if (first[size_t(mesh.tets[4 * t + size_t(k)])] != uint32_t(t)) next[t] = mesh.labels[t];
    }
}

// One pass: every tet's proposal from the same labels, then the changes of
// any label that would lose its last tet are dropped, and the tets that
// leave are dropped from the mesh. Returns the relabelled and the peeled
// tets and adds the changes dropped to `kept`.
std::pair<uint64_t, uint64_t> relabel_pass(const Grid& grid, TetOut& mesh, sliver::MeshTopology& topo,
                                           const VoxelRelabelParams& params, uint64_t& kept,
                                           std::vector<uint8_t>* changed) {
    const std::vector<uint8_t> boundary = params.peel ? boundary_nodes(mesh, topo) : std::vector<uint8_t>();
    const size_t ntet = mesh.labels.size();
    std::vector<int32_t> next(ntet);
    tess::for_ranges(ntet, [&](uint64_t begin, uint64_t end) {
        for (uint64_t t = begin; t < end; ++t) next[t] = proposed_label(grid, mesh, topo, boundary, size_t(t), params);
    });
    if (params.peel) spread_peels(mesh, next);
    int32_t top = 0;
    for (size_t t = 0; t < ntet; ++t) top = std::max({top, mesh.labels[t], next[t]});
    std::vector<uint64_t> count(size_t(top) + 1, 0), leaving(size_t(top) + 1, 0);
    for (size_t t = 0; t < ntet; ++t) {
        ++count[size_t(mesh.labels[t])];
        if (next[t] != mesh.labels[t]) ++leaving[size_t(mesh.labels[t])];
    }
    uint64_t relabelled = 0, peeled = 0;
    std::vector<uint8_t> gone(ntet, 0);
    for (size_t t = 0; t < ntet; ++t) {
        const int32_t own = mesh.labels[t];
        if (next[t] == own) continue;
        if (leaving[size_t(own)] >= count[size_t(own)]) {
            ++kept;
            continue;
        }
        if (changed != nullptr)
            for (int k = 0; k < 4; ++k) (*changed)[size_t(mesh.tets[4 * t + size_t(k)])] = 1;
        if (next[t] == 0) {
            gone[t] = 1;
            ++peeled;
        } else {
            mesh.labels[t] = next[t];
            ++relabelled;
        }
    }
    if (peeled > 0) {
        sliver::compact_tets(mesh, gone);
        topo.drop_tets(mesh, gone);
    }
    return {relabelled, peeled};
}

}  // namespace

VoxelRelabelStats relabel_by_voxels(const Grid& grid, TetOut& mesh, const VoxelRelabelParams& params,
                                    std::vector<uint8_t>* changed, sliver::MeshTopology* topo) {
    const auto t0 = timing::Clock::now();
    VoxelRelabelStats stats;
    if (grid.vol == nullptr || mesh.labels.empty()) return stats;
    if (changed != nullptr) changed->resize(mesh.P.size() / 3, 0);
    std::unique_ptr<sliver::MeshTopology> own;
    if (topo == nullptr) {
        own = std::make_unique<sliver::MeshTopology>(mesh.P.size() / 3, mesh);
        topo = own.get();
    }
    // each pass updates the topology for the tets it peels
    for (int r = 0; r < params.rounds; ++r) {
        const auto [relabelled, peeled] = relabel_pass(grid, mesh, *topo, params, stats.kept, changed);
        ++stats.rounds;
        stats.relabelled += relabelled;
        stats.peeled += peeled;
        if (relabelled + peeled == 0) break;
    }
    stats.ms = timing::ms_since(t0);
    return stats;
}

}  // namespace tn
