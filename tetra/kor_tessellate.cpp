// The tessellation driver: a table of stages run in order. Node clean-up, a
// full pass, then repair rounds (fixes applied, then an incremental pass)
// until a round applies nothing or the round limit is reached; the
// radius-edge refinement rounds, each rolled back when it costs conformity;
// the tet order; surface and interior smoothing; the deviation measures; the
// optimiser, the sliver steps, the interface fit and the quality figures of
// the final tets. The settings come in one record (TessSettings).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "kit/kit_error.h"
#include "opt/kor_opt.h"
#include "pool/diagnostics.h"
#include "pool/internal_error.h"
#include "pool/log.h"
#include "pool/progress.h"
#include "pool/stopwatch.h"
#include "tetra/detail/node_cleanup.h"
#include "tetra/detail/parallel.h"
#include "tetra/kor_finishing.h"
#include "tetra/kor_fidelity.h"
#include "tetra/kor_interface_fit.h"
#include "tetra/kor_interface_slivers.h"
#include "tetra/kor_junction_slivers.h"
#include "tetra/kor_quality.h"
#include "tetra/kor_repair.h"
#include "tetra/kor_tess.h"
#include "tetra/kor_tess_settings.h"
#include "tetra/kor_voxel_follow.h"
#include "tetra/kor_voxel_relabel.h"
#include "tetra/kor_worst_tets.h"
#include "volume/kor_volume.h"

namespace tn {

namespace {

using timing::Clock;
using timing::ms_since;

}  // namespace

// The working state that lives across the passes of one call.
struct PassState {
    std::unique_ptr<TetMesh> mesh;
    std::vector<Fix> face_fixes, edge_fixes;
    std::vector<SpanTet> span_tets;
    EdgeCache cache;
    NodeGrid hash;
    std::vector<uint32_t> moved;
};

namespace {

// Stable counting sort of the tets by their smallest node.
void order_tets(size_t nodes, TetOut& out) {
    const size_t ntet = out.labels.size();
    std::vector<size_t> start(nodes + 1, 0);
    auto smallest = [&](size_t t) { return size_t(*std::min_element(&out.tets[4 * t], &out.tets[4 * t + 4])); };
    for (size_t t = 0; t < ntet; ++t) ++start[smallest(t) + 1];
    for (size_t i = 0; i < nodes; ++i) start[i + 1] += start[i];
    std::vector<int32_t> tets(out.tets.size()), labels(ntet);
    for (size_t t = 0; t < ntet; ++t) {
        const size_t slot = start[smallest(t)]++;
        std::copy_n(&out.tets[4 * t], 4, &tets[4 * slot]);
        labels[slot] = out.labels[t];
    }
    out.tets.swap(tets);
    out.labels.swap(labels);
}

// Volumes per label, dihedral angles and Joe-Liu qualities of the final tets.
void quality_figures(const Grid& grid, const Nodes& nodes, const TetOut& out, TetStats& stats) {
    const size_t L = size_t(std::max(grid.nlab, 0));
    stats.tet_volume.assign(L, 0.0);
    stats.label_volume.assign(L, 0.0);
    if (grid.vol != nullptr)
        for (uint16_t l : grid.vol->labels)
            if (l < L) stats.label_volume[l] += 1.0;
    const double voxel = double(grid.dims.vx) * double(grid.dims.vy) * double(grid.dims.vz);
    for (double& v : stats.label_volume) v *= voxel;
    const size_t ntet = out.labels.size();
    std::vector<double> jl(ntet);
    stats.min_dihedral = 180.0;
    stats.slivers10 = stats.slivers5 = 0;
    stats.volume = 0.0;
    for (size_t t = 0; t < ntet; ++t) {
        double p[4][3];
        int interior = 0;
        for (int k = 0; k < 4; ++k) {
            const size_t v = size_t(out.tets[4 * t + k]);
            for (int a = 0; a < 3; ++a) p[k][a] = double(out.P[3 * v + a]);
            interior += nodes.typ[v] == 0;  // interior node
        }
        const double* corners[4] = {p[0], p[1], p[2], p[3]};
        double d, j, v;
        tet_quality(corners, d, j, v);
        jl[t] = j;
        if (d < 10) ++stats.slivers_by_interior[size_t(interior)];
        const size_t label = size_t(out.labels[t]);
        if (label >= stats.tet_volume.size()) stats.tet_volume.resize(label + 1, 0.0);
        stats.tet_volume[label] += std::abs(v);
        stats.volume += v;
        stats.slivers10 += d < 10;
        stats.slivers5 += d < 5;
        stats.min_dihedral = std::min(stats.min_dihedral, d);
    }
    if (ntet == 0) return;
    stats.jl_min = *std::min_element(jl.begin(), jl.end());
    std::nth_element(jl.begin(), jl.begin() + long(ntet / 20), jl.end());
    stats.jl_p5 = jl[ntet / 20];
    std::nth_element(jl.begin(), jl.begin() + long(ntet / 2), jl.end());
    stats.jl_median = jl[ntet / 2];
}

// One pass; a kit refusal (fewer than four nodes, or all in one plane)
// becomes a message about the nodes.
void run_pass(const Grid& grid, const Nodes& nodes, bool voxel_mode, TetOut& out, TetStats& stats, PassState& s,
              bool full, int first_new, bool surface_only) {
    try {
        tessellate_once(grid, nodes, voxel_mode, out, stats, s.mesh, full, s.face_fixes, s.edge_fixes, s.span_tets,
                        s.cache, first_new, surface_only, &s.moved);
    } catch (const KitError& e) {
        if (e.refusal() != KitRefusal::NoVolume) throw;
        throw NodesDoNotSpanVolume("its " + std::to_string(nodes.lab.size()) +
                                   " nodes do not span a volume (fewer than four, or all in one plane)");
    }
    s.moved.clear();
}

StageObserver stage_observer = nullptr;

// After a finishing stage: the stage observer, if any, sees the mesh; with
// the quality trace, a "[qtrace]" line with the worst dihedral angle and the
// tets under 10 and 5 degrees so far.
void trace_quality(const TessRun& run, const char* stage) {
    if (stage_observer != nullptr) stage_observer(run.out, stage);
    if (!tess_diagnostics().quality_trace) return;
    TetStats s;
    quality_figures(run.grid, run.nodes, run.out, s);
    log_fprintf(stderr, "[qtrace] %-16s min %.2f, <10: %zu, <5: %zu, %zu tets\n", stage, s.min_dihedral,
                 size_t(s.slivers10), size_t(s.slivers5), run.out.labels.size());
}

// The worst dihedral angle of the mesh's tets (180 without tets) and how
// many are under `below` degrees.
struct WorstTets {
    double worst = 180.0;
    size_t under = 0;
};

WorstTets worst_tets(const TetOut& out, double below) {
    const std::vector<WorstTets> ranges = tess::gather_ranges<WorstTets>(
        out.labels.size(), [&](uint64_t begin, uint64_t end, std::vector<WorstTets>& list) {
            WorstTets w;
            for (uint64_t t = begin; t < end; ++t) {
                double p[4][3];
                for (int k = 0; k < 4; ++k)
                    for (int a = 0; a < 3; ++a) p[k][a] = double(out.P[3 * size_t(out.tets[4 * t + uint64_t(k)]) + size_t(a)]);
                const double* corners[4] = {p[0], p[1], p[2], p[3]};
                const double d = tet_min_dihedral(corners);
                w.worst = std::min(w.worst, d);
                w.under += d < below;
            }
            list.push_back(w);
        });
    WorstTets all;
    for (const WorstTets& w : ranges) {
        all.worst = std::min(all.worst, w.worst);
        all.under += w.under;
    }
    return all;
}

// One repair loop: a pass, then rounds of fixes each followed by an
// incremental pass, until a round applies nothing or `limit` rounds ran.
struct RepairLoop {
    int limit = 0;             // largest number of fix rounds
    bool endpoints = false;    // endpoint promotion in the first round
    bool first_full = true;    // the first pass is a full pass, else incremental from first_new
    int first_new = -1;
    int q_at = -1;             // >= 0: refine once after pass q_at + 1 instead of fixing
    double q = 0;
};

void repair_loop(TessRun& run, bool surface_only, const RepairLoop& loop) {
    const Grid& grid = run.grid;
    Nodes& nodes = run.nodes;
    TetStats& stats = run.stats;
    PassState& s = run.pass;
    const TessSettings& set = run.set;
    bool full = loop.first_full;
    int first_new = loop.first_new;
    for (int k = 1;; ++k) {
        progress_status("repair round " + std::to_string(k));
        run_pass(grid, nodes, run.voxel_mode, run.out, stats, s, full, full ? -1 : first_new, surface_only);
        if (k == 1 && loop.first_full) trace_fidelity(grid, run.out, "first pass");
        if (loop.q_at >= 0 && k - 1 == loop.q_at) {
            const auto t0 = Clock::now();
            const size_t before = nodes.lab.size();
            stats.q_added = quality_refine(grid, run.out, nodes, loop.q);
            if (diagnostics().tess_timing)
                log_fprintf(stderr, "[tt] q-refine   %8.0f ms (%zu nodes)\n", ms_since(t0), size_t(stats.q_added));
            if (stats.q_added > 0) {
                full = false;
                first_new = int(before);
                continue;
            }
        }
        if ((s.edge_fixes.empty() && s.face_fixes.empty()) || k - 1 >= loop.limit) break;
        const auto round_start = Clock::now();
        const bool endpoints = k == 1 && loop.endpoints;
        const bool last = k >= loop.limit;
        const bool junctions = last || set.eager_moves;
        const size_t before = nodes.lab.size();
        uint64_t moved = 0, applied = 0;
        auto apply = [&](const std::vector<Fix>& fixes, bool promote_endpoints, bool promote_junctions) {
            return apply_fixes(grid, fixes, nodes, &moved, promote_endpoints, s.hash, promote_junctions, &s.moved,
                               set.corner_fix);
        };
        if (!s.edge_fixes.empty()) {
            applied = apply(s.edge_fixes, endpoints, junctions);
            if (applied == 0 && !set.eager_moves && !last) applied = apply(s.edge_fixes, false, true);
        }
        if (applied == 0 && !s.face_fixes.empty()) {
            applied = apply(s.face_fixes, false, junctions);
            if (applied == 0 && !set.eager_moves && !last) applied = apply(s.face_fixes, false, true);
        }
        full = moved > 0 && !set.local_moves;
        if (diagnostics().tess_timing)
            log_fprintf(stderr, "[tt] apply      %8.0f ms (%zu fixes, %zu moved)\n", ms_since(round_start),
                         size_t(applied), size_t(moved));
        stats.repairs += applied;
        stats.repair_rounds += 1;
        if (applied == 0) break;
        first_new = int(before);
    }
}

uint64_t conformity_sum(const TetStats& stats) { return stats.bad_faces + stats.exterior_edges + stats.spanning; }

// Whether a -q bound asks for the one refinement inside the repair loop.
bool refine_in_repair_loop(const TessRun& run) { return run.q > 0 && run.set.q_at >= 0; }

// ---- The stages, in the order of the table ----

// Interior nodes close to an interface snapped onto it (not with promotion).
bool presnap_stage(TessRun& run) {
    run.stats.presnapped = run.set.promote ? 0 : presnap_interior(run.grid, run.nodes);
    return true;
}

bool coincident_stage(TessRun& run) {
    run.stats.coincident = remove_coincident(run.nodes);
    run.stats.coincident += merge_close_nodes(run.grid, run.nodes);
    return true;
}

// Soft fields: nodes off their labels re-seated (timed with the repair).
bool reseat_stage(TessRun& run) {
    if (run.grid.soft) reseat_nodes(run.grid, run.nodes);
    return false;
}

bool repair_stage(TessRun& run) {
    run.stats.repair_rounds = 0;
    run.stats.repairs = 0;
    run.stats.q_added = 0;
    const bool q_at = refine_in_repair_loop(run);
    RepairLoop loop;
    loop.limit = run.repair + (q_at ? 1 : 0);
    loop.endpoints = run.set.promote || run.grid.soft;
    loop.q_at = q_at ? run.set.q_at : -1;
    loop.q = run.q;
    repair_loop(run, run.surface_only, loop);
    return true;
}

// The -q rounds: refine, repair, and restore the nodes of a round whose
// repair leaves more non-conforming faces, exterior edges and spanning tets
// than before it (followed by a full pass on the restored nodes). Each round
// times its two parts.
bool refinement_stage(TessRun& run) {
    if (!(run.q > 0) || refine_in_repair_loop(run)) return false;
    Nodes& nodes = run.nodes;
    TetStats& stats = run.stats;
    for (int r = 0; r < run.set.q_rounds; ++r) {
        const uint64_t sum = conformity_sum(stats);
        const Nodes saved = nodes;
        const size_t before = nodes.lab.size();
        const uint64_t added = quality_refine(run.grid, run.out, nodes, run.q);
        run.marks.lap("q-refine");
        if (added == 0) break;
        RepairLoop loop;
        loop.limit = run.repair;
        loop.first_full = false;
        loop.first_new = int(before);
        repair_loop(run, false, loop);
        run.marks.lap("q-repair");
        if (conformity_sum(stats) > sum) {
            nodes = saved;
            run.pass.hash.valid = false;
            run_pass(run.grid, nodes, run.voxel_mode, run.out, stats, run.pass, true, -1, false);
            stats.q_rolled_back = 1;
            break;
        }
        stats.q_added += added;
    }
    return false;
}

bool tet_order_stage(TessRun& run) {
    if (!run.stats.canonical) {
        order_tets(run.nodes.lab.size(), run.out);
        run.stats.canonical = true;
    }
    return true;
}

bool surface_smoothing_stage(TessRun& run) {
    if (run.surf_smooth == nullptr || run.surf_smooth->passes < 1) return true;
    const auto t0 = Clock::now();
    if (run.surface_only) run.out.P0 = run.nodes.P;
    TetStats& stats = run.stats;
    stats.surf_moves = smooth_surfaces(run.nodes, run.out, *run.surf_smooth, !run.surface_only, stats.surf_nodes,
                                       stats.surf_undone);
    stats.surf_ms = ms_since(t0);
    return true;
}

bool interior_smoothing_stage(TessRun& run) {
    if (run.smooth < 1) return true;
    const auto t0 = Clock::now();
    run.stats.odt_moves = 0;
    const int rounds = run.set.odt_rounds;
    for (int i = 0; i < rounds; ++i) {
        run.stats.odt_moves += uint64_t(smooth_interior(run.grid, run.nodes, run.out, run.smooth));
        if (i + 1 < rounds)
            run_pass(run.grid, run.nodes, run.voxel_mode, run.out, run.stats, run.pass, true, -1, false);
    }
    run.stats.odt_ms = ms_since(t0);
    return true;
}

// The last reader of the pass state: after it the mesh of the passes, the
// edge cache and the node hash are released, so that the optimiser's working
// mesh takes their memory instead of adding to it (the run's peak).
bool deviation_stage(TessRun& run) {
    deviation_metrics(run.grid, run.nodes, run.pass.face_fixes, run.pass.span_tets, run.stats);
    run.pass = PassState{};
    return true;
}

// The optimiser with the tessellation's settings: no 3-2 flips and no
// refinement; the radius-edge guard is the -q bound.
bool optimiser_stage(TessRun& run) {
    if (!run.opt) return true;
    OptParams p;
    p.rounds = run.set.opt_rounds;
    p.use_flips32 = false;
    p.use_flips23 = p.use_collapse = p.use_steiner = p.use_moves = p.use_kites = true;
    p.kite_angle = 10.0;
    p.guard_q = run.q;
    p.refine_q = 0;
    p.maxvol = 0;
    p.refine_rounds = 30;
    p.verbose = tess_diagnostics().opt_verbose;
    OptStats o{};
    optimize_mesh(run.out, run.nodes, p, o, nullptr);
    TetStats& stats = run.stats;
    stats.opt_flips32 = o.flips32;
    stats.opt_flips23 = o.flips23;
    stats.opt_collapses = o.collapses;
    stats.opt_steiner = o.steiner;
    stats.opt_moves = o.moves;
    stats.opt_kites = o.kites;
    stats.opt_ms = o.ms;
    if (run.timing)
        log_fprintf(stderr, "[tt] opt: 3-2 %.0f, kites %.0f, 2-3 %.0f, collapse %.0f, Steiner %.0f, smooth %.0f ms (%d rounds)\n",
                     o.ms_flips32, o.ms_kites, o.ms_flips23, o.ms_collapses, o.ms_steiner, o.ms_moves, o.rounds);
    return true;
}

// The sliver steps run after the optimiser, on whole meshes.
bool sliver_steps_on(const TessRun& run) { return run.opt && !run.surface_only && run.set.surface_slivers; }

bool junction_steps_on(const TessRun& run) { return sliver_steps_on(run) && run.set.junction_slivers; }

// The switches of the surface-sliver step.
SurfaceSliverSwitches sliver_switches(const TessSettings& set) { return {set.edge_removal, set.boundary_growth}; }

// Surface-node moves against the slivers the optimiser leaves at the
// region surfaces ("[tt] surf-slivers" line with KOR_TESS_TIMING).
bool surface_sliver_stage(TessRun& run) {
    if (!sliver_steps_on(run)) return true;
    const auto t0 = Clock::now();
    TetStats& stats = run.stats;
    if (tess_diagnostics().sliver_report) report_surface_slivers(run.nodes, run.out);
    const SurfaceSliverStats r = smooth_surface_slivers(run.grid, run.nodes, run.out, run.set.surface_sliver_rounds,
                                                        sliver_switches(run.set));
    stats.surf_sliver_moves = r.surface_moves + r.junction_moves;
    stats.surf_sliver_interior = r.interior_moves;
    stats.surf_sliver_ms = ms_since(t0);
    if (tess_diagnostics().sliver_report) report_surface_slivers(run.nodes, run.out);
    if (run.timing)
        log_fprintf(stderr,
                     "[tt] surf-slivers: %zu surface + %zu junction + %zu interior moves (%zu refused by the boundary guard), %zu flips (%zu relabelled), "
                     "%zu edges removed (%zu across an interface, %zu on the boundary, %zu grown, %zu refused by the "
                     "boundary guard), %zu tets peeled, %d rounds, %.0f ms (moves %.0f, interior %.0f, flips %.0f)\n",
                     size_t(r.surface_moves), size_t(r.junction_moves), size_t(r.interior_moves), size_t(r.moves_guarded), size_t(r.flips),
                     size_t(r.relabelled), size_t(r.edges_removed), size_t(r.edges_across), size_t(r.edges_boundary),
                     size_t(r.grown), size_t(r.growth_refused), size_t(r.peeled), r.rounds, stats.surf_sliver_ms, r.ms_moves, r.ms_interior, r.ms_flips);
    return true;
}

// Moves of the inner junction, corner and interface nodes of the slivers
// the surface-sliver step leaves ("[tt] junction-slivers" line with
// KOR_TESS_TIMING).
bool junction_sliver_stage(TessRun& run) {
    if (!junction_steps_on(run)) return true;
    const JunctionSliverStats r = mend_junction_slivers(run.grid, run.nodes, run.out);
    if (run.timing)
        log_fprintf(stderr,
                     "[tt] junction-slivers: %zu corner + %zu junction + %zu interface + %zu interior moves, %zu refused "
                     "by the boundary guard, %d passes, %.0f ms\n",
                     size_t(r.corner_moves), size_t(r.junction_moves), size_t(r.interface_moves), size_t(r.interior_moves),
                     size_t(r.refused), r.passes, r.ms);
    return true;
}

// Where many labels meet (an atlas of hundreds of labels puts one corner
// beside the next) the two sliver steps can leave tets under 15 degrees that
// another round of both mends: the flips and surface moves change the stars,
// and the junction step's corners may then step where a fifth label leads
// (corners held by that rule are what such tets are made of). Rounds run
// while a tet is under 15 degrees and the last round raised the worst angle
// or left fewer tets under 15, at most kMoreSliverRounds; a mesh without such
// a tet is left as it is. Timed only when a round ran ("[tt] sliver-rounds"
// line with KOR_TESS_TIMING).
constexpr int kMoreSliverRounds = 5;
constexpr double kSliverRoundsBelow = 15.0;

// Rounds of `round` (which returns whether it changed the mesh) while a tet
// is under kSliverRoundsBelow, at most `limit`: with `until_no_gain` while
// the last round raised the worst angle or left fewer such tets, else while
// it changed the mesh.
struct SliverRounds {
    WorstTets first, now;
    int rounds = 0;
};

template <class Round>
SliverRounds sliver_rounds(const TessRun& run, int limit, bool until_no_gain, Round round) {
    SliverRounds r;
    r.first = r.now = worst_tets(run.out, kSliverRoundsBelow);
    while (r.now.under > 0 && r.rounds < limit) {
        const bool changed = round();
        ++r.rounds;
        const WorstTets next = worst_tets(run.out, kSliverRoundsBelow);
        const bool better = next.worst > r.now.worst || next.under < r.now.under;
        r.now = next;
        if (!(until_no_gain ? better : changed)) break;
    }
    return r;
}

bool sliver_rounds_stage(TessRun& run) {
    if (!junction_steps_on(run)) return false;
    const auto t0 = Clock::now();
    const SliverRounds r = sliver_rounds(run, kMoreSliverRounds, true, [&] {
        // one round of the sliver step (flips, edge removal, surface and
        // interior moves; the boundary guard holds the moves of nodes on
        // the exterior), then the junction step with free corners
        smooth_surface_slivers(run.grid, run.nodes, run.out, 1, sliver_switches(run.set));
        mend_junction_slivers(run.grid, run.nodes, run.out, SliverMoveRule::free_corners);
        return true;
    });
    if (run.timing && r.rounds > 0)
        log_fprintf(stderr,
                     "[tt] sliver-rounds: %d more rounds, worst angle %.2f -> %.2f deg, tets under 15 deg %zu -> %zu, "
                     "%.0f ms\n",
                     r.rounds, r.first.worst, r.now.worst, r.first.under, r.now.under, ms_since(t0));
    return r.rounds > 0;
}

// The slivers the rounds above leave lie where every node is held on a
// surface: across regions one voxel thick, whose nodes all sit on the two
// sides, or on a face of the image. Their nodes step off their surfaces
// (SliverMoveRule::off_surface, at most a voxel from where they were when
// the stage began, within the voxel box; off_surface_wide in a round where
// that moves nothing), then a
// round of the sliver step takes the flips and removals the new
// places allow, while a tet is under 15 degrees and the last round changed
// the mesh, at most kLastSliverRounds (every change raises the worst angle
// of the tets it touches); the interface fit after it
// brings the region volumes back. A mesh without such a tet is left as it
// is ("[tt] last-slivers" line with KOR_TESS_TIMING when a round ran).
constexpr int kLastSliverRounds = 12;

bool last_sliver_stage(TessRun& run) {
    if (!junction_steps_on(run)) return false;
    const auto t0 = Clock::now();
    uint64_t moves = 0;
    std::vector<float> anchor;  // the places at the first round
    const SliverRounds r = sliver_rounds(run, kLastSliverRounds, false, [&] {
        if (anchor.empty()) anchor = run.nodes.P;
        auto off_moves = [&](SliverMoveRule rule) {
            const JunctionSliverStats j = mend_junction_slivers(run.grid, run.nodes, run.out, rule, &anchor);
            return j.corner_moves + j.junction_moves + j.interface_moves + j.interior_moves;
        };
        uint64_t off = off_moves(SliverMoveRule::off_surface);
        if (off == 0) off = off_moves(SliverMoveRule::off_surface_wide);
        const SurfaceSliverStats f = smooth_surface_slivers(run.grid, run.nodes, run.out, 1, sliver_switches(run.set));
        moves += off;
        return off + f.surface_moves + f.junction_moves + f.interior_moves + f.flips + f.edges_removed + f.peeled > 0;
    });
    if (run.timing && r.rounds > 0)
        log_fprintf(stderr,
                     "[tt] last-slivers: %d rounds, %zu moves off the surfaces, worst angle %.2f -> %.2f deg, tets under "
                     "15 deg %zu -> %zu, %.0f ms\n",
                     r.rounds, size_t(moves), r.first.worst, r.now.worst, r.first.under, r.now.under, ms_since(t0));
    return r.rounds > 0;
}

// Region volumes brought to their voxel counts, in relabel-and-fit cycles
// unless the relabelling is off ("[tt] interface-fit" line with
// KOR_TESS_TIMING). Label images only: shapes carry exact surfaces,
// probability maps soft volumes.
bool interface_fit_stage(TessRun& run) {
    const Grid& grid = run.grid;
    const bool voxel_labels = grid.vol != nullptr && !grid.soft && grid.gm >= 0;
    if (!run.opt || run.surface_only || !voxel_labels || !run.set.interface_fit) return true;
    InterfaceFitStats r;
    if (run.set.voxel_relabel) {
        const VoxelFollowStats f = follow_voxels(grid, run.nodes, run.out, run.set.follow);
        const VoxelRelabelStats& v = f.relabel;
        if (run.timing) {
            log_fprintf(stderr, "[tt] voxel-relabel: %zu tets relabelled, %zu peeled, %zu kept for their label, %d rounds, %d cycles, %zu interior moves, %.0f ms\n",
                         size_t(v.relabelled), size_t(v.peeled), size_t(v.kept), v.rounds, f.cycles,
                         size_t(f.interior_moves), v.ms);
        }
        r = f.fit;
    } else {
        r = fit_interfaces(grid, run.nodes, run.out, run.set.follow.fit);
    }
    TetStats& stats = run.stats;
    stats.fit_moves = r.moves;
    stats.fit_refused = r.refused;
    stats.fit_error_before = r.max_error_before;
    stats.fit_ms = std::max(r.ms, 1e-3);
    if (run.timing)
        log_fprintf(stderr,
                     "[tt] interface-fit: %zu aligned, %zu moves (%zu shortened), %zu refused, %zu refused by the boundary "
                     "guard (%zu more kept shorter), %zu sideways, %zu snapped onto the voxel box, %d rounds, max error %.2f -> "
                     "%.2f %%, %.0f ms\n",
                     size_t(r.aligned), size_t(r.moves), size_t(r.shortened), size_t(r.refused), size_t(r.guarded),
                     size_t(r.guard_shortened), size_t(r.sideways), size_t(r.snapped), r.rounds, r.max_error_before, r.max_error_after, r.ms);
    return true;
}

// The worst tets listed, when the diagnostics ask (timed with the quality figures).
bool worst_tets_stage(TessRun& run) {
    if (tess_diagnostics().worst_tets > 0) report_worst_tets(run.nodes, run.out, tess_diagnostics().worst_tets);
    return false;
}

bool quality_stage(TessRun& run) {
    quality_figures(run.grid, run.nodes, run.out, run.stats);
    return true;
}

}  // namespace

const std::vector<TessStage>& default_tess_stages() {
    static const std::vector<TessStage> stages = {
        {"presnap", presnap_stage, nullptr, nullptr},
        {"coincident", coincident_stage, nullptr, nullptr},
        {"reseat", reseat_stage, nullptr, nullptr},
        {"repair", repair_stage, "repair", nullptr},
        {"q-refine", refinement_stage, nullptr, nullptr},
        {"tet-order", tet_order_stage, "q-refine", "q-refine"},
        {"surf-smooth", surface_smoothing_stage, "surf-smooth", nullptr},
        {"smooth", interior_smoothing_stage, "smooth", "smooth"},
        {"deviation", deviation_stage, nullptr, nullptr},
        {"opt", optimiser_stage, "opt", "opt"},
        {"surf-slivers", surface_sliver_stage, "surf-slivers", "surf-slivers"},
        {"junction-slivers", junction_sliver_stage, nullptr, "junction-step"},
        {"sliver-rounds", sliver_rounds_stage, nullptr, "junction-slivers"},
        {"last-slivers", last_sliver_stage, nullptr, "last-slivers"},
        {"interface-fit", interface_fit_stage, "interface-fit", "interface-fit"},
        {"worst-tets", worst_tets_stage, nullptr, nullptr},
        {"quality", quality_stage, nullptr, nullptr},
    };
    return stages;
}

void set_stage_observer(StageObserver observer) { stage_observer = observer; }

namespace {
TessDiagnostics g_diagnostics;
}  // namespace

void set_tess_diagnostics(const TessDiagnostics& diagnostics) { g_diagnostics = diagnostics; }

const TessDiagnostics& tess_diagnostics() { return g_diagnostics; }

void tessellate(const Grid& grid, Nodes& nodes, bool voxel_mode, int repair, TetOut& out, TetStats& stats, int smooth,
                bool opt, double q, bool surface_only, const SurfSmoothParams* surf_smooth,
                const TessSettings& settings) {
    set_gpu_delaunay(settings.gpu_delaunay);
    const bool timing = diagnostics().tess_timing;
    timing::StageLines marks(timing, "[tp]", 16, 8, true);
    PassState pass;
    TessRun run{grid, nodes, out, stats, voxel_mode, repair, smooth, opt, q, surface_only, surf_smooth,
                settings, pass, timing, marks};
    const std::vector<TessStage>& stages = settings.stages != nullptr ? *settings.stages : default_tess_stages();
    for (const TessStage& stage : stages) {
        progress_status(stage.name);
        if (in_stage(stage.name, [&] { return stage.run(run); })) marks.lap(stage.name);
        if (stage.fidelity_trace != nullptr) trace_fidelity(grid, out, stage.fidelity_trace);
        if (stage.quality_trace != nullptr) trace_quality(run, stage.quality_trace);
    }
}

void tessellate(const Grid& grid, Nodes& nodes, bool voxel_mode, int repair, TetOut& out, TetStats& stats, int smooth,
                bool opt, double q, bool surface_only, const SurfSmoothParams* surf_smooth) {
    tessellate(grid, nodes, voxel_mode, repair, out, stats, smooth, opt, q, surface_only, surf_smooth, TessSettings{});
}

}  // namespace tn
