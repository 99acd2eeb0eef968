// Stand-ins for the node stages until the particle subsystem lands.
#include <stdexcept>

#include "particles/kor_particles.h"

namespace tn {

void seed_cpu(const Grid&, const RelaxParams&, Nodes&) {
    throw std::runtime_error("seed_cpu: not available in this build");
}

uint64_t thin_nodes(const Grid&, const RelaxParams&, Nodes&) {
    throw std::runtime_error("thin_nodes: not available in this build");
}

void relax_cpu(const Grid&, const RelaxParams&, Nodes&, RelaxStats&) {
    throw std::runtime_error("relax_cpu: not available in this build");
}

size_t protect_features(const Grid&, Nodes&) {
    throw std::runtime_error("protect_features: not available in this build");
}

}  // namespace tn
