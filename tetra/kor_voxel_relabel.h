// Tets labelled by the voxel under their centroid: a step before the
// interface fit. The tessellation labels tets from their nodes and the smooth
// label fields, which round off the voxels' staircase; a tet whose centroid
// lies in a voxel of the region across one of its faces is given that
// region's label, and a tet on the outside whose centroid lies in an outside
// voxel leaves the mesh where the boundary stays a closed manifold, so the
// surfaces follow the voxels a tet at a time. No label loses its last tet,
// and the fit that follows brings the region volumes back to their voxel
// counts.
#pragma once

#include <cstdint>
#include <vector>

#include "particles/kor_grid.h"
#include "tetra/kor_tetra.h"

namespace tn {

namespace sliver {
struct MeshTopology;
}

struct VoxelRelabelParams {
    int min_faces = 1;  // faces a tet must share with the voxel's region
    int rounds = 8;     // passes at most, each deciding from the labels the last one left
    bool peel = false;  // tets on the outside whose centroid voxel is outside leave the mesh
};

struct VoxelRelabelStats {
    uint64_t relabelled = 0;  // tets given their centroid voxel's label
    uint64_t peeled = 0;      // tets that left the mesh
    uint64_t kept = 0;        // tets left as they were so that their label keeps a tet
    int32_t rounds = 0;
    double ms = 0;
};

// Relabels tets of mesh against grid.vol (no-op without a label image).
// Node positions and the tets themselves are unchanged. Deterministic; the
// decisions of a pass use every core and do not depend on their order.
// With `changed`, the corners of every tet that changed label or left the
// mesh are flagged in it (one entry per node; flags already set stay). With
// `topo`, the caller's tets of each node and face links of mesh are used
// and kept up to date for the tets that leave (else they are built here).
VoxelRelabelStats relabel_by_voxels(const Grid& grid, TetOut& mesh, const VoxelRelabelParams& params,
                                    std::vector<uint8_t>* changed = nullptr, sliver::MeshTopology* topo = nullptr);

}  // namespace tn
