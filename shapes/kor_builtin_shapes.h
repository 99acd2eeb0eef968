// Sampling of the built-in test shapes: a rule that gives a label (or a gray
// value) at every point of the cube [-1, 1]^3, sampled at the voxel centres
// of an n x n x n volume, voxel i on an axis standing for (i + 0.5) * 2 / n - 1.
#pragma once

#include <functional>
#include <vector>

#include "volume/kor_volume.h"

namespace tn {

using LabelRule = std::function<int(double x, double y, double z)>;
using GrayRule = std::function<double(double x, double y, double z)>;

// The n^3 label volume of a rule (labels clamped to 0 .. 65534), voxel size 1,
// identity affine, with the largest label sampled. The rule is called from
// several threads at once. n must be at least 1 with n^3 < 2^31.
LabelVolume rasterize(int n, const LabelRule& rule);

// The n^3 gray volume of a rule (values stored as floats), labelled by the
// thresholds without smoothing (tn::apply_thresholds, sigma 0).
LabelVolume rasterize_gray(int n, const GrayRule& rule, const std::vector<float>& thresholds);

}  // namespace tn
