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

// The box [x0, x0 + nx) x [y0, y0 + ny) x [z0, z0 + nz) of a volume: its
// labels, and its gray values and soft fields when it carries them
// (thresholds and the soft count kept); max_label is that of the box. The
// affine is kept as it is (the box's own origin is not needed by the stages
// that read a crop).
inline tn::LabelVolume crop(const tn::LabelVolume& v, int x0, int y0, int z0, int nx, int ny, int nz) {
    tn::LabelVolume c;
    c.nx = nx;
    c.ny = ny;
    c.nz = nz;
    c.voxel_size = v.voxel_size;
    c.affine = v.affine;
    c.thresholds = v.thresholds;
    c.soft_count = v.soft.empty() ? 0 : v.soft_count;
    const size_t n = size_t(nx) * size_t(ny) * size_t(nz), whole = v.labels.size();
    c.labels.resize(n);
    if (!v.gray.empty()) c.gray.resize(n);
    c.soft.resize(n * size_t(c.soft_count));
    size_t u = 0;
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x, ++u) {
                const size_t from = size_t(x0 + x) + size_t(v.nx) * (size_t(y0 + y) + size_t(v.ny) * size_t(z0 + z));
                c.labels[u] = v.labels[from];
                if (c.labels[u] > c.max_label) c.max_label = c.labels[u];
                if (!c.gray.empty()) c.gray[u] = v.gray[from];
                for (size_t l = 0; l < size_t(c.soft_count); ++l) c.soft[l * n + u] = v.soft[l * whole + from];
            }
    return c;
}

}  // namespace kor_test
