// The tessellation driver: node clean-up, a full pass, then repair rounds
// (fixes applied, then an incremental pass) until a round applies nothing or
// the round limit is reached; the radius-edge refinement rounds, each rolled
// back when it costs conformity; the tet order; surface and interior
// smoothing; the deviation measures; the optimiser and the quality figures
// of the final tets.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "kit/kit_error.h"
#include "opt/kor_opt.h"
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
#include "tetra/kor_voxel_follow.h"
#include "tetra/kor_voxel_relabel.h"
#include "tetra/kor_worst_tets.h"
#include "volume/kor_volume.h"

namespace tn {

namespace {

using timing::Clock;
using timing::ms_since;

// The settings read once per process.
struct DriverSettings {
    bool promote = false;     // KOR_PROMOTE > 0: no presnap; endpoint promotion in round 1
    bool eager_moves = true;  // KOR_BATCH_MOVES unset or < 1: junction promotion in every round
    bool local_moves = true;  // KOR_LOCAL_MOVES unset or non-zero: moved nodes are moved locally
    int q_at = -1;            // KOR_Q_AT >= 0: one refinement inside the repair loop after that pass
    int q_rounds = 1;         // KOR_Q_ROUNDS: refinement rounds
    int odt_rounds = 1;       // KOR_ODT_ROUNDS: interior smoothing rounds
};

const DriverSettings& settings() {
    static const DriverSettings s = [] {
        DriverSettings d;
        if (const char* v = std::getenv("KOR_PROMOTE")) d.promote = std::atoi(v) > 0;
        if (const char* v = std::getenv("KOR_BATCH_MOVES")) d.eager_moves = std::atoi(v) < 1;
        if (const char* v = std::getenv("KOR_LOCAL_MOVES")) d.local_moves = std::atoi(v) != 0;
        if (const char* v = std::getenv("KOR_Q_AT")) d.q_at = std::atoi(v);
        if (const char* v = std::getenv("KOR_Q_ROUNDS")) d.q_rounds = std::atoi(v);
        if (const char* v = std::getenv("KOR_ODT_ROUNDS")) d.odt_rounds = std::atoi(v);
        return d;
    }();
    return s;
}

// The working state that lives across the passes of one call.
struct PassState {
    std::unique_ptr<TetMesh> mesh;
    std::vector<Fix> face_fixes, edge_fixes;
    std::vector<SpanTet> span_tets;
    EdgeCache cache;
    NodeGrid hash;
    std::vector<uint32_t> moved;
};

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

// With KOR_QUALITY_TRACE, a "[qtrace]" line after a finishing stage: the
// worst dihedral angle and the tets under 10 and 5 degrees so far; the
// stage observer, if any, sees the mesh.
void trace_quality(const Grid& grid, const Nodes& nodes, const TetOut& out, const char* stage) {
    if (stage_observer != nullptr) stage_observer(out, stage);
    if (std::getenv("KOR_QUALITY_TRACE") == nullptr) return;
    TetStats s;
    quality_figures(grid, nodes, out, s);
    std::fprintf(stderr, "[qtrace] %-16s min %.2f, <10: %zu, <5: %zu, %zu tets\n", stage, s.min_dihedral,
                 size_t(s.slivers10), size_t(s.slivers5), out.labels.size());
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
                double d, j, v;
                tet_quality(corners, d, j, v);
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

void repair_loop(const Grid& grid, Nodes& nodes, bool voxel_mode, TetOut& out, TetStats& stats, PassState& s,
                 bool surface_only, const RepairLoop& loop) {
    const DriverSettings& set = settings();
    bool full = loop.first_full;
    int first_new = loop.first_new;
    for (int k = 1;; ++k) {
        run_pass(grid, nodes, voxel_mode, out, stats, s, full, full ? -1 : first_new, surface_only);
        if (k == 1 && loop.first_full) trace_fidelity(grid, out, "first pass");
        if (loop.q_at >= 0 && k - 1 == loop.q_at) {
            const auto t0 = Clock::now();
            const size_t before = nodes.lab.size();
            stats.q_added = quality_refine(grid, out, nodes, loop.q);
            if (std::getenv("KOR_TESS_TIMING") != nullptr)
                std::fprintf(stderr, "[tt] q-refine   %8.0f ms (%zu nodes)\n", ms_since(t0), size_t(stats.q_added));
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
            return apply_fixes(grid, fixes, nodes, &moved, promote_endpoints, s.hash, promote_junctions, &s.moved);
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
        if (std::getenv("KOR_TESS_TIMING") != nullptr)
            std::fprintf(stderr, "[tt] apply      %8.0f ms (%zu fixes, %zu moved)\n", ms_since(round_start),
                         size_t(applied), size_t(moved));
        stats.repairs += applied;
        stats.repair_rounds += 1;
        if (applied == 0) break;
        first_new = int(before);
    }
}

uint64_t conformity_sum(const TetStats& stats) { return stats.bad_faces + stats.exterior_edges + stats.spanning; }

// The -q rounds: refine, repair, and restore the nodes of a round whose
// repair leaves more non-conforming faces, exterior edges and spanning tets
// than before it (followed by a full pass on the restored nodes).
void refinement_rounds(const Grid& grid, Nodes& nodes, bool voxel_mode, int repair, TetOut& out, TetStats& stats,
                       PassState& s, double q, timing::StageLines& marks) {
    for (int r = 0; r < settings().q_rounds; ++r) {
        const uint64_t sum = conformity_sum(stats);
        const Nodes saved = nodes;
        const size_t before = nodes.lab.size();
        const uint64_t added = quality_refine(grid, out, nodes, q);
        marks.lap("q-refine");
        if (added == 0) break;
        RepairLoop loop;
        loop.limit = repair;
        loop.first_full = false;
        loop.first_new = int(before);
        repair_loop(grid, nodes, voxel_mode, out, stats, s, false, loop);
        marks.lap("q-repair");
        if (conformity_sum(stats) > sum) {
            nodes = saved;
            s.hash.valid = false;
            run_pass(grid, nodes, voxel_mode, out, stats, s, true, -1, false);
            stats.q_rolled_back = 1;
            break;
        }
        stats.q_added += added;
    }
}

void surface_smoothing(Nodes& nodes, TetOut& out, TetStats& stats, const SurfSmoothParams& params,
                       bool surface_only) {
    const auto t0 = Clock::now();
    if (surface_only) out.P0 = nodes.P;
    stats.surf_moves = smooth_surfaces(nodes, out, params, !surface_only, stats.surf_nodes, stats.surf_undone);
    stats.surf_ms = ms_since(t0);
}

void interior_smoothing(const Grid& grid, Nodes& nodes, bool voxel_mode, TetOut& out, TetStats& stats,
                        PassState& s, int passes) {
    const auto t0 = Clock::now();
    stats.odt_moves = 0;
    const int rounds = settings().odt_rounds;
    for (int i = 0; i < rounds; ++i) {
        stats.odt_moves += uint64_t(smooth_interior(grid, nodes, out, passes));
        if (i + 1 < rounds) run_pass(grid, nodes, voxel_mode, out, stats, s, true, -1, false);
    }
    stats.odt_ms = ms_since(t0);
}

// The optimiser with the tessellation's settings: no 3-2 flips and no
// refinement; the radius-edge guard is the -q bound.
void optimise(Nodes& nodes, TetOut& out, TetStats& stats, double q, bool timing) {
    OptParams p;
    p.rounds = 3;
    if (const char* v = std::getenv("KOR_OPT_ROUNDS")) p.rounds = std::atoi(v);
    p.use_flips32 = false;
    p.use_flips23 = p.use_collapse = p.use_steiner = p.use_moves = p.use_kites = true;
    p.kite_angle = 10.0;
    p.guard_q = q;
    p.refine_q = 0;
    p.maxvol = 0;
    p.refine_rounds = 30;
    p.verbose = std::getenv("KOR_OPT_VERBOSE") != nullptr;
    OptStats o{};
    optimize_mesh(out, nodes, p, o, nullptr);
    stats.opt_flips32 = o.flips32;
    stats.opt_flips23 = o.flips23;
    stats.opt_collapses = o.collapses;
    stats.opt_steiner = o.steiner;
    stats.opt_moves = o.moves;
    stats.opt_kites = o.kites;
    stats.opt_ms = o.ms;
    if (timing)
        std::fprintf(stderr, "[tt] opt: 3-2 %.0f, kites %.0f, 2-3 %.0f, collapse %.0f, Steiner %.0f, smooth %.0f ms (%d rounds)\n",
                     o.ms_flips32, o.ms_kites, o.ms_flips23, o.ms_collapses, o.ms_steiner, o.ms_moves, o.rounds);
}

// Surface-node moves against the slivers the optimiser leaves at the
// region surfaces ("[tt] surf-slivers" line with KOR_TESS_TIMING).
void surface_sliver_step(const Grid& grid, Nodes& nodes, TetOut& out, TetStats& stats, bool timing) {
    const auto t0 = Clock::now();
    if (std::getenv("KOR_SLIVER_REPORT") != nullptr) report_surface_slivers(nodes, out);
    int rounds = 8;
    if (const char* v = std::getenv("KOR_SURF_SLIVER_ROUNDS")) rounds = std::atoi(v);
    const SurfaceSliverStats r = smooth_surface_slivers(grid, nodes, out, rounds);
    stats.surf_sliver_moves = r.surface_moves + r.junction_moves;
    stats.surf_sliver_interior = r.interior_moves;
    stats.surf_sliver_ms = ms_since(t0);
    if (std::getenv("KOR_SLIVER_REPORT") != nullptr) report_surface_slivers(nodes, out);
    if (timing)
        std::fprintf(stderr,
                     "[tt] surf-slivers: %zu surface + %zu junction + %zu interior moves (%zu refused by the boundary guard), %zu flips (%zu relabelled), "
                     "%zu edges removed (%zu across an interface, %zu on the boundary, %zu grown, %zu refused by the "
                     "boundary guard), %zu tets peeled, %d rounds, %.0f ms (moves %.0f, interior %.0f, flips %.0f)\n",
                     size_t(r.surface_moves), size_t(r.junction_moves), size_t(r.interior_moves), size_t(r.moves_guarded), size_t(r.flips),
                     size_t(r.relabelled), size_t(r.edges_removed), size_t(r.edges_across), size_t(r.edges_boundary),
                     size_t(r.grown), size_t(r.growth_refused), size_t(r.peeled), r.rounds, stats.surf_sliver_ms, r.ms_moves, r.ms_interior, r.ms_flips);
}

// Moves of the inner junction, corner and interface nodes of the slivers
// the surface-sliver step leaves ("[tt] junction-slivers" line with
// KOR_TESS_TIMING).
void junction_sliver_step(const Grid& grid, Nodes& nodes, TetOut& out, bool timing) {
    const JunctionSliverStats r = mend_junction_slivers(grid, nodes, out);
    if (timing)
        std::fprintf(stderr,
                     "[tt] junction-slivers: %zu corner + %zu junction + %zu interface + %zu interior moves, %zu refused "
                     "by the boundary guard, %d passes, %.0f ms\n",
                     size_t(r.corner_moves), size_t(r.junction_moves), size_t(r.interface_moves), size_t(r.interior_moves),
                     size_t(r.refused), r.passes, r.ms);
}

// Where many labels meet (an atlas of hundreds of labels puts one corner
// beside the next) the two sliver steps can leave tets under 15 degrees that
// another round of both mends: the flips and surface moves change the stars,
// and the junction step's corners may then step where a fifth label leads
// (corners held by that rule are what such tets are made of). Rounds run
// while a tet is under 15 degrees and the last round raised the worst angle
// or left fewer tets under 15, at most kMoreSliverRounds; a mesh without such
// a tet is left as it is. Returns the rounds run ("[tt] sliver-rounds" line
// with KOR_TESS_TIMING when there were any).
constexpr int kMoreSliverRounds = 5;
constexpr double kSliverRoundsBelow = 15.0;

int more_sliver_rounds(const Grid& grid, Nodes& nodes, TetOut& out, bool timing) {
    const auto t0 = Clock::now();
    const WorstTets first = worst_tets(out, kSliverRoundsBelow);
    WorstTets now = first;
    int rounds = 0;
    while (now.under > 0 && rounds < kMoreSliverRounds) {
        // one round of the sliver step (flips, edge removal, surface and
        // interior moves; the boundary guard holds the moves of nodes on
        // the exterior), then the junction step with free corners
        smooth_surface_slivers(grid, nodes, out, 1);
        mend_junction_slivers(grid, nodes, out, true);
        ++rounds;
        const WorstTets next = worst_tets(out, kSliverRoundsBelow);
        const bool better = next.worst > now.worst || next.under < now.under;
        now = next;
        if (!better) break;
    }
    if (timing && rounds > 0)
        std::fprintf(stderr,
                     "[tt] sliver-rounds: %d more rounds, worst angle %.2f -> %.2f deg, tets under 15 deg %zu -> %zu, "
                     "%.0f ms\n",
                     rounds, first.worst, now.worst, first.under, now.under, ms_since(t0));
    return rounds;
}

// Region volumes brought to their voxel counts ("[tt] interface-fit" line
// with KOR_TESS_TIMING).
void interface_fit_step(const Grid& grid, Nodes& nodes, TetOut& out, TetStats& stats, bool timing) {
    InterfaceFitParams p;
    if (const char* v = std::getenv("KOR_INTERFACE_FIT_ROUNDS")) p.iterations = std::atoi(v);
    if (const char* v = std::getenv("KOR_INTERFACE_ALIGN_ROUNDS")) p.align_rounds = std::atoi(v);
    if (const char* v = std::getenv("KOR_INTERFACE_ALIGN_STEPS")) p.align_steps = std::atoi(v);
    if (const char* v = std::getenv("KOR_INTERFACE_ALIGN_STEP")) p.align_step = std::atof(v);
    if (const char* v = std::getenv("KOR_INTERFACE_FLOOR")) p.angle_floor = std::atof(v);
    if (const char* v = std::getenv("KOR_INTERFACE_ALIGN_FLOOR")) p.align_floor = std::atof(v);
    if (const char* v = std::getenv("KOR_INTERFACE_ALIGN_OUTSIDE")) p.align_outside = std::atoi(v) != 0;
    InterfaceFitStats r;
    if (voxel_relabel_enabled()) {
        // relabel and fit in cycles (KOR_VOXEL_CYCLES, 1: once each)
        VoxelFollowParams fp;
        fp.cycles = voxel_follow_cycles();
        fp.interior_passes = voxel_follow_interior_passes();
        fp.early_rounds = voxel_follow_early_rounds();
        fp.rings = voxel_follow_rings();
        fp.fit = p;
        VoxelRelabelParams& rp = fp.relabel;
        if (const char* v = std::getenv("KOR_VOXEL_RELABEL_FACES")) rp.min_faces = std::atoi(v);
        if (const char* v = std::getenv("KOR_VOXEL_RELABEL_ROUNDS")) rp.rounds = std::atoi(v);
        rp.peel = voxel_peel_enabled();
        const VoxelFollowStats f = follow_voxels(grid, nodes, out, fp);
        const VoxelRelabelStats& v = f.relabel;
        if (timing) {
            std::fprintf(stderr, "[tt] voxel-relabel: %zu tets relabelled, %zu peeled, %zu kept for their label, %d rounds, %d cycles, %zu interior moves, %.0f ms\n",
                         size_t(v.relabelled), size_t(v.peeled), size_t(v.kept), v.rounds, f.cycles,
                         size_t(f.interior_moves), v.ms);
        }
        r = f.fit;
    } else {
        r = fit_interfaces(grid, nodes, out, p);
    }
    stats.fit_moves = r.moves;
    stats.fit_refused = r.refused;
    stats.fit_error_before = r.max_error_before;
    stats.fit_ms = std::max(r.ms, 1e-3);
    if (timing)
        std::fprintf(stderr,
                     "[tt] interface-fit: %zu aligned, %zu moves (%zu shortened), %zu refused, %zu refused by the boundary "
                     "guard (%zu more kept shorter), %d rounds, max error %.2f -> %.2f %%, %.0f ms\n",
                     size_t(r.aligned), size_t(r.moves), size_t(r.shortened), size_t(r.refused), size_t(r.guarded),
                     size_t(r.guard_shortened), r.rounds, r.max_error_before, r.max_error_after, r.ms);
}

}  // namespace

void set_stage_observer(StageObserver observer) { stage_observer = observer; }

void tessellate(const Grid& grid, Nodes& nodes, bool voxel_mode, int repair, TetOut& out, TetStats& stats, int smooth,
                bool opt, double q, bool surface_only, const SurfSmoothParams* surf_smooth) {
    const DriverSettings& set = settings();
    const bool timing = std::getenv("KOR_TESS_TIMING") != nullptr;
    timing::StageLines marks(timing, "[tp]", 16);

    stats.presnapped = set.promote ? 0 : presnap_interior(grid, nodes);
    marks.lap("presnap");
    stats.coincident = remove_coincident(nodes);
    stats.coincident += merge_close_nodes(grid, nodes);
    marks.lap("coincident");
    if (grid.soft) reseat_nodes(grid, nodes);

    stats.repair_rounds = 0;
    stats.repairs = 0;
    stats.q_added = 0;
    PassState s;
    const bool q_at = q > 0 && set.q_at >= 0;
    RepairLoop loop;
    loop.limit = repair + (q_at ? 1 : 0);
    loop.endpoints = set.promote || grid.soft;
    loop.q_at = q_at ? set.q_at : -1;
    loop.q = q;
    repair_loop(grid, nodes, voxel_mode, out, stats, s, surface_only, loop);
    marks.lap("repair");
    trace_fidelity(grid, out, "repair");

    if (q > 0 && !q_at) refinement_rounds(grid, nodes, voxel_mode, repair, out, stats, s, q, marks);

    if (!stats.canonical) {
        order_tets(nodes.lab.size(), out);
        stats.canonical = true;
    }
    marks.lap("tet-order");
    trace_fidelity(grid, out, "q-refine");
    trace_quality(grid, nodes, out, "q-refine");
    if (surf_smooth != nullptr && surf_smooth->passes >= 1)
        surface_smoothing(nodes, out, stats, *surf_smooth, surface_only);
    marks.lap("surf-smooth");
    trace_fidelity(grid, out, "surf-smooth");
    if (smooth >= 1) interior_smoothing(grid, nodes, voxel_mode, out, stats, s, smooth);
    marks.lap("smooth");
    trace_fidelity(grid, out, "smooth");
    trace_quality(grid, nodes, out, "smooth");
    deviation_metrics(grid, nodes, s.face_fixes, s.span_tets, stats);
    marks.lap("deviation");
    if (opt) optimise(nodes, out, stats, q, timing);
    marks.lap("opt");
    trace_fidelity(grid, out, "opt");
    trace_quality(grid, nodes, out, "opt");
    if (opt && !surface_only && surface_slivers_enabled()) surface_sliver_step(grid, nodes, out, stats, timing);
    marks.lap("surf-slivers");
    trace_fidelity(grid, out, "surf-slivers");
    trace_quality(grid, nodes, out, "surf-slivers");
    if (opt && !surface_only && surface_slivers_enabled() && junction_slivers_enabled())
        junction_sliver_step(grid, nodes, out, timing);
    trace_quality(grid, nodes, out, "junction-step");
    marks.lap("junction-slivers");
    if (opt && !surface_only && surface_slivers_enabled() && junction_slivers_enabled() &&
        more_sliver_rounds(grid, nodes, out, timing) > 0)
        marks.lap("sliver-rounds");
    trace_quality(grid, nodes, out, "junction-slivers");
    // label images only: shapes carry exact surfaces, probability maps soft volumes
    const bool voxel_labels = grid.vol != nullptr && !grid.soft && grid.gm >= 0;
    if (opt && !surface_only && voxel_labels && interface_fit_enabled())
        interface_fit_step(grid, nodes, out, stats, timing);
    marks.lap("interface-fit");
    trace_fidelity(grid, out, "interface-fit");
    trace_quality(grid, nodes, out, "interface-fit");
    if (const char* v = std::getenv("KOR_WORST_TETS")) report_worst_tets(nodes, out, size_t(std::max(0, std::atoi(v))));
    quality_figures(grid, nodes, out, stats);
    marks.lap("quality");
}

}  // namespace tn
