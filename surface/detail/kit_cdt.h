// One run of the kit's constrained tetrahedralization as the constrained
// Delaunay mode and the cell decomposition share it: the prepared
// constraint input, the Delaunay tets of its vertices and any extra points,
// the recovered constraint faces marked on both sides, the approximate
// vertex coordinates and the compartments flooded between marked faces.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kit/plcx.h"
#include "kit/tet_mesh.h"
#include "surface/detail/compartments.h"
#include "surface/kor_cells.h"
#include "surface/kor_constraint_input.h"

namespace tn {

// Not movable once run: the recovery keeps references into it.
struct KitCdt {
    inputPLC input;               // constraint vertices and triangles as the kit got them
    TetMesh mesh;                 // after the recovery
    std::unique_ptr<PLCx> plc;
    std::vector<double> xyz;      // #V x 3 approximate coordinates
    std::vector<bool> marks;      // #T x 4 constraint face slots
    Compartments comp;            // flooded, labels 0
    uint64_t uncovered = 0;       // constraint triangles whose marked faces miss area
    uint32_t handed = 0;          // vertices handed to the kit (input and extra)

    KitCdt() = default;
    KitCdt(const KitCdt&) = delete;
    KitCdt& operator=(const KitCdt&) = delete;
};

// Prepares the constraint input from the nodes and whole triangles of mesh
// (the dropped-triangles notice may be printed). Throws "cdt: ...".
void prepare_constraints(const Mesh& mesh, inputPLC& input);

// Tetrahedralizes the prepared vertices followed by `extra` (3 doubles per
// point), recovers the constraint triangles, marks them and floods the
// compartments. Throws "cdt: ..." on every failure of the kit.
void run_kit(KitCdt& kit, const std::vector<double>& extra);

// Steps after the flood: cell numbers (unbounded compartments are cell 0),
// volumes, the sides of every triangle of mesh (the surface the constraint
// input was prepared from) and the coplanar-neighbour passes.
void cells_from_kit(const KitCdt& kit, const Mesh& mesh, SurfCells& cells);

}  // namespace tn
