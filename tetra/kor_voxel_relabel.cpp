// Tets relabelled by their centroid voxel where a face neighbour carries
// that label (see the header).
#include "tetra/kor_voxel_relabel.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "tetra/detail/mesh_topology.h"
#include "tetra/detail/parallel.h"
#include "tetra/kor_fidelity.h"

namespace tn {

namespace {

// The label tet t takes in this pass: its centroid voxel's label when that is
// a region (not the outside) other than its own and at least min_faces of
// its faces lie against that region; its own label otherwise.
int32_t proposed_label(const Grid& grid, const TetOut& mesh, const sliver::MeshTopology& topo, size_t t,
                       int min_faces) {
    const int32_t own = mesh.labels[t];
    double c[3];
    tet_volume(mesh, t, c);
    const int32_t voxel = voxel_label_at(grid, c);
    if (voxel <= 0 || voxel == own) return own;
    int faces = 0;
    for (int k = 0; k < 4; ++k) faces += topo.other_label(mesh, t, k) == voxel;
    return faces >= min_faces ? voxel : own;
}

// One pass: every tet's proposal from the same labels, then the changes of
// any label that would lose its last tet are dropped. Returns the changes
// kept and adds the dropped ones to `kept`.
uint64_t relabel_pass(const Grid& grid, TetOut& mesh, const sliver::MeshTopology& topo, int min_faces,
                      uint64_t& kept) {
    const size_t ntet = mesh.labels.size();
    std::vector<int32_t> next(ntet);
    tess::for_ranges(ntet, [&](uint64_t begin, uint64_t end) {
        for (uint64_t t = begin; t < end; ++t) next[t] = proposed_label(grid, mesh, topo, size_t(t), min_faces);
    });
    int32_t top = 0;
    for (size_t t = 0; t < ntet; ++t) top = std::max({top, mesh.labels[t], next[t]});
    std::vector<uint64_t> count(size_t(top) + 1, 0), leaving(size_t(top) + 1, 0);
    for (size_t t = 0; t < ntet; ++t) {
        ++count[size_t(mesh.labels[t])];
        if (next[t] != mesh.labels[t]) ++leaving[size_t(mesh.labels[t])];
    }
    uint64_t changed = 0;
    for (size_t t = 0; t < ntet; ++t) {
        const int32_t own = mesh.labels[t];
        if (next[t] == own) continue;
        if (leaving[size_t(own)] >= count[size_t(own)]) {
            ++kept;
            continue;
        }
        mesh.labels[t] = next[t];
        ++changed;
    }
    return changed;
}

}  // namespace

VoxelRelabelStats relabel_by_voxels(const Grid& grid, TetOut& mesh, const VoxelRelabelParams& params) {
    const auto t0 = std::chrono::steady_clock::now();
    VoxelRelabelStats stats;
    if (grid.vol == nullptr || mesh.labels.empty()) return stats;
    const sliver::MeshTopology topo(mesh.P.size() / 3, mesh);
    for (int r = 0; r < params.rounds; ++r) {
        const uint64_t changed = relabel_pass(grid, mesh, topo, params.min_faces, stats.kept);
        ++stats.rounds;
        stats.relabelled += changed;
        if (changed == 0) break;
    }
    stats.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return stats;
}

bool voxel_relabel_enabled() {
    const char* v = std::getenv("KOR_VOXEL_RELABEL");
    return v == nullptr || std::atoi(v) != 0;
}

}  // namespace tn
