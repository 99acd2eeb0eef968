// Stand-ins for the surface modes' stages until they land.
#include <stdexcept>

#include "surface/kor_remesh.h"

namespace tn {

Tpm rasterize_surfaces(const Mesh&, double, RasterStats&, const SurfLabelOptions&) {
    throw std::runtime_error("remesh: the surface rasterizer is not available in this build");
}

}  // namespace tn
