// Tessellation of the relaxed nodes: the labelled tet mesh it produces, its
// statistics, the surface-smoothing settings, the entry point and the
// process-wide device-Delaunay switch.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "particles/kor_grid.h"
#include "particles/kor_particles.h"
#include "records/kor_records.h"

namespace tn {

// Statistics of one tessellate() call; the caller passes a value-initialised
// record and fields of stages that do not run keep their value.
struct TetStats {
    uint64_t delaunay_tets = 0;    // labelled tets of the last pass
    uint64_t kept_tets = 0;        // tets with a label above 0 after the last pass
    uint64_t peeled_tets = 0;      // tets peeled to label 0 in the last pass
    int32_t repair_rounds = 0;     // fix-application rounds of all repair loops
    uint64_t repairs = 0;          // fixes applied
    uint64_t bad_faces = 0;        // non-conforming faces of the last pass
    uint64_t exterior_edges = 0;   // edges through label 0 of the last pass
    uint64_t spanning = 0;         // spanning tets of the last pass
    bool canonical = false;        // the tets are in canonical order
    std::array<double, 4> face_dist{};  // p50, p95, p99, max of face-fix deviations (voxels; 5 = none)
    std::array<double, 4> span_dist{};  // the same for the spanning tets
    std::vector<double> tet_volume;     // summed tet volume per label, mm^3
    std::vector<double> label_volume;   // voxel volume per label, mm^3
    double min_dihedral = 0;       // smallest dihedral angle, degrees
    double jl_min = 0;             // smallest Joe-Liu quality
    double jl_p5 = 0;              // Joe-Liu quality at floor(n/20) ascending
    double jl_median = 0;          // Joe-Liu quality at floor(n/2) ascending
    uint64_t slivers10 = 0;        // tets with a dihedral below 10 degrees
    uint64_t slivers5 = 0;         // tets with a dihedral below 5 degrees
    std::array<uint64_t, 5> slivers_by_interior{};  // slivers10 by number of interior nodes
    double volume = 0;             // summed volume of the final tets, mm^3
    double delaunay_ms = 0, label_ms = 0, check_ms = 0;  // last pass stage times
    double odt_ms = 0;             // interior smoothing time
    uint64_t odt_moves = 0;        // interior-node moves
    uint64_t surf_moves = 0;       // surface-node moves kept
    uint64_t surf_nodes = 0;       // free surface nodes of the surface smoothing
    uint64_t surf_undone = 0;      // surface moves undone
    double surf_ms = 0;            // surface smoothing time
    uint64_t presnapped = 0;       // interior nodes snapped onto an interface first
    uint64_t coincident = 0;       // coincident nodes dropped plus close nodes merged
    uint64_t q_added = 0;          // nodes added by the radius-edge refinement
    int32_t q_rolled_back = 0;     // 1 when a refinement round was rolled back
    int32_t opt_flips32 = 0, opt_flips23 = 0, opt_collapses = 0;  // optimiser counters
    int32_t opt_steiner = 0, opt_moves = 0, opt_kites = 0;
    double opt_ms = 0;             // optimiser time
    uint64_t surf_sliver_moves = 0;     // surface and junction node moves after the optimiser
    uint64_t surf_sliver_interior = 0;  // interior node moves between them
    double surf_sliver_ms = 0;          // time of that step
    uint64_t fit_moves = 0;             // interface-fit node moves kept
    uint64_t fit_refused = 0;           // interface-fit moves refused by the quality guard
    double fit_error_before = 0;        // largest |per-label volume error| before the fit, %
    double fit_ms = 0;                  // interface-fit time (0: not run)
};

// Surface smoothing after the tessellation.
struct SurfSmoothParams {
    int passes = 0;                        // 0 = off
    std::string method = "laplacianhc";    // "laplacianhc", "lowpass" or "laplacian"
    double alpha = 0.5;                    // step
    double beta = 0.5;                     // correction weight of "laplacianhc"
};

// Thrown by tessellate() when the nodes are fewer than four or all in one
// plane; the caller names the input in front of the message.
struct NodesDoNotSpanVolume : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Tessellates the nodes into labelled tets with the repair, refinement,
// smoothing and optimisation stages (the quality stages are skipped when
// surface_only is set), with the default TessSettings (kor_tess_settings.h
// has the call with given settings). Changes: nodes. Writes out and stats.
void tessellate(const Grid& grid, Nodes& nodes, bool voxel_mode, int repair, TetOut& out,
                TetStats& stats, int smooth, bool opt, double q, bool surface_only,
                const SurfSmoothParams* surf_smooth);

// A diagnostic look at the mesh after each finishing stage, with the
// stage's name (those of the "[qtrace]" lines); none by default. The driver
// sets one for KOR_CROSS_TRACE.
using StageObserver = void (*)(const TetOut& mesh, const char* stage);
void set_stage_observer(StageObserver observer);

// The device the tessellation's Delaunay builds use; -2 = none (host).
void set_gpu_delaunay(int device);
int gpu_delaunay();

}  // namespace tn
