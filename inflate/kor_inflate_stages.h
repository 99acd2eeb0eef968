// The stages of one inflation run after its surfaces are extracted: the
// surface graph and its measures, the tet-mesh set-up of a moving run, the
// Taubin passes, the step loop and the output stage (depth, curvature and
// the named surfaces).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "inflate/detail/kor_inflate_run.h"
#include "inflate/kor_inflate.h"
#include "meshio/kor_mesh.h"

namespace tn::infl {

inline double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// After the surfaces of the run's sets are in run: the surface graph, X from
// the mesh, the held flags (moving: the outer boundary of the tet mesh, from
// nbr), `presmooth` pairs of Taubin passes, X0, components with their closed
// flags, vertex-to-face lists, A0 and V0, the rest lengths. Changes: run;
// stats.nodes, faces, surfaces, area, volume, closed.
void measure_surfaces(const Mesh& mesh, bool moving, const std::vector<int32_t>* nbr, int presmooth, Run& run,
                      InflateStats& stats);

// Moving run: the tet graph, the starting volumes, the free nodes, the
// node-to-tet lists and the last accepted positions. Changes: run;
// stats.held, stats.moved.
void setup_tet_mesh(const Mesh& mesh, Run& run, InflateStats& stats);

// One Jacobi pass Y_i := X_i + f (mean of X over i's neighbours - X_i);
// held nodes and nodes without neighbours copy X_i. Changes: run.Y.
void toward_mean(Run& run, double f);

// 2 pairs passes toward the mean, f = 0.5 on even and -0.53 on odd passes,
// each followed by a swap of X and Y. Changes: run.X, run.Y.
void taubin(Run& run, int pairs);

// Per component (faces counted for the component of their first node): the
// area and, when V is given, the signed volume of positions P.
void component_measures(const Run& run, const std::vector<double>& P, std::vector<double>& A, std::vector<double>* V);

// The smallest volume ratio (current over starting volume, 1 for a tet that
// started flat) of the tets on positions P; 1e30 without tets.
double smallest_ratio(const Run& run, const std::vector<int32_t>& tets, const std::vector<double>& P);

// True when a component's area (or, for volume, its signed volume) `now`
// can be scaled back to `ref`: an area above 0.001 of ref; a volume of
// ref's sign above 0.001 of it in size.
bool measurable(double now, double ref, bool volume);

// Scales every component (with `only`, every component flagged in it) about
// the mean of its nodes so that its area comes back to A_ref, or, when the
// volume is kept and the component is closed, its signed volume to V_ref
// (per component); the factor clamped to [0.9, 1.1] when clamped. A
// component that is not measurable against its reference keeps factor 1;
// held nodes stay. A scaling about a point neither folds a face nor makes
// a component cut itself. Changes: run.X.
void rescale(Run& run, bool keep_area, const std::vector<double>& A_ref, const std::vector<double>& V_ref,
             bool clamped, const std::vector<uint8_t>* only);

// Up to params.iters steps on run.X; with a mesh given (a moving run) the
// tet mesh follows every substep-th step and at the last. Changes: run,
// the mesh's node positions; stats.steps, folded, shortened, stopped.
void step_loop(Run& run, const InflateParams& params, Mesh* mesh, InflateStats& stats);

// The finishing passes of a run whose tet mesh stays: `cot_finish`
// cotangent steps of `cot_tau`, `finish` pairs of Taubin passes, and then
// every component scaled back to the area (or volume) it had before them,
// so that they smooth without giving up what the steps kept. A component
// that the steps left at 0.001 of its starting measure or below (collapsed)
// is not scaled. Nothing when there is no finishing pass. Changes: run.X,
// run.Y.
void finish(Run& run, const InflateParams& params, bool keep_area);

// One run over all of params.sets: the surfaces, graph and measures, the
// tet-mesh set-up (moving), the step loop, the finishing passes (not
// moving), the output stage and the smallest volume ratio (moving).
// Changes: mesh (surfaces; node positions when moving), run, stats (all
// but ms).
void single_run(Mesh& mesh, const InflateParams& params, bool moving, const std::vector<int32_t>* nbr, Run& run,
                InflateStats& stats);

// Sulcal depth and curvature of every surface node, and the named surfaces
// of the run's sets, replacing the mesh's. Changes: mesh.surfaces;
// stats.sulc_min, stats.sulc_max.
void output_surfaces(Run& run, const InflateParams& params, Mesh& mesh, InflateStats& stats);

}  // namespace tn::infl
