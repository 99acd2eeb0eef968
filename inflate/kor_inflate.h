// Surface inflation: the label sets of --inflate, the settings and results
// of one inflation, and the inflation itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "meshio/kor_mesh.h"

namespace tn {

// One label set of --inflate: "[name=]L1+L2..[@L|@R][-E..][^S]".
struct InflateSet {
    std::vector<int32_t> labels;    // tet labels of the set, text order, duplicates kept
    std::string name;               // surface name; "surface<k>" when none is given
    int32_t side = 0;               // 0 whole region; -1 left of the midline ("@L"); +1 right ("@R")
    std::vector<int32_t> excludes;  // excluded labels ("-E"), text order
    int32_t seed = -1;              // seed label ("^S"); -1 = the first label
};

// Parses the SETS text (presets white, pial, gm; sets joined by ",").
// Throws std::runtime_error beginning "inflate: ".
std::vector<InflateSet> parse_inflate_sets(const std::string& text);

// The settings of one inflation, built from the command line; only read.
struct InflateParams {
    std::vector<InflateSet> sets;  // the label sets
    int32_t iters = 6;             // steps of the step loop, >= 1
    double tau = 50;               // implicit step size; 0 = explicit steps
    bool cot = false;              // cotangent weights in the main steps
    int32_t cot_finish = 2;        // finishing cotangent steps, >= 0
    double cot_tau = 5.0;          // step size of the finishing cotangent steps
    double sulc_tau = 150;         // inflation time of the reference snapshot, >= 0
    int32_t sulc_hp = 0;           // high-pass passes of the sulcal depth, >= 0
    int32_t curv_avg = 10;         // averaging passes of the curvature, >= 0
    int32_t sulc_fs = 1;           // 1 sulcal depth from the normal motion, 0 from the snapshot
    int32_t presmooth = 10;        // pairs of Taubin passes before the steps, >= 0
    double dist = 0.5;             // tangential relaxation factor, >= 0
    int32_t relax = 10;            // relaxation passes per step, >= 0
    int32_t keep = 0;              // 0 auto, 1 area, 2 volume
    int32_t finish = 10;           // pairs of finishing Taubin passes, >= 0
    int32_t substep = 1;           // the tet mesh follows every substep-th step, >= 1
    int32_t avg = 0;               // displacement averaging passes per step, >= 0
    bool orig_surface = true;      // also append the anatomical surface
    bool move_mesh = false;        // move the tet mesh with the surfaces
    bool verbose = false;          // print the "[infl]" detail lines
};

// The results of one inflation. Hand it over as constructed (all 0,
// keep_area true, min_ratio 1).
struct InflateStats {
    size_t nodes = 0;         // surface nodes of the run, pinch copies included
    size_t faces = 0;         // surface faces of the run
    size_t surfaces = 0;      // connected components of the surface graph
    size_t pinch_copies = 0;  // extra surface nodes made at pinched mesh nodes
    size_t held = 0;          // moving mesh: nodes on the outer boundary of the tet mesh
    size_t moved = 0;         // moving mesh: free nodes (on no surface, not held)
    size_t excluded = 0;      // tets dropped by the exclusion flood
    size_t cleaned = 0;       // tets changed by the cleaning passes
    size_t folded = 0;        // count of the last unfolding
    int32_t steps = 0;        // steps done
    int32_t shortened = 0;    // mesh updates taken with a domain step below 1
    bool stopped = false;     // the mesh motion ended the step loop early
    bool keep_area = true;    // the rescaling keeps the area (else the volume)
    double area = 0;          // mm^2, anatomical surfaces
    double volume = 0;        // mm^3, closed anatomical components
    size_t closed = 0;        // closed components
    double sulc_min = 0;      // range of the sulcal depth
    double sulc_max = 0;
    double min_ratio = 1.0;   // moving mesh: smallest tet volume ratio at the end
    double ms = 0;            // run time, milliseconds (steady clock)
};

// Inflates the boundary surfaces of params.sets (labelled tets, or labelled
// triangles with inner and outer labels) and replaces the mesh's named
// surfaces by them: per set the anatomical surface (unless orig_surface is
// off) and the inflated one, with "SulcalDepth" and "Curvature". With
// move_mesh and tet input the mesh's nodes move along. Throws
// std::runtime_error beginning "inflate: ". Changes: mesh, stats.
void inflate_mesh(Mesh& mesh, const InflateParams& params, InflateStats& stats);

// inflate_mesh with the face-neighbour table of the mesh's tets given
// (tet_adjacency), or null to build it here; the table serves every set.
void inflate_impl(Mesh& mesh, const InflateParams& params, InflateStats& stats, const std::vector<int32_t>* nbr);

// The one-line summary of an inflation over the SETS text as typed, with
// its line break: "[infl]  SETS: N surface nodes ... (T ms)".
std::string inflate_summary(const std::string& sets, const InflateStats& stats);

}  // namespace tn
