// Stand-in for the device Delaunay until it lands: it refuses, and the
// tessellation builds the same tets with the kit.
#include <cstdio>

#include "device/kor_gdel.h"

namespace tn {

bool gdel_tetrahedrize(const double*, unsigned int, TetMesh&, GdelStats&, int) {
    std::fprintf(stderr,
                 "[gdel] device Delaunay unavailable (the OpenCL path is not available in this "
                 "build): CPU\n");
    return false;
}

}  // namespace tn
