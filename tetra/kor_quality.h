// Shape figures of one tetrahedron: dihedral angles, Joe-Liu quality and
// unsigned volume. One function serves the tessellation's stages (their
// quality guards and the "[qual]" lines), the worst-tet report and the mesh
// check, so all report the same numbers for the same tet.
//
// The optimiser keeps its own measure (qav_tet_min_dihedral in
// opt/detail/tet_quality.h: the largest cosine between the two faces' cross
// products at each edge, normalised once), which decides its flips and
// moves and fills its "[quality]" lines. The two formulas round
// differently in the last bits; taking either for the other's decisions
// would change the meshes, so each side judges a tet by the figure it
// reports.
#pragma once

namespace tn {

// corners: four pointers to x y z doubles, in any order (the figures do not
// depend on the orientation). angle[e] (degrees, 0 to 180) is the interior
// dihedral angle at the edge kEdgeCorners[e] of kit/tet_layout.h.
void dihedral_angles(const double* const corners[4], double angle[6]);

// Sets min_dihedral (degrees, the smallest of the six dihedral_angles),
// joe_liu (12 (3V)^(2/3) / sum of the squared edge lengths; 1 for a regular
// tet, 0 when that sum is not above 0) and volume (|det| / 6, never
// negative). A flat tet gives volume 0, quality 0.
void tet_quality(const double* const corners[4], double& min_dihedral, double& joe_liu,
                 double& volume);

// The min_dihedral and volume of tet_quality alone (the same numbers),
// for the guards that do not read the Joe-Liu quality.
double tet_min_dihedral(const double* const corners[4]);
double tet_unsigned_volume(const double* const corners[4]);

}  // namespace tn
