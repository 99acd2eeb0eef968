// Stand-in for the exact CSG surface until its triple points and unit
// tessellation land: it sets up the builder, turns every primitive into
// patches, groups them into units, traces and thins the crossing curves
// (listing them under KOR_CSG_DEBUG) and makes the edge network conforming,
// so that every refusal up to there comes with its own message; then it
// refuses.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "csg/detail/csg.h"
#include "csg/kor_csgsurf.h"

namespace tn {

Mesh csg_surface(const ShapeScene& scene, const CsgSurfOptions& options, CsgSurfStats*) {
    csg::Csg c(scene, options);
    c.set_up();
    c.build_patches();
    c.build_units();
    c.trace_curves();
    c.simplify_chains();
    if (std::getenv("KOR_CSG_DEBUG") != nullptr) c.list_chains(stderr);
    c.merge_edges();
    c.junctions();
    c.side_splits();
    c.dedup();
    throw std::runtime_error("exact surface: not available in this build");
}

}  // namespace tn
