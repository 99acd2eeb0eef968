// The image's voxel box, which no mesh node leaves: the union of the voxel
// cubes. Voxel (i, j, k) is centred at (i vx, j vy, k vz) mm, so the box is
// [-v / 2, (n - 1/2) v] on each axis. A node on a box face is inside.
#pragma once

#include <algorithm>
#include <cmath>

#include "kernels/kor_dims.h"

namespace tn::tess {

// The box's ends on axis a, mm.
inline double voxel_box_low(const KorDims& d, int a) { return -0.5 * double(a == 0 ? d.vx : a == 1 ? d.vy : d.vz); }
inline double voxel_box_high(const KorDims& d, int a) {
    const int n = a == 0 ? d.nx : a == 1 ? d.ny : d.nz;
    return (double(n) - 0.5) * double(a == 0 ? d.vx : a == 1 ? d.vy : d.vz);
}

// Whether p (mm on the grid) lies in the voxel box, up to a millionth of a
// voxel and the rounding of a float position on a box face.
template <class T>
bool inside_voxel_box(const KorDims& d, const T p[3]) {
    const double v[3] = {double(d.vx), double(d.vy), double(d.vz)};
    for (int a = 0; a < 3; ++a) {
        const double lo = voxel_box_low(d, a), hi = voxel_box_high(d, a);
        const double slack = 1e-6 * v[a] + 0x1.0p-23 * std::max(std::fabs(lo), std::fabs(hi));
        const double x = double(p[a]);
        if (!(x >= lo - slack && x <= hi + slack)) return false;
    }
    return true;
}

// Whether q lies in the box of the voxel centres, [0, (n - 1) v] on each
// axis (float arithmetic, as the positions are stored): where the field
// surfaces are defined, so where moves that follow them stay.
inline bool inside_centre_box(const KorDims& d, const float q[3]) {
    const float hi[3] = {float(d.nx - 1) * d.vx, float(d.ny - 1) * d.vy, float(d.nz - 1) * d.vz};
    for (int a = 0; a < 3; ++a)
        if (q[a] < 0.0f || q[a] > hi[a]) return false;
    return true;
}

}  // namespace tn::tess
