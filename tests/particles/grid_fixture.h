// Small label volumes for the grid tests.
#pragma once

#include <functional>

#include "support/label_volume.h"
#include "volume/kor_volume.h"

namespace grid_test {

// An nx x ny x nz volume of voxel size v (mm) whose label at (i, j, k) is
// f(i, j, k); max_label is set.
inline tn::LabelVolume make_volume(int nx, int ny, int nz, double v, const std::function<int(int, int, int)>& f)
{
    return kor_test::label_volume(nx, ny, nz, {v, v, v}, f);
}

// A box of a volume: voxels [x0, x0 + nx) x [y0, y0 + ny) x [z0, z0 + nz).
inline tn::LabelVolume crop(const tn::LabelVolume& v, int x0, int y0, int z0, int nx, int ny, int nz)
{
    tn::LabelVolume c;
    c.nx = nx;
    c.ny = ny;
    c.nz = nz;
    c.voxel_size = v.voxel_size;
    c.affine = v.affine;
    c.labels.resize((size_t)nx * ny * nz);
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                const uint16_t l = v.labels[(size_t)(x0 + x) + (size_t)v.nx * ((y0 + y) + (size_t)v.ny * (z0 + z))];
                c.labels[(size_t)x + (size_t)nx * (y + (size_t)ny * z)] = l;
                if (l > c.max_label) c.max_label = l;
            }
    return c;
}

}  // namespace grid_test
