// STEP, TetGen PLC and shapes inputs for read_mesh: each registered reader
// calls its library with the settings it was registered with and prints
// its one-line summary on the standard error stream.
#include "driver/kor_readers.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "csg/kor_csgsurf.h"
#include "surface/kor_selfx.h"
#include "pool/log.h"
#include "meshio/kor_jmesh.h"
#include "meshio/kor_meshio.h"
#include "shapes/kor_shapes.h"
#include "surface/kor_plc.h"

namespace tn {

namespace {

// Loads the scene, traces its exact surface and hands it on only if no two triangles cross. The
// unnamed exception path is the same for every mode, because the test runs inside the reader.
Mesh read_shapes_surface(const std::string& path, const ReaderOptions& options) {
    Mesh m;
    CsgSurfStats stats;
    {
        // The scene lives only in this inner block, so it is released before the crossing test;
        // the mesh and the statistics outlive it.
        const ShapeScene scene = load_shapes(path, options.shape_clip, options.shape_overlap);
        // Shapes have no tolerance, angle or size of their own here: the values stored by
        // set_step_options serve both kinds of model.
        const CsgSurfOptions csg{options.step.tol, options.step.angle, options.step.size};
        m = csg_surface(scene, csg, &stats);
    }
    // Closed label surfaces can still cross each other where a near
    // tangency was traced too coarsely; such a surface is refused here,
    // before any mode writes or meshes it.
    if (const uint64_t crossing = self_intersections(m.nodes, m.tris, nullptr, 20); crossing != 0)
        throw std::runtime_error("exact surface: " + std::to_string(crossing) +
                                 " pairs of triangles cross (a near tangency traced too coarsely)");
    // Reached only when the crossing test passed, so a refused surface gives an exception and no
    // summary line.
    log_fprintf(stderr,
                "[csg]   %s: %zu primitives -> %zu patches, %zu crossing curves (%zu triple points); %zu of %zu "
                "pieces kept -> %zu triangles, %zu nodes (tolerance %.3g mm)\n",
                path.c_str(), stats.primitives, stats.patches, stats.curves, stats.triples, stats.kept,
                stats.pieces, stats.triangles, stats.nodes, stats.tolerance);
    return m;
}

Mesh read_step_model(const std::string& path, const StepOptions& options) {
    StepStats stats;
    // Gives the summary a unit of 1 mm unless read_step writes another.
    stats.unit = 1;
    Mesh m = read_step(path, options, &stats);
    log_fprintf(stderr,
                "[step]  %s: %zu entities, unit %.4g mm; %zu solids, %zu shells, %zu faces (%zu failed), %zu edges "
                "-> %zu triangles, %zu nodes (tolerance %.3g mm)\n",
                path.c_str(), stats.entities, stats.unit, stats.solids, stats.shells, stats.faces, stats.failed,
                stats.edges, stats.triangles, stats.nodes, stats.tolerance);
    for (const std::string& note : stats.notes) log_fprintf(stderr, "[step]    %s\n", note.c_str());
    // With KOR_STEP_DUMP set to a path, the tessellated surface is also written there before the
    // caller gets it; unset, getenv returns null and nothing happens.
    if (const char* dump = std::getenv("KOR_STEP_DUMP")) write_jmesh_auto(dump, m);
    return m;
}

Mesh read_plc(const std::string& path, double h) {
    PlcStats stats;
    Mesh m = read_poly(path, &stats, h);
    // Stays empty when nothing was dropped, so the closing %s of the summary adds nothing; with 3
    // dropped the line ends in ", 3 facets without area (segments / points only) dropped".
    const std::string note =
        stats.dropped == 0 ? std::string()
                           : ", " + std::to_string(stats.dropped) + " facets without area (segments / points only) dropped";
    // The casts give each %zu the size_t it requires, since a variadic call does not convert
    // integer types to match the format.
    log_fprintf(stderr,
                "[plc]   %s: %zu points, %zu facets (%zu polygons, %zu facet holes) -> %zu triangles; %zu volume "
                "holes, %zu regions%s\n",
                path.c_str(), static_cast<size_t>(stats.points), static_cast<size_t>(stats.facets),
                static_cast<size_t>(stats.polygons), static_cast<size_t>(stats.facet_holes),
                static_cast<size_t>(stats.triangles), static_cast<size_t>(stats.holes),
                static_cast<size_t>(stats.regions), note.c_str());
    return m;
}

}  // namespace

// Has to run before register_readers, which copies the settings; a later change reaches no reader
// until they are registered again.
void set_step_options(ReaderOptions& options, double tolerance, double angle, double size) {
    options.step.tol = tolerance;
    options.step.angle = angle > 0 ? angle : 15.0;  // NaN fails the test too
    options.step.size = size;
}

void set_shape_options(ReaderOptions& options, bool clip, const std::string& overlap) {
    options.shape_clip = clip;
    options.shape_overlap = overlap;
}

// Each lambda captures its settings by value, so the caller's options may go out of scope after
// this call.
void register_readers(const ReaderOptions& options) {
    register_mesh_reader({{".step", ".stp"}, {}, [step = options.step](const std::string& path) {
                              return read_step_model(path, step);
                          }});
    // Only the size is bound: tolerance and angle have no effect on PLC input.
    register_mesh_reader({{".poly", ".smesh"}, {}, [h = options.step.size](const std::string& path) {
                              return read_plc(path, h);
                          }});
    // The extension alone does not settle a .json file, as JMesh text uses it too, so this entry
    // also passes a content predicate.
    register_mesh_reader({{".json"}, is_shape_json_file, [options](const std::string& path) {
                              return read_shapes_surface(path, options);
                          }});
}

}  // namespace tn
