// The three passes of an optimiser round that work on interior points:
// edge collapses that merge an interior point into a neighbour, Steiner
// points that replace a sliver and its best neighbour by six tets, and
// vertex moves towards the centroid of the neighbours. Points on a marked
// face (boundary or label interface) and points with `fixed` set are never
// moved or removed. Each pass leaves the working mesh consistent.
#pragma once

#include <cstdint>
#include <vector>

#include "opt/detail/coarse_cdt.h"

namespace tn {

// Collapses one edge of poor tets (below 18 degrees) per proposal: the
// interior end point goes onto the other end when the worst angle around it
// rises by more than a degree; one batch of non-interfering collapses, the
// adjacency patched locally. Reads g_opt_vmax, g_opt_q, g_opt_guard.
// Returns the collapses applied. Changes: mesh (points renumbered).
int32_t collapse_interior(CoarseCDT& mesh, bool verbose);

// Replaces each sliver (below 12 degrees) and its best neighbour of the
// same label by six tets around the neighbour's centroid when that raises
// the worst angle by more than 2 degrees. Returns the points inserted.
// Changes: mesh (points and tets appended, tets compacted).
int32_t insert_steiner_slivers(CoarseCDT& mesh, bool verbose);

// Replaces the tets around one free edge of each sliver (below 12 degrees;
// an edge inside one label, on no marked face, at most 10 tets around it)
// by tets joining a new point to the star's outer faces, when that raises
// the star's worst angle by more than 2 degrees; worst slivers first, each
// tet in one star per call. Returns the points inserted. Changes: mesh
// (points and tets appended, tets compacted).
int32_t insert_edge_star_points(CoarseCDT& mesh, bool verbose);

// Moves free interior points whose star is below 25 degrees towards the
// centroid of their neighbours, colour class by colour class, in up to
// `passes` passes. Keeps the move cache (move_failed, move_sig) of the
// mesh. Reads g_opt_vmax. Returns the moves. Changes: mesh.xyz and the cache.
int32_t smooth_interior(CoarseCDT& mesh, int32_t passes, bool verbose);

// Colour classes of the candidate points (candidate[v] != 0), each
// ascending, with the tets around every point in offsets and list (as
// build_v2t gives them): no two candidates of one tet share a colour below
// 64; a candidate whose neighbours hold all 64 gets class 64.
std::vector<std::vector<int32_t>> colour_classes(const CoarseCDT& mesh,
                                                 const std::vector<int32_t>& offsets,
                                                 const std::vector<int32_t>& list,
                                                 const std::vector<uint8_t>& candidate);

// ---- the move cache's hashes (64-bit, products modulo 2^64) --------------

// Signature of point v's star: the tets list[begin .. end) around it.
uint64_t star_signature(const CoarseCDT& mesh, const int32_t* begin, const int32_t* end);

// Colouring priority of point u: a mixed hash of u in the high half, u in
// the low half, so keys are distinct.
uint64_t priority_key(uint32_t u);

}  // namespace tn
