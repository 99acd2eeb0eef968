// Stand-in for the exact CSG surfaces until they land.
#include <stdexcept>

#include "csg/kor_csgsurf.h"

namespace tn {

Mesh csg_surface(const ShapeScene&, const CsgSurfOptions&, CsgSurfStats*) {
    throw std::runtime_error("exact surface: not available in this build");
}

}  // namespace tn
