// The signed-distance program of a shape scene seen from the host: values of
// one label at a point (tn::sdf_host's copy of the shared evaluator) and the
// stack depth a label code needs, which the shape compiler checks against
// the evaluator's stack.
#pragma once

#include <cstddef>
#include <vector>

#include "shapes/kor_shapes.h"

namespace tn {

// Entries of the evaluator's stack; a label code that needs more is refused
// by the compiler.
constexpr int kSdfStackLimit = 12;

// Label l's signed distance at grid point p[0..2] (millimetres from the
// raster's first voxel centre; positive inside), values only. -1e30 for a
// label outside the program and for an empty program. The program is
// trusted to be well formed.
float sdf_eval(const std::vector<float>& prog, int l, const float* p);

// Label l's signed distance at world point p[0..2] on the scene's program:
// the grid point is p minus the program's origin, each coordinate computed in
// double and rounded to float.
double scene_sdf(const ShapeScene& scene, int l, const double* p);

// The stack depth of the code at `offset`: walked record after record to
// its end code (or the program's end) as if every box held the point,
// operands adding one, the binary operators taking one away; the largest
// count reached. 0 for an offset outside the program.
int sdf_depth(const std::vector<float>& prog, size_t offset);

}  // namespace tn
