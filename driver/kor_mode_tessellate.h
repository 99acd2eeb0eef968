// Mode tessellate of a point set: the Delaunay tets of a mesh's nodes.
#pragma once

#include <stdexcept>

#include "meshio/kor_mesh.h"

namespace tn {

// A point set that cannot be tessellated, told without the file's name.
struct TessellateRefusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Fills mesh.tets with the Delaunay tets of mesh.nodes (ghost tets left
// out), in canonical order, and mesh.tet_labels with each tet's label: the
// label most of its corners carry when node_labels has one entry per node
// (the smallest of tied labels), else 1. Empties tris and tri_labels; the
// nodes and per-node lists stay. device: -2 the kit only, -1 or more try the
// device Delaunay on that device first (the kit builds the same tets when it
// refuses). Throws TessellateRefusal "N points: a tessellation needs at
// least 4 points" and "point N has a coordinate that is not a finite
// number" (the caller names the file), and the kit's KitError (refusal
// NoVolume: the points span no volume).
// Changes: mesh.tets, tet_labels, tris, tri_labels.
void tessellate_points(Mesh& mesh, int device);

}  // namespace tn
