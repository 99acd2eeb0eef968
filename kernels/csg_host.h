// Host copy of the shape evaluator in tn::csg_host, used by the exact CSG
// surfaces to ask which label holds a point. Like the other host copies it
// has its own evaluator call counters; the device program is built from the
// same text.
#pragma once

#include "kernels/kor_host_prelude.h"

namespace tn::csg_host {
using tn::KorDims;
using tn::kor_sdf_v;
using namespace tn::clc;
#include "kernels/kor_grid_body.cl"
#include "kernels/kor_sdf_body.cl"
}  // namespace tn::csg_host
