// Hand-offs of STEP, TetGen PLC and shapes inputs to their subsystems, each
// followed by its one-line summary on the standard error stream.
#include "meshio/detail/handoffs.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "csg/kor_csgsurf.h"
#include "meshio/kor_jmesh.h"
#include "meshio/kor_meshio.h"
#include "shapes/kor_shapes.h"
#include "surface/kor_plc.h"

namespace tn {

// The program's progress printer lives with the run driver, above this
// library; the reference is weak so that programs without the driver (the
// library's own tests) print straight to the stream instead.
extern int log_fprintf(std::FILE* stream, const char* format, ...) __attribute__((weak));

namespace detail {

// Shared mutable settings, read at the time of each call, so they must be set before a reader
// runs. The STEP reader gets the whole record, the shapes path its tolerance, angle and size, the
// PLC path only the size.
StepOptions g_step;

namespace {

// Formats the whole line into memory first, then hands it on as a "%s" argument, so a percent sign
// in a path or note is not taken as a conversion.
__attribute__((format(printf, 1, 2))) void summary(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list again;
    // The measuring pass uses up ap, so the writing pass needs its own copy, taken beforehand.
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    // The measured length excludes the terminator: 11 characters need 12 bytes. An empty or failed
    // format leaves one zero byte, which prints as nothing.
    std::vector<char> text(n > 0 ? static_cast<size_t>(n) + 1 : 1, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    // An unresolved weak function has a null address, and calling it would crash.
    if (&tn::log_fprintf != nullptr)
        tn::log_fprintf(stderr, "%s", text.data());
    else
        std::fputs(text.data(), stderr);
}

}  // namespace

bool is_shapes_file(const std::string& path) { return is_shape_json_file(path); }

Mesh read_shapes_surface(const std::string& path) {
    Mesh m;
    CsgSurfStats stats;
    {
        // The scene is destroyed at the end of this block; only the mesh and the counts outlive
        // it.
        const ShapeScene scene = load_shapes(path, g_shape_clip, g_shape_overlap);
        const CsgSurfOptions options{g_step.tol, g_step.angle, g_step.size};
        m = csg_surface(scene, options, &stats);
    }
    summary("[csg]   %s: %zu primitives -> %zu patches, %zu crossing curves (%zu triple points); %zu of %zu pieces "
            "kept -> %zu triangles, %zu nodes (tolerance %.3g mm)\n",
            path.c_str(), stats.primitives, stats.patches, stats.curves, stats.triples, stats.kept, stats.pieces,
            stats.triangles, stats.nodes, stats.tolerance);
    return m;
}

Mesh read_step_model(const std::string& path) {
    StepStats stats;
    // Preset so that the summary shows 1 mm if the reader leaves the unit untouched.
    stats.unit = 1;
    Mesh m = read_step(path, g_step, &stats);
    summary("[step]  %s: %zu entities, unit %.4g mm; %zu solids, %zu shells, %zu faces (%zu failed), %zu edges -> "
            "%zu triangles, %zu nodes (tolerance %.3g mm)\n",
            path.c_str(), stats.entities, stats.unit, stats.solids, stats.shells, stats.faces, stats.failed,
            stats.edges, stats.triangles, stats.nodes, stats.tolerance);
    for (const std::string& note : stats.notes) summary("[step]    %s\n", note.c_str());
    if (const char* dump = std::getenv("KOR_STEP_DUMP")) write_jmesh_auto(dump, m);
    return m;
}

Mesh read_plc(const std::string& path) {
    PlcStats stats;
    Mesh m = read_poly(path, &stats, g_step.size);
    // Empty when nothing was dropped; with 3 dropped, the summary's last count is followed by ", 3
    // facets without area ...".
    const std::string note =
        stats.dropped == 0 ? std::string()
                           : ", " + std::to_string(stats.dropped) + " facets without area (segments / points only) dropped";
    // Variadic arguments are not converted to match the format, so the casts give %zu the size_t
    // it requires.
    summary("[plc]   %s: %zu points, %zu facets (%zu polygons, %zu facet holes) -> %zu triangles; %zu volume holes, "
            "%zu regions%s\n",
            path.c_str(), static_cast<size_t>(stats.points), static_cast<size_t>(stats.facets),
            static_cast<size_t>(stats.polygons), static_cast<size_t>(stats.facet_holes),
            static_cast<size_t>(stats.triangles), static_cast<size_t>(stats.holes), static_cast<size_t>(stats.regions),
            note.c_str());
    return m;
}

}  // namespace detail
}  // namespace tn
