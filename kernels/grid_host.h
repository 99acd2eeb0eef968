// Host copy of the grid body (kor_grid_body.cl) in tn::grid_host: the brick
// storage lookups, the trilinear cell and the reference smoothing, used by
// the grid builder.
#pragma once

#include "kernels/kor_host_prelude.h"

namespace tn::grid_host {
using tn::KorDims;
using namespace tn::clc;
#include "kernels/kor_grid_body.cl"
}  // namespace tn::grid_host
