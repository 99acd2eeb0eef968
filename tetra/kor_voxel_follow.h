// The voxel-following cycles before the finishing of a labelled mesh: tets
// take their centroid voxel's label (and, with peeling, tets on the outside
// over outside voxels leave the mesh), then the interface fit brings the
// region volumes back to their voxel counts, and again. The fit closes a
// volume deficit by moving a whole interface outwards, so some of its tets'
// centroids cross into voxels of the other side; the next relabelling hands
// exactly those tets over and the next fit spreads the deficit over the rest.
// The cycles end when a relabelling changes no tet, or after `cycles`. The
// fits stretch the tets behind the surfaces they move; before the last cycle
// the nodes inside one region are smoothed, and that cycle hands back the
// tets whose centroid the smoothing took across a voxel face. The fits
// before the last run one round (the next relabelling changes the volumes
// again anyway), and after the first cycle a fit moves only the nodes near
// the tets the relabelling just changed: the rest of the surfaces were
// fitted already. Should that leave a region off its voxel volume (one no
// changed tet comes near), the last fit is finished on every node.
#pragma once

#include <cstdint>

#include "particles/kor_grid.h"
#include "particles/kor_particles.h"
#include "tetra/kor_interface_fit.h"
#include "tetra/kor_tetra.h"
#include "tetra/kor_voxel_relabel.h"

namespace tn {

struct VoxelFollowParams {
    int cycles = 4;  // relabel-and-fit cycles at most (1: one relabelling, then the fit)
    int interior_passes = 6;  // interior smoothing passes before the last cycle, on nodes inside one region (0: none)
    int early_rounds = 1;     // fit rounds at most in the cycles before the last (the last runs fit.iterations)
    int rings = 2;            // after the first cycle, the fit moves only nodes within this many rings of tets
                              // around the tets the relabelling changed (negative: every node)
    VoxelRelabelParams relabel;
    InterfaceFitParams fit;
};

struct VoxelFollowStats {
    int32_t cycles = 0;       // cycles run (a relabelling that changed nothing ends them and is not counted)
    VoxelRelabelStats relabel;  // summed over the cycles (rounds and ms too)
    uint64_t interior_moves = 0;  // moves of the smoothing before the last cycle
    InterfaceFitStats fit;      // moves, refusals and ms summed; rounds: the most of one fit; errors: before the first fit, after the last
};

// Runs the cycles on mesh (nodes.P follows mesh.P as in the fit). Without a
// label image, only the fit runs. Deterministic; 1 thread = every core.
VoxelFollowStats follow_voxels(const Grid& grid, Nodes& nodes, TetOut& mesh, const VoxelFollowParams& params);

}  // namespace tn
