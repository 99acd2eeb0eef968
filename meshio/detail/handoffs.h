// Hand-offs of STEP models, TetGen PLC files and shapes JSON files to their
// readers, with the one-line summary each prints.
#pragma once

#include <string>

#include "meshio/kor_mesh.h"

namespace tn::detail {

// The stored STEP tessellation settings (also the exact CSG surface's).
struct StepSettings {
    double tolerance = 0;  // chord tolerance, mm; 0 lets the reader derive it
    double angle = 15;     // largest turn angle, degrees; > 0
    double size = 0;       // edge-length cap, mm; 0 = none
};
extern StepSettings g_step;

bool is_shapes_file(const std::string& path);
Mesh read_shapes_surface(const std::string& path);
Mesh read_step_model(const std::string& path);
Mesh read_plc(const std::string& path);

}  // namespace tn::detail
