// Mode tessellate of a point set: the Delaunay tets of a mesh's nodes.
#pragma once

#include "meshio/kor_mesh.h"

namespace tn {

// Fills mesh.tets with the Delaunay tets of mesh.nodes (ghost tets left
// out), in canonical order, and mesh.tet_labels with each tet's label: the
// label most of its corners carry when node_labels has one entry per node
// (the smallest of tied labels), else 1. Empties tris and tri_labels; the
// nodes and per-node lists stay. device: -2 the kit only, -1 or more try the
// device Delaunay on that device first (the kit builds the same tets when it
// refuses). Throws "tessellate: fewer than 4 points", "tessellate: point N
// has a coordinate that is not a finite number", and the kit's "cdt: "
// failures (points without volume).
// Changes: mesh.tets, tet_labels, tris, tri_labels.
void tessellate_points(Mesh& mesh, int device);

}  // namespace tn
