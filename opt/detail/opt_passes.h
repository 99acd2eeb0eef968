// The refinement procedures and passes that the optimiser driver calls, as
// one table: the driver takes the table as an argument, so a test can script
// any entry. default_opt_passes() holds the real procedures.
//
// Every entry leaves the working mesh consistent: tets positively oriented,
// adjacency and markers current, per-point arrays as long as the points.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "opt/detail/coarse_cdt.h"
#include "opt/kor_opt.h"

namespace tn {

// Limits the passes read; set by the driver for its pass loop only and 0 at
// every other time (the refinement and the compactions never see them).
extern double g_opt_vmax;   // largest tet volume a pass may create; 0 = none
extern double g_opt_q;      // radius-edge guard of the passes
extern bool g_opt_guard;    // g_opt_q > 0

// Four labels of a caller's node: own label, then the partners its type
// carries, -1 where absent.
using NodeLabels = std::array<int32_t, 4>;

// The label set of a working-mesh point: its caller node's entry of the
// node label table, or four -1 for a point the optimiser made.
struct PointLabelSet {
    const CoarseCDT& mesh;
    const std::vector<NodeLabels>& table;
    NodeLabels operator()(int64_t p) const;
};

struct OptPasses {
    // (mesh, q, maxvol, vmax, rounds, rounds_done set by the call, verbose) -> points inserted
    std::function<int32_t(CoarseCDT&, double, double, double, int32_t, int32_t&, bool)>
        refine_radius_edge;
    // (mesh, maxvol, max_rounds, verbose) -> edges split
    std::function<int32_t(CoarseCDT&, double, int32_t, bool)> split_big_tets;
    // (mesh, passes, verbose) -> 3-2 flips
    std::function<int32_t(CoarseCDT&, int32_t, bool)> remove_slivers_32;
    // (mesh, kite angle in degrees, labels, flat kites only, verbose) -> kites
    // relabelled or deleted
    std::function<int32_t(CoarseCDT&, double, const PointLabelSet&, bool, bool)> flatten_kites;
    // (mesh, verbose) -> 2-3 flips
    std::function<int32_t(CoarseCDT&, bool)> flip_23;
    // (mesh, verbose) -> edge collapses
    std::function<int32_t(CoarseCDT&, bool)> collapse_interior;
    // (mesh, verbose) -> Steiner points
    std::function<int32_t(CoarseCDT&, bool)> insert_steiner_slivers;
    // (mesh, verbose) -> points inserted in the stars of free sliver edges;
    // run after the Steiner points when OptParams::use_edge_stars is set
    std::function<int32_t(CoarseCDT&, bool)> insert_edge_star_points;
    // (mesh, passes, verbose) -> point moves: the optimiser's own vertex
    // moves, apart from the tessellation's interior smoothing
    std::function<int32_t(CoarseCDT&, int32_t, bool)> move_interior_points;
};

const OptPasses& default_opt_passes();

// The node label table of a caller's node set (one entry per lab).
std::vector<NodeLabels> node_label_table(const Nodes& nodes);

// optimize_mesh with the given refinement and pass table.
int64_t optimize_mesh_with(TetOut& out, Nodes& nodes, const OptParams& params, OptStats& stats,
                           std::vector<double>* xyz, const OptPasses& passes,
                           std::vector<int32_t>* links = nullptr);

}  // namespace tn
