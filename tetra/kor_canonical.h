// Canonical tet order of a fresh Delaunay build: the kit and the device
// Delaunay produce the same tets in different slots and corner orders; after
// canonicalize_tets both leave identical arrays.
//
// Canonical form of a finite tet: the even permutation of its corners that
// puts the smallest vertex first and the smallest of the other three second
// (orientation kept). A ghost tet (a, b, c, kInfinite) rotates (a, b, c) to
// put the smallest first; the infinite vertex stays fourth. Canonical order:
// ascending lexicographic order of the forms, vertex ids compared unsigned.
#pragma once

#include <cstdint>
#include <vector>

#include "kit/tet_mesh.h"

namespace tn {

// The canonical form of one tet. pos[i] receives the new position of old
// corner i.
void canonical_tet(const uint32_t in[4], uint32_t out[4], uint8_t pos[4]);

// Reorders the tets of mesh into canonical form and order, remaps the links,
// clears every mark word and points each vertex's incident tet at the
// lowest-indexed finite tet that holds it (kNoTet when none). Tets marked
// deleted are dropped (the deleted list is emptied).
// A mesh already in canonical form and order (no deleted tets, marks clear)
// keeps its tet arrays; only the incident tets are set and the room reserved.
// Changes: mesh's tet arrays, inc_tet, deleted_tets.
void canonicalize_tets(TetMesh& mesh);

// The live finite tets of mesh in canonical form and order, 4 vertex ids a
// tet: the finite tets canonicalize_tets would leave, without changing mesh
// or moving its arrays. Changes: tets.
void canonical_finite_tets(const TetMesh& mesh, std::vector<int32_t>& tets);

}  // namespace tn
