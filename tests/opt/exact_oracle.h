// Exact checks of a working mesh shared by the pass tests: hand-built
// meshes, positivity and adjacency against CGAL and a rebuild, label
// volumes in exact arithmetic, and the boundary and interface triangles.
#pragma once

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Mpzf.h>

#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "opt/detail/coarse_cdt.h"

namespace kor_opt_test {

using Point = std::array<double, 3>;
using Epick = CGAL::Exact_predicates_inexact_constructions_kernel;

// A working mesh of the given tets (any corner order), oriented and
// connected as the driver does it.
tn::CoarseCDT build(const std::vector<Point>& pts, const std::vector<std::array<int32_t, 4>>& tets,
                    const std::vector<int32_t>& labels);

// build() of the kit's finite Delaunay tets of pts, every tet label 1.
tn::CoarseCDT delaunay_build(const std::vector<Point>& pts);

inline Epick::Point_3 epick(const double* p) { return {p[0], p[1], p[2]}; }

// "" when every tet is positive (exactly), the adjacency equals a rebuild
// and the face markers follow from it; else what is wrong.
std::string check_mesh(const tn::CoarseCDT& m);

// Exact 6 x volume per label.
std::map<int32_t, CGAL::Mpzf> label_volumes(const tn::CoarseCDT& m);

// Exact 6 x |volume| per label of tets given by their corners.
std::map<int32_t, CGAL::Mpzf> label_volumes(const std::vector<std::pair<std::array<Point, 4>, int32_t>>& tets);

// Exact 6 x volume of a tet given by its corners: (p0 - p3) . ((p1 - p3) x (p2 - p3)).
CGAL::Mpzf exact_det(const double* p0, const double* p1, const double* p2, const double* p3);

// Boundary and interface triangles (sorted point ids) with the labels on
// their two sides, smaller first (0 outside).
std::set<std::array<int32_t, 5>> region_faces(const tn::CoarseCDT& m);

}  // namespace kor_opt_test
