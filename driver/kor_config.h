// The run configuration: everything one korvane run was asked to do.
// A default-constructed Config carries every default; the command line only
// overwrites fields. Copies are deep (mode inflate hands a copy on).
#pragma once

#include <string>
#include <vector>

#include "driver/kor_options.h"
#include "inflate/kor_inflate.h"
#include "volume/kor_tpm.h"

namespace tn {

struct Config {
    std::string input;                 // -i: volume, mesh, surface, points, shapes, STEP, PLC
    std::string shape;                 // --shape: built-in shape name or shapes JSON path
    std::string output;                // -o: output mesh path
    std::string mode = "mesh";         // one of the eleven mode names
    bool faces = false;                // also write the region surfaces with the tets
    int opt_rounds = 3;                // optimiser rounds of mode optimize
    std::string inflate;               // --inflate SETS as typed
    std::string inflate_out;           // path of the inflated mesh
    std::vector<InflateSet> inflate_sets;  // the sets parsed from `inflate`
    int inflate_iters = 6;             // smoothing steps, >= 1
    double inflate_tau = 50;           // implicit step size, >= 0; 0 = explicit steps
    bool inflate_cot = false;          // cotangent weights in the implicit steps
    int inflate_cot_finish = 2;        // finishing cotangent steps, >= 0
    double inflate_cot_finish_tau = 5; // tau of each finishing cotangent step (no option)
    double inflate_sulc_tau = 150;     // smoothing reach of the sulc reference, >= 0
    int inflate_sulc_hp = 0;           // rings of the sulc high-pass, >= 0
    int inflate_curv_avg = 10;         // rings of curvature averaging, >= 0
    int inflate_sulc = 1;              // 1 "fs", 0 "ref"
    int inflate_presmooth = 10;        // Taubin passes before inflating, >= 0
    double inflate_dist = 0.5;         // weight of the tangential edge relaxation, >= 0
    int inflate_relax = 10;            // relaxation passes after each step, >= 0
    int inflate_keep = 0;              // 0 auto, 1 area, 2 volume
    int inflate_finish = 10;           // finishing Taubin passes, >= 0
    int inflate_substep = 1;           // steps between moves of the tet mesh, >= 1
    int inflate_avg = 0;               // averaging passes of each step's displacement, >= 0
    bool inflate_orig = true;          // also write each surface before inflating
    bool inflate_move_mesh = false;    // the tets move with the surfaces
    std::string image;                 // --image: the volume the nodes of tessellate came from
    double raster_voxel = 0;           // raster spacing of remesh / repair, mm; 0 = automatic
    bool shape_clip = true;            // shape objects are cut to the first object
    bool exact_tess = false;           // surface / repair tessellate every node
    double cdt_fill = -1;              // interior lattice of cdt; -1 automatic, 0 none
    double step_tol = 0;               // STEP chord tolerance, mm; 0 = automatic
    double step_angle = 15;            // STEP largest turn angle, degrees
    int dim = 96;                      // grid size of a built-in shape
    PipelineOptions opts;              // the volume pipeline's settings
    TpmOptions tpm;                    // --tpm-*; copied into opts before a volume loads
    std::vector<std::string> args;     // arguments in option position, in order
};

}  // namespace tn
