// Shape figures of one tetrahedron: smallest dihedral angle, Joe-Liu quality
// and unsigned volume. One function serves the tessellation's statistics and
// the mesh check, so both report the same numbers for the same tet.
#pragma once

namespace tn {

// corners: four pointers to x y z doubles, in any order (the figures do not
// depend on the orientation). Sets min_dihedral (degrees, the smallest of the
// six interior dihedral angles), joe_liu (12 (3V)^(2/3) / sum of the squared
// edge lengths; 1 for a regular tet, 0 when that sum is not above 0) and
// volume (|det| / 6, never negative). A flat tet gives volume 0, quality 0.
void tet_quality(const double* const corners[4], double& min_dihedral, double& joe_liu,
                 double& volume);

}  // namespace tn
