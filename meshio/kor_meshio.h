// Mesh file dispatch: reads any mesh, surface or point file by its extension
// into a fresh tn::Mesh (JMesh text / BJData, OFF, STL, point lists), hands
// STEP, TetGen PLC and shapes JSON files to their readers, and checks that
// every tet and triangle refers to an existing node.
#pragma once

#include <string>

#include "meshio/kor_mesh.h"

namespace tn {

// Reads the file at path; throws std::runtime_error on any failure, its
// message beginning with the path and ": ".
Mesh read_mesh(const std::string& path);

// Settings handed to the STEP reader and the exact CSG surface; stored once
// by the driver before any read. tolerance and size (mm) are kept as given;
// an angle (degrees) that is not above 0, NaN included, becomes 15.
void set_step_options(double tolerance, double angle, double size);

// Clip flag and overlap rule handed to the shapes loader.
void set_shape_options(bool clip, const std::string& overlap);

extern bool g_shape_clip;            // initial true
extern std::string g_shape_overlap;  // initial "overwrite"

}  // namespace tn
