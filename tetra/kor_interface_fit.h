// The interface fit, a finishing step after the sliver step: the region
// surfaces of a labelled mesh made from a label image sit on the smooth
// label fields, which round off and thin the structures the voxels draw, and
// the chords between surface nodes cut them further, so most regions come
// out smaller than their voxels. The fit moves the nodes of the surfaces
// between two regions (and between a region and the outside) along their
// normals by one offset per pair of regions, chosen so that every region's
// volume matches its voxel count, and keeps a move only where it turns no
// tet over and leaves the worst dihedral angle of each of the node's tets no
// lower than min(before, the quality floor); a node on the outer boundary
// moves only where its boundary faces, on their way, meet no other part of
// the boundary (across a narrow gap nothing else stops them). First, moves along the normals
// that raise the overlap of the node's tets with the voxels of their labels
// (centroid and four points halfway to the corners) align the surfaces with
// the voxels; their floor is 180 degrees by default: no tet gets worse.
#pragma once

#include <cstdint>
#include <vector>

#include "particles/kor_grid.h"
#include "particles/kor_particles.h"
#include "tetra/kor_tetra.h"

namespace tn {

struct InterfaceFitParams {
    int iterations = 8;           // offset rounds at most (each re-measures the volumes)
    double step_cap = 0.25;       // largest offset of one round, in units of the smallest voxel size
    double angle_floor = 15.0;    // degrees: a move may not take a tet's worst angle below min(before, this)
    double tolerance = 0.05;      // %: a round whose largest volume error is below this ends the fit
    int align_rounds = 0;         // rounds that start with a sweep of moves towards the voxels of the tets' labels
    int align_steps = 2;          // candidate steps each way along the normal
    double align_step = 0.25;     // their length, in units of the smallest voxel size
    double align_floor = 180.0;   // degrees: the same bound for those moves (180: never lower the worst angle)
    bool align_outside = true;    // align the surfaces towards the outside too
    bool voxel_box = true;        // keep the nodes in the voxel box: moves out of it refused, nodes on its faces slide along them
    bool boundary_guard = true;   // refuse moves whose exterior faces would meet another part of the boundary
    const std::vector<uint8_t>* only = nullptr;  // when set, only the flagged nodes move (one entry per node)
};

struct InterfaceFitStats {
    uint64_t moves = 0;           // node moves kept (at full or reduced length)
    uint64_t shortened = 0;       // of them, moves kept at half or a quarter of their length
    uint64_t refused = 0;         // moves refused by the quality guard at every length
    uint64_t guarded = 0;         // moves refused by the boundary guard (at every length the quality guard let through)
    uint64_t guard_shortened = 0;  // moves kept shorter because the boundary guard refused a longer one
    uint64_t aligned = 0;         // moves towards the voxels of the tets' labels
    uint64_t sideways = 0;        // moves kept with a step sideways (the move along the normal lowered a tet)
    uint64_t snapped = 0;         // boundary nodes moved onto the faces of the voxel box
    int32_t rounds = 0;           // rounds run
    double max_error_before = 0;  // largest |volume error| of a label that a tet carries, before, %
    double max_error_after = 0;   // and after, %
    double ms = 0;
};

// Moves surface nodes of mesh (and nodes.P alike) so that the tet volume of
// each label approaches its voxel volume in grid.vol. Nodes whose tets carry
// more than two labels, or two labels and the outside, stay (junctions and
// corners); so do corner and junction nodes by type. The tets and their
// labels are not changed. Deterministic: the result of one thread on every
// core. Changes: nodes.P, mesh.P. `topo`, when given, is the mesh's
// current topology with every face link (the caller keeps it up to date):
// the fit then builds none of its own.
namespace sliver {
struct MeshTopology;
}
InterfaceFitStats fit_interfaces(const Grid& grid, Nodes& nodes, TetOut& mesh, const InterfaceFitParams& params,
                                 const sliver::MeshTopology* topo = nullptr);

}  // namespace tn
