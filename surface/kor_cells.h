// Cells of closed triangle surfaces: the unbounded outside and the cells
// the surfaces enclose, found exactly by the kit's constrained
// tetrahedralization of the surface vertices, with the cells on both sides
// of every triangle and the volume of every cell.
#pragma once

#include <cstdint>
#include <vector>

#include "meshio/kor_mesh.h"

namespace tn {

// Reset by cdt_cells.
struct SurfCells {
    int32_t count = 0;             // cells, the outside cell 0 included
    std::vector<int32_t> sides;    // #F x 2: cell behind (2i), in front (2i + 1); -1 none
    std::vector<double> volumes;   // per cell; cell 0: its tets inside the convex hull
    uint64_t unmatched = 0;        // constraint tet faces without a triangle close enough
    uint64_t conflicts = 0;        // side entries overwritten with another cell
};

// Decomposes space by the closed surfaces of mesh (nodes and triangles
// only). Throws "cdt: ..." on constraint input without vertices or valid
// triangles and on every failure of the kit.
void cdt_cells(const Mesh& mesh, SurfCells& cells);

// The same cells without a tetrahedralization, from the shells the faces
// form around their edges, for closed surfaces whose faces meet only in
// shared edges and corners (no crossing or touching: the caller checks).
// False, with cells undefined, wherever that cannot be decided exactly (a
// node id out of range and a non-finite node included: cdt_cells refuses
// those) or the volumes are too close to order the cells as cdt_cells
// would; true with the cells of cdt_cells up to their numbering (volumes
// to rounding, except cell 0's, left 0). unmatched and conflicts are 0.
bool shell_cells(const Mesh& mesh, SurfCells& cells);

}  // namespace tn
