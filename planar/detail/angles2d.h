// The last pass of the planar mesher over its smallest angles: flat
// triangles on the rim to the exterior, edge flips inside one label, and
// moves of interior nodes (within their label) and of interface nodes
// (along their interface) that raise the smallest angle around them. Node
// labels, interface edges (but those of a triangle handed to the exterior)
// and conformity stay as they are.
#pragma once

#include "planar/detail/tri2d.h"

namespace tn::planar_detail {

// Triangles of a plane other than 0 whose smallest angle is below this are
// worked on (degrees).
constexpr double kAngleTarget = 22.0;

// First a flat triangle (quality below 0.2) of a plane other than 0 goes to
// the exterior when the neighbour across its longest edge is exterior (or
// missing) and each other edge faces the exterior or has both ends carrying
// plane 0. Then up to `passes` rounds, each: flips of an edge between two triangles of one
// plane when the flipped pair's smallest angle is larger and every corner
// carries the plane; then, in node order, each non-junction node of a
// triangle below kAngleTarget whose triangles close around it tries steps
// in 8 directions (interior nodes; the dominant plane there must stay its
// own) or along its interface (interface nodes, projected back onto it),
// halving the step 4 times, and keeps the step that most raises the
// smallest angle of its triangles (exterior ones not counted) up to
// kAngleTarget, then the sum of their qualities, while every one of them
// stays counter-clockwise. Returns the flips and moves made. Changes: nodes
// (positions), tris.
std::size_t raise_angles(const Field& f, int passes, Nodes2D& nodes, Triangles2D& tris);

}  // namespace tn::planar_detail
