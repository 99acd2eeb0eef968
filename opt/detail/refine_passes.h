// Refinement of the working mesh before the optimiser's passes: Delaunay
// insertion of circumcentres of tets above a radius-edge bound or a volume
// bound, and longest-edge bisection of tets above the volume bound. Neither
// ever crosses or removes a marked face (outer boundary, label interface):
// insertion cavities stop at them, bisection splits them at a fixed midpoint.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "opt/detail/coarse_cdt.h"

namespace tn {

// Rounds of batched circumcentre insertion (up to `rounds`; rounds_done is
// set to the rounds completed). A tet is a candidate when its radius-edge
// ratio is above q (q > 0) or its volume above maxvol (maxvol > 0); no new
// tet may exceed the larger of its cavity's worst volume and vmax (vmax > 0).
// Without a volume bound the points stop growing past 4 n + 1000. Returns the
// points inserted. Throws std::runtime_error when the mesh would pass its
// 32-bit index range. Changes: mesh.
int32_t refine_radius_edge(CoarseCDT& mesh, double q, double maxvol, double vmax, int32_t rounds,
                           int32_t& rounds_done, bool verbose);

// Up to max_rounds rounds that bisect the longest edge of tets above maxvol,
// splitting the whole shell around the edge at its midpoint (fixed when the
// edge lies on a marked face). Returns the edges split. Throws as
// refine_radius_edge does. Changes: mesh.
int32_t split_big_tets(CoarseCDT& mesh, double maxvol, int32_t max_rounds, bool verbose);

// Appends a point made by the refinement (point_id -1, move cache 0 when
// present) and a tet with no neighbour and no marker yet. Changes: mesh.
void append_point(CoarseCDT& mesh, const double* p, uint8_t fixed);
void append_tet(CoarseCDT& mesh, const std::array<int32_t, 4>& v, int32_t label);

// True when some face has more than two tets (a non-manifold mesh): its
// extra tets are the ones left without a neighbour. The refinement then
// rebuilds the adjacency in full after each round instead of patching it.
bool has_crowded_faces(const CoarseCDT& mesh);

// Summed absolute tet volume, |D| / 6 per tet.
double mesh_volume(const CoarseCDT& mesh);

// Largest point and tet counts of a working mesh: point ids are 32-bit, and
// so are the face slots 4 t + f of the adjacency.
inline constexpr size_t kMaxMeshPoints = 2147483647u;
inline constexpr size_t kMaxMeshTets = 2147483647u / 4;

// Refuses (std::runtime_error naming --maxvol, the mesh volume and the limit)
// a volume bound that asks for more tets than 32-bit indices can hold.
void check_volume_bound(const CoarseCDT& mesh, double maxvol);

// Refuses growth to `points` points or `tets` tets beyond the limits above.
void check_index_room(const CoarseCDT& mesh, size_t points, size_t tets, double maxvol);

}  // namespace tn
