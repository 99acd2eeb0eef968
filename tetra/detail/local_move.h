// The local vertex move with the reason it gives up, for the tests and the
// benchmark; the pass calls tn::dt_move_vertex, which only asks whether
// the vertex moved.
#pragma once

#include <cstdint>

#include "kit/tet_mesh.h"

namespace tn::tess {

// What a local move did. Every result but Moved leaves the mesh untouched.
enum class MoveResult {
    Moved,            // the vertex is at its new position, the mesh Delaunay again
    NoStar,           // the vertex is in no tet (an equal point holds its place)
    OnHull,           // a ghost tet in the star: the vertex lies on the convex hull
    FewLinkVertices,  // the star's link has fewer than four vertices
    NoFirstFace,      // no local tetrahedralization holds the first link face (or the link is flat)
    NoCavitySide,     // no local tet on the vertex's side of the first link face
    LinkFaceTwice,    // the cavity met a link face a second time
    ReachesGhost,     // the cavity reached a ghost tet of the local tetrahedralization
    TooLarge,         // the cavity grew past 8 x (star size) + 64 tets
    LinkFaceMissed,   // the cavity met fewer link faces than the star has
};

// Moves vertex v of a tetrahedralization to p inside its star (see
// tn::dt_move_vertex). Changes: mesh, only when the result is Moved.
MoveResult move_vertex(TetMesh& mesh, uint32_t v, const double p[3]);

}  // namespace tn::tess
