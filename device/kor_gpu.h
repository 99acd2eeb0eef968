// The device particle relaxation: relax_cl runs the node relaxation on an
// OpenCL device (the pipeline's `--gpu` stage) and throws when the device
// fails; the pipeline then relaxes on the host.
#pragma once

#include "particles/kor_grid.h"
#include "particles/kor_particles.h"

namespace tn {

// Relaxes the nodes on OpenCL device `device` (-1 the default device).
// Throws std::runtime_error when no device is usable or a step fails; the
// caller then relies on nothing in nodes. Changes: nodes; writes stats.
void relax_cl(const Grid& grid, const RelaxParams& params, Nodes& nodes, RelaxStats& stats,
              int device);

}  // namespace tn
