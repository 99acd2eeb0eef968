// Hand-offs of STEP models, TetGen PLC files and shapes JSON files to their
// readers, with the one-line summary each prints.
#pragma once

#include <string>

#include "meshio/kor_mesh.h"
#include "step/kor_step.h"

namespace tn::detail {

// The stored STEP tessellation settings, also the exact CSG surface's
// (tolerance, angle, edge-length cap).
extern StepOptions g_step;

bool is_shapes_file(const std::string& path);
Mesh read_shapes_surface(const std::string& path);
Mesh read_step_model(const std::string& path);
Mesh read_plc(const std::string& path);

}  // namespace tn::detail
