// STEP input: B-rep models tessellated into labelled closed surfaces.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "meshio/kor_mesh.h"

namespace tn {

struct StepOptions {
    double tol = 0;     // chord tolerance, mm; <= 0 = 0.05 % of the model size
    double angle = 15;  // largest turn, degrees; used clamped to 1..60
    double size = 0;    // edge-length cap, mm; <= 0 = none
};

// Created with counts 0, unit 1, tolerance 0, no notes; untouched on failure.
struct StepStats {
    size_t entities = 0, solids = 0, shells = 0, faces = 0, edges = 0, failed = 0;
    size_t triangles = 0, nodes = 0;
    double unit = 1;                 // mm per file length unit
    double tolerance = 0;            // chord tolerance used, mm
    std::vector<std::string> notes;  // the model's notes
};

// stats may be null. Throws std::runtime_error on failure.
Mesh read_step(const std::string& path, const StepOptions& options, StepStats* stats);

}  // namespace tn
