// Relabel-and-fit cycles (see the header).
#include "tetra/kor_voxel_follow.h"

#include <algorithm>
#include <cstdlib>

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
    sum.rounds = std::max(sum.rounds, r.rounds);
    sum.ms += r.ms;
    if (first) sum.max_error_before = r.max_error_before;
    sum.max_error_after = r.max_error_after;
}

}  // namespace

VoxelFollowStats follow_voxels(const Grid& grid, Nodes& nodes, TetOut& mesh, const VoxelFollowParams& params) {
    VoxelFollowStats stats;
    const int cycles = grid.vol == nullptr ? 1 : std::max(params.cycles, 1);
    for (int c = 0; c < cycles; ++c) {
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

}  // namespace tn
