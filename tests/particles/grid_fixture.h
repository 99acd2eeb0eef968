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

// A box of a volume (kor_test::crop).
using kor_test::crop;

}  // namespace grid_test
