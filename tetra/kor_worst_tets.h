// Diagnostic: the tets with the smallest dihedral angles and what they
// touch (KOR_WORST_TETS=N prints N of them after the finishing stages).
#pragma once

#include <cstddef>

#include "particles/kor_particles.h"
#include "tetra/kor_tetra.h"

namespace tn {

// Prints "[worst]" lines on stderr. For each of the `count` tets with the
// smallest dihedral angle: the angle, the tet and its label, how many of its
// faces lie on an interface or the exterior and the labels across the four
// faces (0 the exterior); each corner's id, role (interior, interface,
// boundary = interface with the exterior, junction, corner; "/b" where the
// exterior is one of its labels) and labels; each edge's dihedral angle with
// its shell (tets, "open" on the boundary, label blocks round the ring); and
// the labels of the shell at the smallest angle. Then a summary of every tet
// under 15 degrees (corner and junction nodes, interior nodes, label blocks).
// Prints nothing for count 0.
void report_worst_tets(const Nodes& nodes, const TetOut& mesh, size_t count);

}  // namespace tn
