// The interface fit, a finishing step after the sliver step: the region
// surfaces of a labelled mesh made from a label image sit on the smooth
// label fields, which round off and thin the structures the voxels draw, and
// the chords between surface nodes cut them further, so most regions come
// out smaller than their voxels. The fit moves the nodes of the surfaces
// between two regions (and between a region and the outside) along their
// normals by one offset per pair of regions, chosen so that every region's
// volume matches its voxel count, and keeps a move only where it turns no
// tet over and leaves the worst dihedral angle of the node's tets no lower
// than min(before, the quality floor).
#pragma once

#include <cstdint>

#include "particles/kor_grid.h"
#include "particles/kor_particles.h"
#include "tetra/kor_tetra.h"

namespace tn {

struct InterfaceFitParams {
    int iterations = 4;           // offset rounds (each re-measures the volumes)
    double step_cap = 0.25;       // largest offset of one round, in units of the smallest voxel size
    double angle_floor = 15.0;    // degrees: a move may not take a star's worst angle below min(before, this)
    double tolerance = 0.05;      // %: a round whose largest volume error is below this ends the fit
};

struct InterfaceFitStats {
    uint64_t moves = 0;           // node moves kept (at full or reduced length)
    uint64_t shortened = 0;       // of them, moves kept at half or a quarter of their length
    uint64_t refused = 0;         // moves refused by the guard at every length
    int32_t rounds = 0;           // rounds run
    double max_error_before = 0;  // largest |volume error| before, %
    double max_error_after = 0;   // and after, %
    double ms = 0;
};

// Moves surface nodes of mesh (and nodes.P alike) so that the tet volume of
// each label approaches its voxel volume in grid.vol. Nodes whose tets carry
// more than two labels, or two labels and the outside, stay (junctions and
// corners); so do corner and junction nodes by type. The tets and their
// labels are not changed. Deterministic; no threads. Changes: nodes.P, mesh.P.
InterfaceFitStats fit_interfaces(const Grid& grid, Nodes& nodes, TetOut& mesh, const InterfaceFitParams& params);

// Whether the driver runs the fit: on unless KOR_INTERFACE_FIT=0.
bool interface_fit_enabled();

}  // namespace tn
