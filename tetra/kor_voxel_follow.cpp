// Relabel-and-fit cycles (see the header).
#include "tetra/kor_voxel_follow.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "tetra/detail/mesh_topology.h"
#include "tetra/kor_finishing.h"

namespace tn {

namespace {

void add_relabel(VoxelRelabelStats& sum, const VoxelRelabelStats& r) {
    sum.relabelled += r.relabelled;
    sum.peeled += r.peeled;
    sum.kept += r.kept;
    sum.rounds += r.rounds;
    sum.ms += r.ms;
}

void add_fit(InterfaceFitStats& sum, const InterfaceFitStats& r, bool first) {
    sum.moves += r.moves;
    sum.shortened += r.shortened;
    sum.refused += r.refused;
    sum.aligned += r.aligned;
    sum.guarded += r.guarded;
    sum.guard_shortened += r.guard_shortened;
    sum.rounds = std::max(sum.rounds, r.rounds);
    sum.ms += r.ms;
    if (first) sum.max_error_before = r.max_error_before;
    sum.max_error_after = r.max_error_after;
}

// Nodes all of whose faces lie inside one region: no face on the outside or
// between two labels holds them. Peeling and relabelling leave nodes of the
// interior type on region surfaces; those must not move here.
std::vector<uint8_t> nodes_inside_regions(const TetOut& mesh) {
    const size_t n = mesh.P.size() / 3;
    const sliver::MeshTopology topo(n, mesh);
    std::vector<uint8_t> used(n, 0), surface(n, 0);
    for (size_t t = 0; t < mesh.labels.size(); ++t)
        for (int k = 0; k < 4; ++k) {
            used[size_t(mesh.tets[4 * t + size_t(k)])] = 1;
            if (topo.other_label(mesh, t, k) == mesh.labels[t]) continue;
            for (int m = 0; m < 3; ++m) surface[size_t(mesh.tets[4 * t + size_t(sliver::kFace[k][m])])] = 1;
        }
    for (size_t i = 0; i < n; ++i) used[i] = used[i] && !surface[i];
    return used;
}

}  // namespace

VoxelFollowStats follow_voxels(const Grid& grid, Nodes& nodes, TetOut& mesh, const VoxelFollowParams& params) {
    VoxelFollowStats stats;
    const int cycles = grid.vol == nullptr ? 1 : std::max(params.cycles, 1);
    for (int c = 0; c < cycles; ++c) {
        if (c > 0 && c + 1 == cycles && params.interior_passes > 0) {
            // the fits left the tets behind the surfaces stretched: smooth
            // them before the last relabelling, which hands back the tets
            // whose centroid these moves take across a voxel face
            const std::vector<uint8_t> inside = nodes_inside_regions(mesh);
            stats.interior_moves = uint64_t(smooth_interior(grid, nodes, mesh, params.interior_passes, &inside, true));
        }
        if (grid.vol != nullptr) {
            const VoxelRelabelStats r = relabel_by_voxels(grid, mesh, params.relabel);
            add_relabel(stats.relabel, r);
            // the fit after the last change has run: nothing is left to follow
            if (c > 0 && r.relabelled + r.peeled == 0) break;
        }
        add_fit(stats.fit, fit_interfaces(grid, nodes, mesh, params.fit), c == 0);
        ++stats.cycles;
    }
    return stats;
}

int voxel_follow_cycles() {
    const char* v = std::getenv("KOR_VOXEL_CYCLES");
    return v == nullptr ? VoxelFollowParams().cycles : std::max(std::atoi(v), 1);
}

int voxel_follow_interior_passes() {
    const char* v = std::getenv("KOR_VOXEL_INTERIOR_PASSES");
    return v == nullptr ? VoxelFollowParams().interior_passes : std::max(std::atoi(v), 0);
}

}  // namespace tn
