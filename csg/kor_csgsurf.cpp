// The exact CSG surface of a shape scene: the stages of the builder in
// their fixed order, then the finish (box-face snapping, the weld and the
// compaction). The caller's statistics are written only when the surface
// is complete; every failure is a thrown "exact surface: ..." (or the
// planar triangulator's "cdt2d: ...") with nothing written.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "csg/detail/csg.h"
#include "csg/kor_csgsurf.h"
#include "pool/diagnostics.h"

namespace tn {

Mesh csg_surface(const ShapeScene& scene, const CsgSurfOptions& options, CsgSurfStats* stats) {
    csg::Csg c(scene, options);
    c.set_up();
    c.build_patches();
    c.build_units();
    c.trace_curves();
    c.simplify_chains();
    if (diagnostics().csg_debug) c.list_chains(stderr);
    c.merge_edges();
    c.junctions();
    c.side_splits();
    c.dedup();
    c.triples();
    c.snap_triples();
    c.clear_rims();
    Mesh m;
    for (const csg::Csg::Unit& unit : c.units) c.tessellate(unit, m.tris, m.tri_labels);
    c.snap_box_faces();
    c.weld(m.tris, m.tri_labels);
    if (m.tris.empty()) throw std::runtime_error("exact surface: no piece separates two labels");
    c.check_closed(m.tris, m.tri_labels);
    m.nodes = c.nodes;
    compact_nodes(m);
    c.stats.triangles = m.tris.size() / 3;
    c.stats.nodes = m.nodes.size() / 3;
    if (stats != nullptr) *stats = c.stats;
    return m;
}

}  // namespace tn
