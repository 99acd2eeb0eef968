// Exact CSG surfaces: the labelled triangle surface of a shape scene with
// the crossing curves between primitives kept.
#pragma once

#include <cstddef>

#include "meshio/kor_mesh.h"
#include "shapes/kor_shapes.h"

namespace tn {

struct CsgSurfOptions {
    double tol = 0;     // chord tolerance, mm; <= 0 = 5e-4 x the domain diagonal
    double angle = 15;  // largest turn, degrees; used clamped to 1..60
    double size = 0;    // edge-length cap, mm; <= 0 = none
};

struct CsgSurfStats {
    size_t primitives = 0, patches = 0, curves = 0, triples = 0;
    size_t pieces = 0, kept = 0, triangles = 0, nodes = 0;
    double tolerance = 0;  // chord tolerance used, mm
};

// stats may be null. Throws std::runtime_error beginning "exact surface: ".
Mesh csg_surface(const ShapeScene& scene, const CsgSurfOptions& options, CsgSurfStats* stats);

}  // namespace tn
