// Small label volumes made from a rule, for the tests of the stages that
// read a volume (grid, seeds, relaxation, device).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "volume/kor_volume.h"

namespace kor_test {

// An nx x ny x nz volume of voxel size `voxel` (mm) whose label at
// (i, j, k) is f(i, j, k); the affine scales by the voxel size, max_label
// is set.
inline tn::LabelVolume label_volume(int nx, int ny, int nz, std::array<double, 3> voxel,
                                    const std::function<int(int, int, int)>& f) {
    tn::LabelVolume vol;
    vol.nx = nx;
    vol.ny = ny;
    vol.nz = nz;
    vol.voxel_size = voxel;
    vol.affine = {voxel[0], 0, 0, 0, 0, voxel[1], 0, 0, 0, 0, voxel[2], 0, 0, 0, 0, 1};
    vol.labels.resize(size_t(nx) * size_t(ny) * size_t(nz));
    size_t u = 0;
    for (int k = 0; k < nz; ++k)
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i, ++u) {
                vol.labels[u] = uint16_t(f(i, j, k));
                if (vol.labels[u] > vol.max_label) vol.max_label = vol.labels[u];
            }
    return vol;
}

}  // namespace kor_test
