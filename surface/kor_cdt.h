// The constrained Delaunay mode: tets that keep closed labelled surfaces.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "meshio/kor_mesh.h"
#include "surface/kor_cells.h"

namespace tn {

// Value-initialised by the caller.
struct CdtStats {
    uint64_t vertices = 0;               // unique constraint vertices
    uint64_t triangles = 0;              // constraint triangles
    uint64_t open_edges = 0;             // edges of exactly one input triangle
    uint64_t junction_edges = 0;         // edges of more than two input triangles
    uint64_t steiner_points = 0;         // vertices added by the recovery
    uint64_t interior_points = 0;        // lattice points added
    uint64_t compartments = 0;           // compartments found
    uint64_t labelled_compartments = 0;  // compartments written out
    uint64_t seeded_regions = 0;         // region seeds in a labelled compartment
    uint64_t seeded_holes = 0;           // hole seeds in a compartment
    uint64_t welded = 0;                 // vertices merged by the final weld
    uint64_t degenerate_dropped = 0;     // tets the weld made degenerate
    std::string summary;                 // the labelling summary (written by the run driver)
    double ms = 0;                       // elapsed time
};

// Builds out from the closed labelled surfaces of in, with interior points
// on a lattice of `spacing` when above 0. With `links`, also each tet's
// neighbours (the tet across face f, opposite corner f, at 4 t + f; -1 none):
// the links a rebuild from the corners gives, or empty when the weld merged
// points (faces may then meet more than once). Throws "cdt: ...".
void cdt_mesh(const Mesh& in, Mesh& out, CdtStats& stats, double spacing, std::vector<int32_t>* links = nullptr);

struct KitCdt;

// One constrained tetrahedralization with the interior fill that serves
// first as the cells of the label normalisation and then, when the
// normalised surface is the one the cells were found on, as the tets of the
// mode: the kit runs once instead of twice.
class SharedCdt {
public:
    SharedCdt();
    ~SharedCdt();
    SharedCdt(const SharedCdt&) = delete;
    SharedCdt& operator=(const SharedCdt&) = delete;

    // The cells of distinct (nodes and triangles, no seeds), as cdt_cells
    // finds them but over the surface vertices and the fill of `spacing`;
    // stats gets the run's counts. Throws "cdt: ...".
    void cells(const Mesh& distinct, double spacing, SurfCells& cells, CdtStats& stats);

    // cdt_mesh's result from the kept run (with the seeds of `in`) when `in`
    // has the nodes and triangles the cells were found on and the same
    // spacing (with links as cdt_mesh gives them); false (out untouched)
    // otherwise. Throws "cdt: ...".
    bool finish(const Mesh& in, double spacing, Mesh& out, CdtStats& stats, std::vector<int32_t>* links = nullptr);

private:
    std::unique_ptr<KitCdt> kit_;
    Mesh surface_;
    double spacing_ = 0;
};

}  // namespace tn
