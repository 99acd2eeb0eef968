// Stand-in for the local vertex move until it lands: it always gives up,
// so a pass with moved nodes builds afresh (same tets, slower).
#include "tetra/kor_tess.h"

namespace tn {

bool dt_move_vertex(TetMesh&, uint32_t, const double*) { return false; }

}  // namespace tn
