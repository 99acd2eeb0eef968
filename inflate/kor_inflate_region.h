// The tets of a label set and their boundary: signed tet volume, the
// face-neighbour table, the midline plane, the region selection (labels,
// half, exclusion flood, cleaning) and the boundary faces; and the
// extraction of the surfaces of all sets of one run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "inflate/detail/kor_inflate_surf.h"
#include "inflate/kor_inflate.h"
#include "meshio/kor_mesh.h"

namespace tn::infl {

struct Run;

// Signed volume (q - p) . ((r - p) x (s - p)) / 6 of the tet with the four
// node ids at `tet`, on positions `xyz` (three doubles per node).
double tet_volume(const double* xyz, const int32_t* tet);

// Entry 4 t + k: the tet across face k (kFaceOf) of tet t, or -1; where more
// than two tets share a face, the first other one in ascending order.
std::vector<int32_t> tet_adjacency(const Mesh& mesh);

// The plane x + a y + b z = c across which the weighted points are thinnest
// (a 13 x 13 grid of slopes, step 0.05, then 9 x 9, step 0.01). `xyz` holds
// three doubles per point, one weight per point.
std::array<double, 3> mid_plane(const std::vector<double>& xyz, const std::vector<double>& weights);

// One byte per tet: 1 for the tets of `set`. Changes: excluded and cleaned
// (increased), plane (the fitted midline when the set has a side).
std::vector<uint8_t> region_tets(const Mesh& mesh, const InflateSet& set, const std::vector<int32_t>& nbr,
                                 size_t& excluded, size_t& cleaned, std::array<double, 3>& plane);

// The faces of the region's tets whose neighbour is missing or outside the
// region, oriented counter-clockwise seen from outside the region.
std::vector<Face> tet_boundary(const Mesh& mesh, const std::vector<uint8_t>& region,
                               const std::vector<int32_t>& nbr);

// True for labelled tets, false for labelled triangles; otherwise throws the
// "neither labelled tets nor labelled triangles" refusal.
bool tet_input(const Mesh& mesh);

// The boundary faces of one set: from the tets (nbr given) or from the
// labelled triangles (nbr null), cut at the midline for a set with a side.
// Changes: stats.excluded, stats.cleaned.
std::vector<Face> set_faces(const Mesh& mesh, const InflateSet& set, const std::vector<int32_t>* nbr,
                            bool verbose, InflateStats& stats);

// Appends the surfaces of every set of `params` to run's node map, face list
// and offsets; throws the "no surface" refusal when no set has a face.
// Changes: run, stats.excluded, stats.cleaned, stats.pinch_copies.
void extract_surfaces(const Mesh& mesh, const InflateParams& params, const std::vector<int32_t>* nbr,
                      Run& run, InflateStats& stats);

}  // namespace tn::infl
