// Stand-in for the tessellation driver until it lands.
#include <stdexcept>

#include "tetra/kor_tetra.h"

namespace tn {

void tessellate(const Grid&, Nodes&, bool, int, TetOut&, TetStats&, int, bool, double, bool,
                const SurfSmoothParams*) {
    throw std::runtime_error("tessellate: not available in this build");
}

}  // namespace tn
