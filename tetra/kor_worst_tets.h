// Diagnostic: the tets with the smallest dihedral angles and what they
// touch (KOR_WORST_TETS=N prints N of them after the finishing stages).
#pragma once

#include <cstddef>

#include "particles/kor_particles.h"
#include "tetra/kor_tetra.h"

namespace tn {

// Prints "[worst]" lines on stderr for the `count` tets with the smallest
// dihedral angle: the angle, the label, each corner's type (I interior,
// F interface, J junction, C corner) with its labels, the labels across
// the four faces (0 the exterior), and the shell of the edge at the
// smallest angle (its tets' labels in ring order, "|" where it is open).
void report_worst_tets(const Nodes& nodes, const TetOut& mesh, size_t count);

}  // namespace tn
