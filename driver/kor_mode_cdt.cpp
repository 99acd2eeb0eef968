// Mode cdt: the surfaces are read, labelled, checked for crossings and
// turned into constrained Delaunay tets; the run prints the "[cdt]" lines
// and the mesh report and ends 3 when the report finds problems.
#include "driver/kor_mode_cdt.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/kor_check.h"
#include "driver/kor_config.h"
#include "driver/kor_faces.h"
#include "driver/kor_label_report.h"
#include "driver/kor_mode_optimize.h"
#include "driver/kor_modes.h"
#include "driver/kor_volume_input.h"
#include "meshio/kor_jmesh.h"
#include "opt/kor_manifold.h"
#include "pool/log.h"
#include "surface/kor_cdt.h"
#include "surface/kor_constraint_input.h"
#include "surface/kor_selfx.h"
#include "surface/kor_surflabel.h"

namespace tn {

namespace {

// Triangles whose corners are not exactly collinear: the constraint input
// drops the others with its own notice, so they take no part in the
// crossing test.
std::vector<int32_t> proper_triangles(const Mesh& mesh) {
    std::vector<int32_t> kept;
    kept.reserve(mesh.tris.size());
    for (size_t t = 0; t + 2 < mesh.tris.size(); t += 3) {
        const double* p[3];
        for (size_t k = 0; k < 3; ++k) p[k] = &mesh.nodes[3 * size_t(mesh.tris[t + k])];
        if (misAlignment(p[0], p[1], p[2])) kept.insert(kept.end(), &mesh.tris[t], &mesh.tris[t] + 3);
    }
    return kept;
}

}  // namespace

double default_cdt_fill(const Mesh& mesh, double fill) { return fill > 0 ? fill : 1.5 * mean_edge(mesh); }

double run_cdt(const Mesh& surface, const PipelineOptions& options, double fill, int opt_rounds, Mesh& out,
               CdtStats& cdt_stats, OptStats& opt_stats, Mesh* crossing_free) {
    auto spacing_of = [&](const Mesh& m) {
        if (fill >= 0) return fill;
        return options.grid_params.size > 0 ? double(options.grid_params.size) : 1.5 * mean_edge(m);
    };
    // The cells of the labelling come from the mode's own tetrahedralization
    // (surface vertices and fill), which the mesh then reuses, PLC seeds and
    // all, when the labelled surface is the one the cells were found on.
    SharedCdt shared;
    Mesh copy = surface;
    SurfLabelStats label_stats;
    const SurfLabelOptions label_options{options.overlap, options.auto_labels};
    normalize_surface_labels(copy, label_options, label_stats, [&](const Mesh& distinct, SurfCells& cells) {
        shared.cells(distinct, spacing_of(distinct), cells, cdt_stats);
    });
    const std::string summary = describe(label_stats);
    // Cells from the faces mean these faces were found free of crossings.
    std::vector<int32_t> tested = label_stats.from_cells ? copy.tris : proper_triangles(copy);
    if (!label_stats.from_cells) {
        const uint64_t crossing = self_intersections(copy.nodes, tested, nullptr, 20);
        if (crossing != 0)
            throw std::runtime_error("cdt: " + std::to_string(crossing) +
                                     " pairs of triangles cross; the CDT needs a clean surface (repair it first: "
                                     "--mode repair, or korvane.repair)");
    }
    if (crossing_free != nullptr) {
        crossing_free->nodes = copy.nodes;
        crossing_free->tris = std::move(tested);
    }
    const double spacing = spacing_of(copy);
    // The kit's neighbour links spare the optimiser its first adjacency build.
    std::vector<int32_t> links;
    std::vector<int32_t>* wanted = options.opt ? &links : nullptr;
    if (!shared.finish(copy, spacing, out, cdt_stats, wanted)) {
        cdt_stats = CdtStats{};
        cdt_mesh(copy, out, cdt_stats, spacing, wanted);
    }
    cdt_stats.summary = summary;
    if (options.opt && !out.tets.empty()) {
        // Slivers on the kept surfaces (two faces meeting nearly flat) have
        // one free edge; its star takes a point.
        OptParams params = tet_opt_params(options, opt_rounds);
        params.use_edge_stars = true;
        // The surfaces are the input's: no kite takes a thin body away.
        params.kites_flat_only = true;
        optimize_tets(out, params, opt_stats, &links);
    }
    if (options.manifold && !out.tets.empty()) {
        ManifoldStats manifold{};
        make_manifold(out.tets, out.tet_labels, out.nodes, options.nest, manifold);
        compact_nodes(out);
    }
    return spacing;
}

int run_cdt_mode(const Config& cfg) {
    const Mesh surfaces = read_surfaces(cfg.input);
    CdtStats stats{};
    OptStats opt{};
    Mesh out, crossing_free;
    const double spacing =
        run_cdt(surfaces, cfg.opts, cfg.cdt_fill, cfg.opt_rounds, out, stats, opt, &crossing_free);
    log_fprintf(stderr, "[cdt]   %s\n", stats.summary.c_str());
    log_fprintf(stderr, "%s", absent_nest_warning(cfg.opts.nest, out.tet_labels, cfg.input).c_str());
    if (!surfaces.holes.empty() || !surfaces.regions.empty())
        log_fprintf(stderr, "[cdt]   PLC seeds: %zu of %zu regions, %zu of %zu holes in a compartment\n",
                    size_t(stats.seeded_regions), surfaces.regions.size() / 4, size_t(stats.seeded_holes),
                    surfaces.holes.size() / 3);
    log_fprintf(stderr,
                "[cdt]   %zu vertices, %zu triangles (%zu junction edges) + %zu interior points (spacing %.4g) "
                "-> %zu tets in %zu of %zu compartments; %zu recovery Steiner points, %zu welded, %zu "
                "degenerate dropped  (%.0f ms)\n",
                size_t(stats.vertices), size_t(stats.triangles), size_t(stats.junction_edges),
                size_t(stats.interior_points), spacing, out.tets.size() / 4, size_t(stats.labelled_compartments),
                size_t(stats.compartments), size_t(stats.steiner_points), size_t(stats.welded),
                size_t(stats.degenerate_dropped), stats.ms);
    if (cfg.opts.opt)
        log_fprintf(stderr,
                    "[opt]   %d circumcentres (-q), %d 3-2 + %d 2-3 flips, %d collapses, %d Steiner points, %d "
                    "moves\n",
                    opt.refined, opt.flips32, opt.flips23, opt.collapses, opt.steiner, opt.moves);
    const MeshReport report = check_result(out, &crossing_free);
    print_report(report, "cdt");
    if (refuse_without_volume(report, "cdt: " + cfg.input,
                              report.tets == 0 ? "no compartment was filled" : "all flat or out of the number range",
                              !cfg.output.empty()))
        return 3;
    if (!cfg.output.empty()) {
        if (cfg.faces) add_faces(out);
        write_jmesh_auto(cfg.output, out);
        log_fprintf(stderr, "[output] %s written: %zu nodes, %zu tets\n", cfg.output.c_str(), out.nodes.size() / 3,
                    out.tets.size() / 4);
    }
    return has_problems(report) ? 3 : 0;
}

}  // namespace tn
