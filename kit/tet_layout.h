// Local numbering of a tet, its orientation sign, ghost tets and flag bits:
// the one place that fixes them. Every other file takes its index tables
// from here instead of writing {1, 2, 3} by hand.
//
//                 3                 Corners 0..3 hold vertex ids.
//                /|\                Face f is the face opposite corner f.
//               / | \               kFaceCorner[f] lists its corners so that
//              /  |  \              the tet's own inside lies on the negative
//             /   |   \             side: orient3d(face..., corner f) < 0.
//            0----|----2            A point q with orient3d(face..., q) > 0
//             \   |   /             lies beyond face f.
//              \  |  /
//               \ | /               orient3d(a, b, c, d) is the sign of
//                 1                 det[b - a, c - a, d - a].
//
// Orientation: every finite tet (v0, v1, v2, v3) has
//   det[v1 - v0, v2 - v0, v3 - v0] < 0.
// Ghost tets: a hull face (a, b, c) is closed off by the ghost tet
// (a, b, c, kInfinite), infinite vertex always fourth. It is oriented as if
// kInfinite were a finite point far beyond the hull: for a point q inside the
// hull orient3d(a, b, c, q) > 0, and q lies beyond that hull face exactly when
// orient3d(a, b, c, q) < 0. Face 3 of a ghost tet is its hull face; the
// finite tet across it is its only finite neighbour.
//
// Links: a face is addressed by its corner index 4 t + f. tet_neigh[4 t + f]
// holds the corner index 4 t' + f' of the same face seen from the tet t'
// across it, so tet_neigh[tet_neigh[c]] == c for every live corner c.
#pragma once

#include <cstdint>

namespace tn {

inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;          // the infinite vertex of ghost tets
inline constexpr uint64_t kNoTet = ~uint64_t{0};            // "no tet" in the per-vertex incident tet
inline constexpr uint32_t kDeletedBit = 1u << 30;           // tet mark word: the tet is deleted
// Mark bits the kit uses inside one insertion and clears before it returns.
inline constexpr uint32_t kCavityBit = 1u << 31;            // tet is in the conflict cavity
inline constexpr uint32_t kTestedBit = 1u << 29;            // tet was tested and is not in conflict

// Corners of face f, in the order that sees the tet's inside as negative.
inline constexpr uint32_t kFaceCorner[4][3] = {
    {1, 3, 2},  // face 0, opposite corner 0
    {2, 3, 0},  // face 1, opposite corner 1
    {3, 1, 0},  // face 2, opposite corner 2
    {0, 1, 2},  // face 3, opposite corner 3
};

// The other three corners of a tet, for corner c (in increasing order).
inline constexpr uint32_t kOtherCorners[4][3] = {
    {1, 2, 3},
    {0, 2, 3},
    {0, 1, 3},
    {0, 1, 2},
};

// The six edges of a tet: corners (i, j) of the edge, then the two other
// corners (k, l), in the order edge-wise measures visit them.
inline constexpr uint32_t kEdgeCorners[6][4] = {
    {0, 1, 2, 3}, {0, 2, 1, 3}, {0, 3, 1, 2}, {1, 2, 0, 3}, {1, 3, 0, 2}, {2, 3, 0, 1},
};

// Even permutations of the corners that put corner c last: kToLast[c] lists
// which old corner goes to new positions 0..3. Used to move the infinite
// vertex of a new ghost tet to position 3 without flipping its orientation.
inline constexpr uint32_t kToLast[4][4] = {
    {2, 1, 3, 0},
    {2, 3, 0, 1},
    {1, 0, 3, 2},
    {0, 1, 2, 3},
};

// The faces of a tet in the mesh files' convention, where a tet of positive
// signed volume det[v1 - v0, v2 - v0, v3 - v0] / 6 is well oriented: face f
// lies opposite corner f and its corners run counter-clockwise seen from
// outside such a tet (its normal by the right-hand rule points away from
// corner f). The kit's own kFaceCorner serves the opposite sign.
inline constexpr int kFaceOf[4][3] = {
    {1, 2, 3},  // face 0, opposite corner 0
    {0, 3, 2},  // face 1, opposite corner 1
    {0, 1, 3},  // face 2, opposite corner 2
    {0, 2, 1},  // face 3, opposite corner 3
};

inline constexpr uint64_t corner_tet(uint64_t corner) { return corner >> 2; }
inline constexpr uint32_t corner_face(uint64_t corner) { return uint32_t(corner & 3); }
inline constexpr uint64_t make_corner(uint64_t tet, uint32_t face) { return (tet << 2) | face; }

}  // namespace tn
