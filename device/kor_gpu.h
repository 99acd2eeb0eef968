// The device particle relaxation. The OpenCL path arrives with its own
// subsystem; until then relax_cl refuses and the pipeline relaxes on the host.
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
