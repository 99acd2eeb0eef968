// The worst tets left inside the mesh where three or more label blocks meet
// (junction curves and corner points), and the steps that mend them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "particles/kor_grid.h"
#include "particles/kor_particles.h"
#include "tetra/kor_tetra.h"

namespace tn {

struct JunctionSliverStats {
    uint64_t corner_moves = 0;     // corner nodes moved
    uint64_t junction_moves = 0;   // junction nodes moved along their curve
    uint64_t interface_moves = 0;  // interface nodes beside a junction moved in their interface
    uint64_t interior_moves = 0;   // interior nodes of the same slivers
    uint64_t refused = 0;          // boundary moves the boundary guard refused at commit
    int32_t passes = 0;            // passes run
    double ms = 0;
};

// How far the nodes of a sliver may leave their surfaces. on_surface: as
// below. free_corners: a corner's steps skip the label rule (the other
// tests stay): for the further rounds where many labels meet and every
// nearby corner has a fifth label at hand. off_surface: every node of a
// sliver (an interior one where its own label leads) takes the pushes as
// they are, up to 0.35 h a step and one voxel from its anchor (its place
// at entry unless the caller gives the places), within the voxel box (the
// other rules keep to the box of the voxel centres):
// the last resort for slivers across regions one voxel thick, whose nodes
// all lie on surfaces that hold them in place; the region volumes it moves
// are fitted afterwards.
// off_surface_wide: as off_surface, and the node also tries short steps
// toward its 26 voxel neighbours' directions (for a sliver whose every push
// worsens another tet of the star); taken only where off_surface is stuck,
// since on a mesh it mends the wider choice may move the wrong node first.
enum class SliverMoveRule { on_surface, free_corners, off_surface, off_surface_wide };

// Moves the junction and corner nodes of tets under 15 degrees, the
// interface nodes of such tets that do not lie on the exterior boundary and
// their interior nodes (which must stay where their own label leads),
// which the surface-sliver step leaves where they are because they touch
// tets or faces of a third label, or are corners. An interface node stays on
// its interface and a junction node on its junction curve (each projected
// back with the label fields), or takes short steps off it where its
// three labels still lead; a corner takes short steps and no
// other label may pass the weakest of its four by more than 0.02 (the
// junction nodes' rule). A node on the exterior boundary moves only where
// its boundary faces, swept to their new place, meet no other part of the
// boundary (SurfaceGuard, tested again at commit against the moves made
// before it in the pass). A move is kept when it raises
// the worst dihedral angle of the node's tets by more than 0.1 degree, turns
// no tet over (exact orientation) and turns no region-surface face by more
// than 60 degrees. The mesh's tets and labels are not changed, so every face
// keeps its labels. Results do not depend on the thread count. `rule`: see
// SliverMoveRule; `anchor` (#N x 3, or null: the positions at entry) the
// places its off-surface reach is measured from. Changes: nodes.P, mesh.P.
JunctionSliverStats mend_junction_slivers(const Grid& grid, Nodes& nodes, TetOut& mesh,
                                          SliverMoveRule rule = SliverMoveRule::on_surface,
                                          const std::vector<float>* anchor = nullptr);

}  // namespace tn
