// The image's voxel box, which no mesh node leaves: the union of the voxel
// cubes. Voxel (i, j, k) is centred at (i vx, j vy, k vz) mm, so the box is
// [-v / 2, (n - 1/2) v] on each axis. A node on a box face is inside.
#pragma once

#include "kernels/kor_dims.h"

namespace tn::tess {

// Whether p (mm on the grid) lies in the voxel box, up to a millionth of a
// voxel (float positions on a box face).
template <class T>
bool inside_voxel_box(const KorDims& d, const T p[3]) {
    const int n[3] = {d.nx, d.ny, d.nz};
    const double v[3] = {double(d.vx), double(d.vy), double(d.vz)};
    for (int a = 0; a < 3; ++a) {
        const double x = double(p[a]) / v[a];
        if (!(x >= -0.5 - 1e-6 && x <= double(n[a]) - 0.5 + 1e-6)) return false;
    }
    return true;
}

}  // namespace tn::tess
