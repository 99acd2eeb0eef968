// Canonical orientation of voxel grids.
//
// Image files store voxels in any axis order and direction. The mesher works
// on one canonical grid: axis 0 along world x, axis 1 along world y, axis 2
// along world z, each with increasing world coordinate (for NIfTI world space:
// right, anterior, superior). These pure functions find the permutation and
// directions from a voxel-to-world matrix (greedy: file axis 0 picks its
// dominant world row first, axis 2 takes what is left), give the matrix of the
// reordered grid, and copy voxels onto the canonical grid and back.
//
// Matrices are 16 floats, row-major: entry (r, c) is element 4r + c; column
// c < 3 is the world step of one voxel along axis c, column 3 the world
// position of voxel (0, 0, 0), bottom row 0 0 0 1.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace dorv {

using Mat44 = std::array<float, 16>;  // row-major 4 x 4
using Axes3 = std::array<int32_t, 3>;
using Dims3 = std::array<int64_t, 3>;

// Voxels on the canonical grid.
struct Volume {
    std::vector<float> data;  // c0*c1*c2 values, index i + c0*(j + c1*k), x fastest
    Dims3 dims{};             // canonical counts slowest first: (c2, c1, c0)
};

// perm[a]: the canonical axis (0 x, 1 y, 2 z) that file axis a becomes;
// sign[a]: +1 when file axis a runs along increasing world coordinate of that
// axis, -1 against it. perm is always a permutation of 0, 1, 2: a column with
// no usable (non-NaN) entry in its free rows takes its lowest free row, +1.
void axes_to_canonical(const Mat44& a, Axes3& perm, Axes3& sign);

// The matrix of the canonical grid for file counts src_dims = (N0, N1, N2):
// every canonical voxel maps to the same world point as its file voxel.
Mat44 canonicalize_affine(const Mat44& a, const Axes3& perm, const Axes3& sign,
                          const Dims3& src_dims);

// Copies N0*N1*N2 elements in file order (N0 fastest) onto the canonical grid
// as floats. Fills out.dims and out.data (zeros, left empty of voxels when a
// count is below 1). src must hold N0*N1*N2 elements; perm must be a
// permutation and sign entries +1 / -1.
template <class T>
void copy_reorient_to_canonical(const T* src, int64_t n0, int64_t n1, int64_t n2,
                                const Axes3& perm, const Axes3& sign, Volume& out);

// The inverse copy: src is a canonical array with counts c2, c1, c0 (slowest
// first; c2 is not used), dst has room for N0*N1*N2 elements written in file
// order. Nothing is written when a file count is below 1.
template <class T, class U>
void copy_reorient_from_canonical(const T* src, int64_t c2, int64_t c1, int64_t c0,
                                  int64_t n0, int64_t n1, int64_t n2, const Axes3& perm,
                                  const Axes3& sign, U* dst);

}  // namespace dorv
