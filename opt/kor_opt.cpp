// The tet optimiser driver. It copies the caller's mesh into the working
// mesh (doubles, one orientation, face adjacency and markers), refines it
// when a radius-edge bound or a volume bound asks for it, runs rounds of six
// passes (3-2 flips, kite flattening, 2-3 flips, interior edge collapses,
// Steiner points in slivers, interior vertex moves) until a round changes
// nothing topologically and moves few points, drops unused points and
// writes the mesh back into the caller's records.
//
// Round bookkeeping: each topological pass runs again only while it, or an
// earlier pass of the same round, still changes something; the 2-3 flips
// stop for good once they find nothing; the first round without a
// topological change leaves the vertex moves alone for the rest of the call.
#include "opt/kor_opt.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "opt/detail/coarse_cdt.h"
#include "opt/detail/flip_passes.h"
#include "opt/detail/interior_passes.h"
#include "opt/detail/opt_passes.h"
#include "opt/detail/refine_passes.h"
#include "opt/detail/tet_quality.h"
#include "pool/stopwatch.h"

namespace tn {

// Process-wide state shared by every call. In this file only PassLimits writes it, so the three
// values are set while the passes run and are zero or false before and after.
double g_opt_vmax = 0;
double g_opt_q = 0;
bool g_opt_guard = false;

namespace {

using timing::Clock;
using timing::ms_since;

// Sets the pass-loop limits for one scope and clears them on the way out,
// also when a pass throws.
struct PassLimits {
    PassLimits(double vmax, double q) {
        // The guard follows from q: a bound of 0 or less is still stored in g_opt_q but leaves
        // g_opt_guard false.
        g_opt_vmax = vmax;
        g_opt_q = q;
        g_opt_guard = q > 0;
    }
    ~PassLimits() {
        g_opt_vmax = 0;
        g_opt_q = 0;
        g_opt_guard = false;
    }
    // A copy's destructor would clear the globals while the first object is still in scope, so
    // copying is ruled out.
    PassLimits(const PassLimits&) = delete;
    PassLimits& operator=(const PassLimits&) = delete;
};

// The typ array may be shorter than the node list; a node without an entry counts as interior.
bool is_interior(const Nodes& nodes, size_t i) { return i >= nodes.typ.size() || nodes.typ[i] == 0; }

// Two part labels per node lie side by side: node 3 with k = 1 reads entry 7. An entry past the
// end reads as 0xFFFF, the value also written for points without a part.
uint16_t part_label(const Nodes& nodes, size_t i, size_t k) {
    return 2 * i + k < nodes.part.size() ? nodes.part[2 * i + k] : uint16_t(0xFFFF);
}

void fill_working_mesh(const TetOut& out, const Nodes& nodes, const std::vector<double>* xyz,
                       CoarseCDT& mesh) {
    // Checked before the working mesh or any record is touched, so a wrong length leaves the
    // caller's data as it was.
    if (xyz && xyz->size() != out.P.size())
        throw std::invalid_argument("optimize_mesh: xyz holds " + std::to_string(xyz->size()) +
                                    " coordinates for " + std::to_string(out.P.size() / 3) + " nodes");
    if (xyz)
        mesh.xyz = *xyz;
    else
        mesh.xyz.assign(out.P.begin(), out.P.end());
    const size_t n = mesh.num_points();
    mesh.tets = out.tets;
    mesh.labels = out.labels;
    mesh.fixed.assign(n, 0);
    mesh.point_id.resize(n);
    for (size_t i = 0; i < n; ++i) {
        // Only a node that has a label record and a nonzero type is fixed; nodes past the end of
        // nodes.lab stay free to move.
        mesh.fixed[i] = i < nodes.lab.size() && !is_interior(nodes, i);
        // The index into the caller's records travels with the point. PointLabelSet and write_back
        // find the original node through it after points have been added or dropped.
        mesh.point_id[i] = int32_t(i);
    }
}

double largest_volume(const CoarseCDT& mesh, double fallback) {
    const size_t nt = mesh.num_tets();
    // Without tets there is no volume to measure, so the caller's own value comes back unchanged.
    if (nt == 0) return fallback;
    double big = 0;
    for (size_t t = 0; t < nt; ++t) {
        const int32_t* v = &mesh.tets[4 * t];
        // The determinant is six times the signed volume, so the sign is dropped and the maximum
        // divided by 6 after the comparison: a determinant of -3 gives a volume of 0.5.
        big = std::max(big, std::fabs(orientation_det(mesh.point(v[0]), mesh.point(v[1]),
                                                      mesh.point(v[2]), mesh.point(v[3]))) /
                                6);
    }
    return big;
}

double smallest_dihedral(const CoarseCDT& mesh) {
    std::vector<double> q;
    tet_quality_par(mesh, q);
    // An empty mesh has no minimum to dereference; 180 degrees is the upper limit of a dihedral
    // angle.
    return q.empty() ? 180.0 : *std::min_element(q.begin(), q.end());
}

// Radius-edge refinement a round at a time; a round whose mesh has a smaller
// dihedral angle than the mesh had before the first round is undone and ends
// the refinement. The point budget is the one a single call keeps.
void refine_keeping_min_dihedral(CoarseCDT& mesh, const OptParams& params, double vmax, OptStats& stats,
                                 const OptPasses& passes) {
    // The floor is measured once and does not rise with later gains. With an input of 12 degrees,
    // a round reaching 15 and a next one falling to 13 are both kept; one falling to 11 is undone.
    const double floor = smallest_dihedral(mesh);
    // Taken from the starting point count, since each call below does one round and would
    // otherwise see a mesh that has already grown. 500 points give a budget of 3000, tested before
    // a round, so the last round may end above it.
    const size_t budget = 4 * mesh.num_points() + 1000;
    for (int32_t round = 0; round < params.refine_rounds && mesh.num_points() <= budget; ++round) {
        // A full copy is the undo record: a round changes points, tets and adjacency together.
        CoarseCDT before = mesh;
        int32_t done = 0;
        const int32_t added = passes.refine_radius_edge(mesh, params.refine_q, 0, vmax, 1, done, params.verbose);
        if (added == 0) return;
        if (smallest_dihedral(mesh) < floor) {
            mesh = std::move(before);
            stats.refine_rolled_back = true;
            return;
        }
        // Counted only after the angle test, so an undone round leaves no trace in the totals.
        stats.refined += added;
        stats.refine_rounds += done;
    }
}

// Radius-edge and volume refinement before the passes.
void refine(CoarseCDT& mesh, const OptParams& params, double vmax, OptStats& stats,
            const OptPasses& passes) {
    check_volume_bound(mesh, params.maxvol);
    // A volume bound takes precedence: with maxvol above 0 the rollback path is skipped even when
    // keep_min_dihedral is set.
    if (params.keep_min_dihedral && params.maxvol <= 0) {
        stats.refined = 0;
        stats.refine_rounds = 0;
        if (params.refine_q > 0) refine_keeping_min_dihedral(mesh, params, vmax, stats, passes);
        return;
    }
    if (params.refine_q > 0 || params.maxvol > 0)
        stats.refined = passes.refine_radius_edge(mesh, params.refine_q, params.maxvol, vmax,
                                                  params.refine_rounds, stats.refine_rounds,
                                                  params.verbose);
    if (params.maxvol <= 0) return;
    // Bisection and radius-edge refinement alternate, at most four times, because splitting big
    // tets can leave new shapes for the refinement to treat. A stage that splits nothing ends the
    // loop early.
    for (int stage = 0; stage < 4; ++stage) {
        const int32_t split = passes.split_big_tets(mesh, params.maxvol, 40, params.verbose);
        if (split == 0) break;
        stats.refined += split;
        // A separate counter, added afterwards, keeps the rounds already recorded by the earlier
        // calls.
        int32_t rounds_done = 0;
        stats.refined += passes.refine_radius_edge(mesh, params.refine_q, params.maxvol, vmax,
                                                   params.refine_rounds, rounds_done,
                                                   params.verbose);
        stats.refine_rounds += rounds_done;
    }
}

// Runs one pass when asked to, adding its time to `ms`.
template <class Fn>
int32_t timed(bool run, double& ms, Fn&& fn) {
    // A skipped pass reports 0 changes and costs no time, so the conditions of the later passes
    // read it as a pass that found nothing.
    if (!run) return 0;
    const auto t0 = Clock::now();
    const int32_t n = fn();
    ms += ms_since(t0);
    return n;
}

void pass_loop(CoarseCDT& mesh, const OptParams& params, const PointLabelSet& labels,
               OptStats& stats, const OptPasses& passes) {
    const bool v = params.verbose;
    // Starting at 1 lets every enabled pass run in the first round, before there are any counts to
    // go by.
    int32_t kp = 1, qp = 1, wp = 1, xp = 1;
    bool moves_only = false;
    for (int32_t j = 0;;) {
        const auto round_start = Clock::now();
        int32_t r = 0;
        // Unlike the other topological passes, the 3-2 flips do not depend on their own last
        // count; they run each round until moves_only is set.
        if (params.use_flips32 && !moves_only) r = passes.remove_slivers_32(mesh, 4, v);
        stats.ms_flips32 += ms_since(round_start);
        const int32_t k = timed(params.use_kites && (kp != 0 || r != 0), stats.ms_kites,
                                [&] {
                                    return passes.flatten_kites(mesh, params.kite_angle, labels,
                                                                params.kites_flat_only, v);
                                });
        // Only its own last count matters here. Changes by earlier passes do not restart it, so
        // once qp is 0 it stays off.
        const int32_t q = timed(params.use_flips23 && qp != 0, stats.ms_flips23,
                                [&] { return passes.flip_23(mesh, v); });
        const int32_t w = timed(params.use_collapse && (wp != 0 || r + k + q > 0), stats.ms_collapses,
                                [&] { return passes.collapse_interior(mesh, v); });
        const int32_t x =
            timed(params.use_steiner && (xp != 0 || r + k + q + w > 0), stats.ms_steiner,
                  [&] {
                      int32_t n = passes.insert_steiner_slivers(mesh, v);
                      // Runs after the sliver points so that it sees the slivers they left; both
                      // counts go into one total.
                      if (params.use_edge_stars) n += passes.insert_edge_star_points(mesh, v);
                      return n;
                  });
        const int32_t m = timed(params.use_moves, stats.ms_moves,
                                [&] { return passes.move_interior_points(mesh, 4, v); });

        stats.rounds += 1;
        stats.flips32 += r;
        stats.flips23 += q;
        stats.collapses += w;
        stats.steiner += x;
        stats.moves += m;
        stats.kites += k;

        const size_t n = mesh.num_points();
        // Up to 2000 points a single move is enough to go on; above that it takes a thousandth of
        // the points, rounded down. 50000 points need 50 moves, so 49 moves in a round without
        // topological change end the loop.
        const int64_t threshold = n <= 2000 ? 1 : int64_t(n / 1000);
        const bool topological = r != 0 || k != 0 || q != 0 || w != 0 || x != 0;
        if (!topological && m < threshold) break;
        // The round is already in stats.rounds, so a limit of 1 runs and counts exactly one round.
        if (++j >= params.rounds) break;
        if (topological) {
            kp = k;
            qp = q;
            wp = w;
            xp = x;
        } else {
            // All topological counts of this round are 0. Clearing the gates and blocking the 3-2
            // flips keeps those counts at 0 in later rounds, so no topological pass can start
            // again.
            moves_only = true;
            kp = qp = wp = xp = 0;
        }
    }
}

// Writes the working mesh back into the caller's records; unused points are
// already gone. A point the optimiser made becomes an interior node with the
// label of the last tet that uses it.
void write_back(const CoarseCDT& mesh, TetOut& out, Nodes& nodes, std::vector<double>* xyz) {
    const size_t n = mesh.num_points();
    const size_t nt = mesh.num_tets();
    std::vector<int32_t> last_label(n, -1);
    // Later tets overwrite earlier ones: a point used by tet 5 with label 2 and then tet 9 with
    // label 4 ends with 4.
    for (size_t t = 0; t < nt; ++t)
        for (size_t c = 0; c < 4; ++c) last_label[size_t(mesh.tets[4 * t + c])] = mesh.labels[t];

    // Built apart from nodes, because the old records are still read by id while the new ones are
    // filled in a different order.
    Nodes fresh;
    fresh.P.resize(3 * n);
    fresh.lab.resize(n);
    fresh.typ.resize(n);
    fresh.part.resize(2 * n);
    fresh.part3.resize(n);
    const size_t old_count = nodes.lab.size();
    for (size_t j = 0; j < n; ++j) {
        for (size_t k = 0; k < 3; ++k) fresh.P[3 * j + k] = float(mesh.xyz[3 * j + k]);
        const int32_t id = mesh.point_id[j];
        // An id outside the old records marks a point with no input node to copy from.
        if (id >= 0 && size_t(id) < old_count) {
            const size_t i = size_t(id);
            fresh.lab[j] = nodes.lab[i];
            fresh.typ[j] = i < nodes.typ.size() ? nodes.typ[i] : uint8_t(0);
            fresh.part[2 * j] = part_label(nodes, i, 0);
            fresh.part[2 * j + 1] = part_label(nodes, i, 1);
            fresh.part3[j] = i < nodes.part3.size() ? nodes.part3[i] : uint16_t(0xFFFF);
        } else {
            fresh.lab[j] = uint16_t(last_label[j] >= 0 ? last_label[j] : 0);
            fresh.typ[j] = 0;
            fresh.part[2 * j] = fresh.part[2 * j + 1] = 0xFFFF;
            fresh.part3[j] = 0xFFFF;
        }
    }
    nodes = std::move(fresh);
    // Must follow the move above, so that both records hold the same rounded floats. The unrounded
    // doubles survive only through xyz.
    out.P = nodes.P;
    if (xyz) *xyz = mesh.xyz;
    out.tets = mesh.tets;
    out.labels = mesh.labels;
}

}  // namespace

// Goes from a working index to the input node through point_id, so it holds while points are
// renumbered. A point without an input node gets four -1 entries, meaning no label.
NodeLabels PointLabelSet::operator()(int64_t p) const {
    if (p >= 0 && size_t(p) < mesh.point_id.size()) {
        const int32_t id = mesh.point_id[size_t(p)];
        if (id >= 0 && size_t(id) < table.size()) return table[size_t(id)];
    }
    return {-1, -1, -1, -1};
}

std::vector<NodeLabels> node_label_table(const Nodes& nodes) {
    const size_t n = nodes.lab.size();
    std::vector<NodeLabels> table(n);
    for (size_t i = 0; i < n; ++i) {
        const int typ = i < nodes.typ.size() ? nodes.typ[i] : 0;
        NodeLabels& e = table[i];
        // The type decides how many slots are filled. A node of type 2 with label 4 and parts 7
        // and 9 gives {4, 7, 9, -1}; type 0 fills the first slot alone.
        e = {int32_t(nodes.lab[i]), -1, -1, -1};
        if (typ >= 1 && typ <= 3) e[1] = part_label(nodes, i, 0);
        if (typ >= 2 && typ <= 3) e[2] = part_label(nodes, i, 1);
        if (typ == 3 && i < nodes.part3.size()) e[3] = nodes.part3[i];
    }
    return table;
}

int64_t optimize_mesh_with(TetOut& out, Nodes& nodes, const OptParams& params, OptStats& stats,
                           std::vector<double>* xyz, const OptPasses& passes, std::vector<int32_t>* links) {
    const bool linked = links != nullptr && !links->empty();
    // One link per tet corner, so 3 tets need 12 links. Tested before the links are moved from or
    // the mesh is built.
    if (linked && links->size() != out.tets.size())
        throw std::invalid_argument("optimize_mesh: " + std::to_string(links->size()) + " links for " +
                                    std::to_string(out.tets.size() / 4) + " tets");
    CoarseCDT mesh;
    fill_working_mesh(out, nodes, xyz, mesh);
    normalize_orientation(mesh);
    mesh.face_mark.assign(mesh.tets.size(), 0);
    if (linked)
        adopt_links(mesh, out.tets, std::move(*links));
    else
        compact_dead_cpu(mesh, {});
    recompute_face_markers(mesh);
    if (params.verbose) quality_report(mesh, "pre-opt");

    // Without a volume bound the largest input tet sets the limit. It is measured before
    // refinement, which would otherwise shrink it.
    const double vmax = params.maxvol > 0 ? params.maxvol : largest_volume(mesh, params.maxvol);
    refine(mesh, params, vmax, stats, passes);

    {
        // The block ends the limits before the report and the write-back. The label table is built
        // from nodes, which keep the caller's content until write_back replaces them.
        const PassLimits limits(vmax, params.guard_q);
        const auto stage_start = Clock::now();
        const std::vector<NodeLabels> table = node_label_table(nodes);
        const PointLabelSet labels{mesh, table};
        if (params.rounds > 0) pass_loop(mesh, params, labels, stats, passes);
        stats.ms = ms_since(stage_start);
    }
    if (params.verbose)
        quality_report(mesh, stats.refine_rolled_back
                                 ? "post-opt (a -q refinement round that lowered the smallest dihedral was rolled back)"
                                 : "post-opt");
    // Must come before write_back, which makes one node record for every point still in the mesh.
    compact_points(mesh);
    write_back(mesh, out, nodes, xyz);
    // The first term is widened so that the whole sum is done in 64 bits. Points added by
    // refinement are not part of it.
    return int64_t(stats.kites) + stats.flips32 + stats.flips23 + stats.collapses + stats.steiner +
           stats.moves;
}

const OptPasses& default_opt_passes() {
    // Filled on the first call and shared afterwards; the language makes this initialisation run
    // once even with several threads.
    static const OptPasses passes = [] {
        OptPasses p;
        p.refine_radius_edge = refine_radius_edge;
        p.split_big_tets = split_big_tets;
        p.remove_slivers_32 = remove_slivers_32;
        p.flatten_kites = flatten_kites;
        p.flip_23 = flip_23;
        p.collapse_interior = collapse_interior;
        p.insert_steiner_slivers = insert_steiner_slivers;
        p.insert_edge_star_points = insert_edge_star_points;
        p.move_interior_points = smooth_interior;
        return p;
    }();
    return passes;
}

int64_t optimize_mesh(TetOut& out, Nodes& nodes, const OptParams& params, OptStats& stats,
                      std::vector<double>* xyz, std::vector<int32_t>* links) {
    return optimize_mesh_with(out, nodes, params, stats, xyz, default_opt_passes(), links);
}

}  // namespace tn
