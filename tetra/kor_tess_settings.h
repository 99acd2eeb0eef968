// The settings of the tessellation (the repair loop's rules, the rounds,
// floors and switches of the finishing stages), the diagnostics it prints,
// and the table of its stages. The run driver fills one TessSettings record
// once per run, from the command line and the environment, and hands it
// down; a test sets the fields it needs, or puts a stand-in in place of one
// entry of the stage table.
#pragma once

#include <cstddef>
#include <vector>

#include "particles/kor_grid.h"
#include "particles/kor_particles.h"
#include "tetra/kor_interface_fit.h"
#include "tetra/kor_tetra.h"
#include "tetra/kor_voxel_follow.h"

namespace tn {

namespace timing {
class StageLines;
}

// Diagnostic output of the tessellation, process-wide; everything off by
// default. The run driver sets it once from the environment.
struct TessDiagnostics {
    bool quality_trace = false;   // a "[qtrace]" line after each finishing stage
    bool fidelity_trace = false;  // "[fid]" lines: volume and label agreement after the stages
    bool sliver_report = false;   // the slivers at the region surfaces, before and after the sliver step
    size_t worst_tets = 0;        // the worst tets listed after the last stage; 0 = none
    bool opt_verbose = false;     // the optimiser's own lines
};

void set_tess_diagnostics(const TessDiagnostics& diagnostics);
const TessDiagnostics& tess_diagnostics();

// The relabel-and-fit settings of a run with the default switches: the
// relabelling peels.
inline VoxelFollowParams default_voxel_follow() {
    VoxelFollowParams p;
    p.relabel.peel = true;
    return p;
}

struct TessStage;

struct TessSettings {
    // The repair loop.
    bool promote = false;         // no presnap; endpoint promotion in the first round
    bool eager_moves = true;      // junction promotion in every round (off: held back until the last)
    bool local_moves = true;      // moved nodes are moved in the Delaunay mesh, not rebuilt
    int q_at = -1;                // >= 0 with -q: one refinement inside the repair loop after that pass
    bool corner_fix = true;       // corner fixes for the face and tet fixes the other rules skip
    // The finishing stages.
    int q_rounds = 1;             // radius-edge refinement rounds
    int odt_rounds = 1;           // interior smoothing rounds
    int opt_rounds = 3;           // optimiser rounds
    bool surface_slivers = true;  // the surface-sliver step after the optimiser
    int surface_sliver_rounds = 8;  // its rounds
    bool edge_removal = true;     // the sliver step removes edges of slivers
    bool boundary_growth = true;  // a removal on the boundary may grow the mesh into free space
    bool junction_slivers = true;  // the junction-sliver step and the further sliver rounds
    bool interface_fit = true;    // region volumes fitted to their voxel counts (label images)
    bool voxel_relabel = true;    // relabel-and-fit cycles around the fit (off: the fit alone)
    VoxelFollowParams follow = default_voxel_follow();  // the cycles, the relabelling and the fit
    // The device Delaunay.
    bool device_delaunay = true;  // fresh Delaunay builds may use the OpenCL device of the run
    int gpu_delaunay = -2;        // the device they try (set_gpu_delaunay at entry); -2 = the host
    // The stages in order; null = default_tess_stages().
    const std::vector<TessStage>* stages = nullptr;
};

// The working state of one tessellate() call, kept across its stages.
struct PassState;

// What a stage works on: the call's inputs and the state the stages share.
struct TessRun {
    const Grid& grid;
    Nodes& nodes;
    TetOut& out;
    TetStats& stats;
    bool voxel_mode;
    int repair;                   // repair rounds at most
    int smooth;                   // interior smoothing passes
    bool opt;                     // the optimiser and the steps after it
    double q;                     // radius-edge bound; 0 = none
    bool surface_only;            // surfaces only: no quality stages
    const SurfSmoothParams* surf_smooth;
    const TessSettings& set;
    PassState& pass;
    bool timing;                  // KOR_TESS_TIMING: the stages' "[tt]" lines
    timing::StageLines& marks;    // the "[tp]" stage times
};

// One stage: its name (its "[tp]" line), the work, and the names of the
// fidelity and quality traces after it (null: none). run returns whether the
// stage ends with its "[tp]" line; a stage that times its own parts returns
// false.
struct TessStage {
    const char* name;
    bool (*run)(TessRun&);
    const char* fidelity_trace;
    const char* quality_trace;
};

// The stages of tessellate() in order: presnap, coincident, reseat, repair,
// q-refine, tet-order, surf-smooth, smooth, deviation, opt, surf-slivers,
// junction-slivers, sliver-rounds, last-slivers, interface-fit, worst-tets, quality.
const std::vector<TessStage>& default_tess_stages();

// tessellate() with the given settings.
void tessellate(const Grid& grid, Nodes& nodes, bool voxel_mode, int repair, TetOut& out, TetStats& stats,
                int smooth, bool opt, double q, bool surface_only, const SurfSmoothParams* surf_smooth,
                const TessSettings& settings);

}  // namespace tn
