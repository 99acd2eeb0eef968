// Stand-ins for the manifold repair until it lands.
#include <stdexcept>

#include "opt/kor_manifold.h"

namespace tn {

// Throws before touching any argument, so tets, labels and stats stay as the caller left them.
template <class T>
void make_manifold(std::vector<int32_t>&, std::vector<int32_t>&, const std::vector<T>&,
                   const std::vector<int32_t>&, ManifoldStats&) {
    throw std::runtime_error("make_manifold: not available in this build");
}

// The template body is not in the header, so callers can link only against the types instantiated
// here, float and double.
template void make_manifold<float>(std::vector<int32_t>&, std::vector<int32_t>&,
                                   const std::vector<float>&, const std::vector<int32_t>&,
                                   ManifoldStats&);
template void make_manifold<double>(std::vector<int32_t>&, std::vector<int32_t>&,
                                    const std::vector<double>&, const std::vector<int32_t>&,
                                    ManifoldStats&);

uint64_t count_pinched_edges(const std::vector<int32_t>&, const std::vector<int32_t>&) {
    // An exception rather than 0, which a caller would read as a mesh without pinched edges.
    throw std::runtime_error("count_pinched_edges: not available in this build");
}

}  // namespace tn
