// Host copy of the grid, shape, seed and particle bodies in tn::particle_host,
// used by seeding, the relaxation and the feature nodes. Each host namespace includes
// the bodies itself, so it has its own shape-evaluator call counters; the
// device program is built from the same text.
#pragma once

#include "kernels/kor_host_prelude.h"

namespace tn::particle_host {
using tn::KorDims;
using tn::kor_sdf_v;
using namespace tn::clc;
#include "kernels/kor_grid_body.cl"
#include "kernels/kor_sdf_body.cl"
#include "kernels/kor_seed_body.cl"
#include "kernels/kor_particle_body.cl"
}  // namespace tn::particle_host
