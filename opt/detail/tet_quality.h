// The optimiser's tet measures on double coordinates: circumsphere,
// radius-edge ratio, smallest dihedral angle, the per-tet angle array of a
// working mesh and the "[quality]" line printed before and after a run.
#pragma once

#include <vector>

#include "opt/detail/coarse_cdt.h"

namespace tn {

// Circumcentre and squared circumradius of a, b, c, d (three doubles each).
// Returns false, writing nothing, when |2 u . (v x w)| < 1e-300.
bool tet_circum(const double* a, const double* b, const double* c, const double* d,
                double* centre, double& r2);

// Circumradius over the shortest edge; 1e30 for a degenerate tet.
double radius_edge(const double* a, const double* b, const double* c, const double* d);

// Smallest of the six dihedral angles, degrees in [0, 180]: 90 when every
// face normal vanishes (collinear or coincident points), 0 for a flat tet
// with a proper face. The flips and moves decide by this figure, so it
// stays apart from tetra's tet_quality (face normals normalised one by
// one), whose last bits can differ: merging the two would change meshes.
double qav_tet_min_dihedral(const double* p0, const double* p1, const double* p2,
                            const double* p3);

// q[t] = qav_tet_min_dihedral of tet t in stored corner order.
void tet_quality_par(const CoarseCDT& mesh, std::vector<double>& q);

// Per tet of mesh, the slot in old_tets (an earlier state of the mesh,
// whose points were at old_xyz) holding the same corners in the same order
// at unchanged coordinates, else -1. Tets are matched in order, as
// compaction keeps them, over gaps of up to 16 removed tets.
std::vector<int64_t> unchanged_tet_slots(const CoarseCDT& mesh, const std::vector<int32_t>& old_tets,
                                         const std::vector<double>& old_xyz);
// q as tet_quality_par gives it, with the angles of the last call kept for
// every tet whose corners and their coordinates are unchanged since (tets
// are matched in order, as compaction keeps them, over gaps of up to 16
// removed tets). Changes: the quality members of mesh.
void tet_quality_current(CoarseCDT& mesh, std::vector<double>& q);

// Prints "[quality] <tag> tets=... min-dih=... mean=... hist[...] slivers(<10)=...
// degenerate=..." for the mesh on the standard error stream.
void quality_report(const CoarseCDT& mesh, const char* tag);

}  // namespace tn
