// The TetGen PLC reader (.poly / .smesh, points from .node when needed).
#pragma once

#include <cstdint>
#include <string>

#include "meshio/kor_mesh.h"

namespace tn {

// All written at the end of a successful read.
struct PlcStats {
    uint64_t points = 0;       // points read
    uint64_t facets = 0;       // facets read
    uint64_t polygons = 0;     // polygons read, over all facets
    uint64_t facet_holes = 0;  // facet hole points read
    uint64_t triangles = 0;    // triangles in the result
    uint64_t dropped = 0;      // facets without area
    uint64_t holes = 0;        // volume hole points read
    uint64_t regions = 0;      // region points read
};

// The facets of the file triangulated in their planes, with hole and region
// seeds. stats may be null; h (mm) caps the edge length, <= 0 none.
// Throws std::runtime_error beginning with the path.
Mesh read_poly(const std::string& path, PlcStats* stats, double h);

}  // namespace tn
