// Separable Gaussian smoothing of a voxel field, shared by the gray-scale
// thresholds and the probability-map conversion.
#pragma once

#include <cstdint>
#include <vector>

namespace tn::detail {

// Normalised float32 weights w[k + r], k = -r..r, r = max(1, ceil(3 sigma)):
// exp(-0.5 k^2 / sigma^2) divided by their sum, summed from k = -r up.
std::vector<float> gaussian_weights(float sigma);

// Convolves the nx*ny*nz field (x fastest) in place along x, then y, then z
// with the weights of sigma, repeating the edge voxel outward. Every output
// value is summed in float32 from k = -r up, so the result does not depend
// on the thread count. tmp is scratch (resized to nx*ny*nz). Changes: field,
// tmp.
void gaussian_smooth(float* field, int64_t nx, int64_t ny, int64_t nz, float sigma,
                     std::vector<float>& tmp);

}  // namespace tn::detail
