// Host copy of the relaxation bodies (kernels/kor_relax_body.cl) in
// tn::particle_host, next to the point queries and projections they call.
#pragma once

#include "kernels/particle_host.h"

namespace tn::particle_host {
#include "kernels/kor_relax_body.cl"
}  // namespace tn::particle_host
