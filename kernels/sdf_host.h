// Host copy of the grid and shape bodies in tn::sdf_host, used by the shape
// subsystem (tn::sdf_eval, tn::scene_sdf, rasterization, overlap sampling,
// crossing curves, sizing queries). Like the other host copies it has its own
// evaluator call counters; the device program is built from the same text.
#pragma once

#include "kernels/kor_host_prelude.h"

namespace tn::sdf_host {
using tn::KorDims;
using tn::kor_sdf_v;
using namespace tn::clc;
#include "kernels/kor_grid_body.cl"
#include "kernels/kor_sdf_body.cl"
}  // namespace tn::sdf_host
