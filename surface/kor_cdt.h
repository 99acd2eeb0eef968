// The constrained Delaunay mode: tets that keep closed labelled surfaces.
#pragma once

#include <cstdint>
#include <string>

#include "meshio/kor_mesh.h"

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
// on a lattice of `spacing` when above 0. Throws "cdt: ...".
void cdt_mesh(const Mesh& in, Mesh& out, CdtStats& stats, double spacing);

}  // namespace tn
