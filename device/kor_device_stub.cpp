// Stand-ins for the OpenCL device path until it lands: the relaxation
// throws (the pipeline falls back to the host) and the Delaunay refuses.
#include <cstdio>
#include <stdexcept>

#include "device/kor_gdel.h"
#include "device/kor_gpu.h"

namespace tn {

void relax_cl(const Grid&, const RelaxParams&, Nodes&, RelaxStats&, int) {
    throw std::runtime_error("the OpenCL path is not available in this build");
}

bool gdel_tetrahedrize(const double*, unsigned int, TetMesh&, GdelStats&, int) {
    std::fprintf(stderr,
                 "[gdel] device Delaunay unavailable (the OpenCL path is not available in this "
                 "build): CPU\n");
    return false;
}

}  // namespace tn
