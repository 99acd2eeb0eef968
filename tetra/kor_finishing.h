// The finishing stages of the tessellation: radius-edge refinement of the
// node set, smoothing of the region surfaces and smoothing of the interior
// nodes. The driver (kor_tessellate.cpp) runs them after the repair loop;
// tests call them one by one.
#pragma once

#include <cstdint>
#include <vector>

#include "particles/kor_grid.h"
#include "particles/kor_particles.h"
#include "tetra/kor_tetra.h"

namespace tn {

// Turns the circumcentres of tets whose circumradius exceeds q times their
// shortest edge into new nodes, worst first: an interior node of the tet's
// label, or an interface node projected onto the interface with the other
// label of the tet's nodes. Tets with a junction or corner node or more than
// two labels give none; candidates outside the grid box, near an interface
// of their own label, or within 0.3 h of a node are refused. The tets are
// not changed. Returns the number of nodes appended. Changes: nodes.
uint64_t quality_refine(const Grid& grid, const TetOut& mesh, Nodes& nodes, double q);

// Smooths the region surfaces of the labelled tets (the faces between two
// labels and the outer boundary) with `params.passes` passes of the chosen
// method; junction nodes move along their junction curve, corners of the
// junction network and nodes on the bounding box stay, and a move that turns
// a surface face (and, with check_tets, a tet) over against its orientation
// at entry is undone. Sets surface_nodes (free nodes) and undone (moves
// undone); returns the moves kept. Changes: nodes.P, mesh.P.
uint64_t smooth_surfaces(Nodes& nodes, TetOut& mesh, const SurfSmoothParams& params, bool check_tets,
                         uint64_t& surface_nodes, uint64_t& undone);

// Moves interior nodes, `passes` passes at most, to the candidate (a step
// towards the optimal-Delaunay target or a push away from the far face of
// a sliver) that raises the worst dihedral angle of the node's tets by more
// than 0.1 degree, keeping its own label and every tet's orientation; the
// moves of one pass are committed for nodes that share no tet. With `only`
// (one flag per node), the first pass looks only at the flagged nodes, and
// with only_throughout every pass does (nodes of the interior type that a
// step left on a region surface stay).
// Returns the number of moves. Changes: nodes.P, mesh.P.
int64_t smooth_interior(const Grid& grid, Nodes& nodes, TetOut& mesh, int passes,
                        const std::vector<uint8_t>* only = nullptr, bool only_throughout = false);

}  // namespace tn
