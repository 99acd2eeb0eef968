// Stand-in for the exact CSG surface until its crossing curves and unit
// tessellation land: it sets up the builder, turns every primitive into
// patches and groups them into units, so that unsupported and degenerate
// primitives are refused with their own message, and then refuses.
#include <stdexcept>

#include "csg/detail/csg.h"
#include "csg/kor_csgsurf.h"

namespace tn {

Mesh csg_surface(const ShapeScene& scene, const CsgSurfOptions& options, CsgSurfStats*) {
    csg::Csg c(scene, options);
    c.set_up();
    c.build_patches();
    c.build_units();
    throw std::runtime_error("exact surface: not available in this build");
}

}  // namespace tn
