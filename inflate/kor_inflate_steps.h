// The inflation's numerical steps on a run: one implicit smoothing step with
// its vertex normals, and the motion, repair and unfolding of a moving run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "inflate/detail/kor_inflate_run.h"

namespace tn::infl {

// One backward-Euler step (M + tau' L) Y = M X over the surface graph of
// `run`, uniform or cotangent weights, held nodes fixed. Returns the PCG
// iterations. Changes: run.Y (every node).
int smooth_step(Run& run, double tau, bool cot);

// Unit area-weighted vertex normals of P over run's face list ((0, 0, 0)
// where they cancel). Changes: N (resized to 3 per surface node).
void vertex_normals(const Run& run, const std::vector<double>& P, std::vector<double>& N);

// The interior system of a moving run on positions P, over the free mesh
// nodes: the free-to-free entries of the tet graph as compressed rows (free
// indices, one inverse-length weight each, graph order), the diagonal (the
// weights of all entries of a row), the right-hand side from the nodes that
// are not free, and the start (the free nodes' positions in P); three
// doubles per node where there are three.
struct InteriorSystem {
    std::vector<int64_t> row;
    std::vector<int32_t> col;
    std::vector<double> weight, diag, rhs, start;
};
InteriorSystem interior_system(const Run& run, const std::vector<double>& P);

// Jacobi-PCG on the interior system, from s.start (left holding the
// solution). Returns the iterations. Changes: s.start.
int solve_interior(InteriorSystem& s);

// Moves every free mesh node of P to the inverse-length weighted mean of its
// tet-graph neighbours (one solve). Changes: P (free nodes only).
void move_interior(const Run& run, std::vector<double>& P);

// Pushes bad tets (volume ratio at or below run.bad_ratio) back by moves of
// their nodes along the volume gradient. Returns the remaining bad tets with
// ratio at most 0. Changes: P.
size_t repair_tets(const Run& run, const std::vector<int32_t>& tets, std::vector<double>& P);

// Averages the nodes around folded faces (opposing the smoothed normals) for
// at most 30 passes. Returns the folded faces of the last check. Changes: X.
size_t unfold(const Run& run, std::vector<double>& X);

}  // namespace tn::infl
