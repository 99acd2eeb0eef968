// Stand-ins for the node stages until the particle subsystem lands.
#include <stdexcept>

#include "particles/kor_particles.h"

namespace tn {

void relax_cpu(const Grid&, const RelaxParams&, Nodes&, RelaxStats&) {
    throw std::runtime_error("relax_cpu: not available in this build");
}

}  // namespace tn
