// Self-intersection test of a triangle surface: the pairs of triangles that
// cross each other, with neighbours that share an edge or a corner of a
// proper surface never counted.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace tn {

// Sign (+1, 0, -1) of det(b - a, c - a, d - a), exact (the kit's filtered
// orientation); 0 also when a coordinate is infinite or NaN.
int orient3d_sign(const double* a, const double* b, const double* c, const double* d);

// True when the segment p q crosses the closed triangle a b c: its ends are
// not on one side of the plane (an end in the plane counts as crossing) and
// the line through p q meets the triangle.
bool seg_tri(const double* p, const double* q, const double* a, const double* b, const double* c);

// Number of triangles with a repeated corner id (collapsed facets). They
// are left out of the self-intersection test.
uint64_t repeated_corner_triangles(const std::vector<int32_t>& tris);

// Counts the crossing pairs of triangles (3 node ids each, 0-based, ids
// valid). When pairs is given, appends crossing pairs (smaller id first, in
// ascending order) while it holds fewer than max_pairs entries, counting
// the entries it held before the call. Two copies of one triangle cross;
// touching along an edge or at a point counts for non-coplanar triangles,
// coplanar ones must overlap with positive area. `fresh`, when given (one
// entry per triangle), marks the triangles that may cross: pairs of
// unmarked triangles, known to be free of crossings, are not decided.
uint64_t self_intersections(const std::vector<double>& nodes, const std::vector<int32_t>& tris,
                            std::vector<std::pair<int32_t, int32_t>>* pairs, uint64_t max_pairs,
                            const std::vector<uint8_t>* fresh = nullptr);

}  // namespace tn
