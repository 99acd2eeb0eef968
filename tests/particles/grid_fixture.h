// Small label volumes for the grid tests.
#pragma once

#include <cstdint>
#include <functional>

#include "volume/kor_volume.h"

namespace grid_test {

// An nx x ny x nz volume of voxel size v (mm) whose label at (i, j, k) is
// f(i, j, k); max_label is set.
inline tn::LabelVolume make_volume(int nx, int ny, int nz, double v, const std::function<int(int, int, int)>& f)
{
    tn::LabelVolume vol;
    vol.nx = nx;
    vol.ny = ny;
    vol.nz = nz;
    vol.voxel_size = {v, v, v};
    vol.labels.resize((size_t)nx * ny * nz);
    size_t u = 0;
    for (int k = 0; k < nz; ++k)
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i, ++u) {
                vol.labels[u] = (uint16_t)f(i, j, k);
                if (vol.labels[u] > vol.max_label) vol.max_label = vol.labels[u];
            }
    return vol;
}

}  // namespace grid_test
