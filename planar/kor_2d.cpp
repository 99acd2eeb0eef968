// The planar mesher: a single-slice image meshed into labelled triangles
// whose label interfaces are triangle edges.
//
// Stages: smooth per-label fields (or gray ramps), a graded size field,
// junction nodes and graded lattice seeds, a spring relaxation that
// captures interior nodes on the interfaces they reach, an exact Delaunay
// triangulation labelled from the planes its corners carry, conformity
// repair rounds that put nodes where triangles cut an interface, cap flips,
// quality-guarded Laplacian smoothing of interior nodes, output with
// statistics. Labels are dense planes inside (see detail/field2d.h) and
// image labels outside.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "planar/detail/angles2d.h"
#include "planar/detail/relax2d.h"
#include "planar/detail/tri2d.h"
#include "planar/kor_2d.h"
#include "pool/stopwatch.h"

namespace tn {
namespace {

using namespace planar_detail;
using timing::Clock;
using timing::ms_between;

// The fields of the label or the gray path; the checks of the image.
Field build_field(Image2D& image, const Mesh2DOptions& options) {
    if (image.nx < 2 || image.ny < 2) throw std::runtime_error("korvane 2-D: the image must be at least 2 x 2");
    if (!(image.sx > 0) || !(image.sy > 0) || !std::isfinite(image.sx) || !std::isfinite(image.sy))
        throw std::runtime_error("korvane 2-D: the pixel size must be a positive number");
    const size_t pixels = size_t(image.nx) * size_t(image.ny);
    Field field;
    if (image.thresholds.empty()) {
        if (image.labels.size() != pixels) throw std::runtime_error("korvane 2-D: no label image");
        field = label_field(image, options.sigma);
    } else {
        field = gray_field(image, options.graysigma);
    }
    if (field.nlab < 2) throw std::runtime_error("korvane 2-D: the image has no non-zero label (0 = exterior)");
    return field;
}

}  // namespace

void mesh2d(Image2D& image, const Mesh2DOptions& options, Mesh2D& mesh, Mesh2DStats& stats) {
    const Clock::time_point start = Clock::now();
    stats = Mesh2DStats{};
    mesh = Mesh2D{};
    const Field field = build_field(image, options);
    const SizeField size = size_field(image, field, options);
    if (options.on_sizes) options.on_sizes(image, size.h);
    const Clock::time_point sized = Clock::now();
    stats.ms_sizing = ms_between(start, sized);

    std::vector<int32_t> pixel_plane(image.labels.size());
    {
        std::vector<int32_t> plane_of(65536, 0);
        for (int m = 0; m < field.nlab; ++m) plane_of[size_t(field.plane_label[size_t(m)])] = m;
        for (size_t p = 0; p < pixel_plane.size(); ++p) pixel_plane[p] = plane_of[image.labels[p]];
    }
    Nodes2D nodes;
    stats.junctions = add_junctions(field, size, pixel_plane, nodes);
    seed_lattices(field, size, options.nseed, nodes);
    stats.seeded = nodes.size();
    nodes.type_next = nodes.type;
    nodes.part1_next = nodes.part1;
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (nodes.type[i] != kInterior) continue;
        const Moved m = capture(field, size, options.snap, i, nodes.pos[2 * i], nodes.pos[2 * i + 1], nodes);
        nodes.pos[2 * i] = m.x;
        nodes.pos[2 * i + 1] = m.y;
    }
    nodes.type = nodes.type_next;
    nodes.part1 = nodes.part1_next;
    RelaxSettings relax_settings;
    relax_settings.iters = options.iters;
    relax_settings.fscale = options.fscale;
    relax_settings.fsurf = options.fsurf;
    relax_settings.dt = options.dt;
    relax_settings.snap = options.snap;
    relax_settings.verbose = options.verbose;
    relax_settings.base = size.h0;
    stats.iterations = relax(field, size, relax_settings, nodes);
    const Clock::time_point relaxed = Clock::now();
    stats.ms_relax = ms_between(sized, relaxed);

    Delaunay delaunay;
    Triangles2D tris;
    triangulate(field, nodes, delaunay, tris);
    const RepairTotals repaired = repair_rounds(field, size, options.repair, nodes, delaunay, tris);
    stats.repairs = repaired.repairs;
    stats.repair_rounds = repaired.rounds;
    for (int call = 0; call < 3 && repair_caps(nodes, tris) != 0; ++call) {
    }
    const Conformity final_count = count_defects(nodes, tris);
    stats.bad_edges = final_count.bad_edges;
    stats.spanning = final_count.spanning;
    smooth_interior(field, options.smooth, tris, nodes);
    raise_angles(field, 4, nodes, tris);
    write_output(image, field, nodes, tris, mesh, stats);
    const Clock::time_point end = Clock::now();
    stats.ms_mesh = ms_between(relaxed, end);
    stats.ms_total = ms_between(start, end);
}

}  // namespace tn
