// The x pass runs along contiguous lines; the y and z passes add whole rows
// of x, which keeps their strided reads in cache and vectorises, with the
// same summation order per voxel as a scalar loop. Planes of z are shared
// out to every core.
#include "volume/detail/smooth.h"

#include <algorithm>
#include <cmath>

#include "pool/parallel_for.h"
#include "pool/fresh_array.h"

namespace tn::detail {

std::vector<float> gaussian_weights(float sigma) {
    const int r = std::max(1, static_cast<int>(std::ceil(3.0f * sigma)));
    std::vector<float> w(static_cast<size_t>(2 * r + 1));
    for (int t = -r; t <= r; ++t) {
        const float tf = static_cast<float>(t);
        w[static_cast<size_t>(t + r)] = std::exp(-0.5f * tf * tf / (sigma * sigma));
    }
    float sum = 0.0f;
    for (float v : w) sum += v;
    for (float& v : w) v /= sum;
    return w;
}

namespace {

using tn::pool::parallel_for;

// out(i) = sum_k w_k in(clamp(i + k)) along x, one plane of z per task.
void pass_x(const float* in, float* out, int64_t nx, int64_t ny, int64_t nz,
            const std::vector<float>& w) {
    const int64_t r = static_cast<int64_t>(w.size() / 2);
    parallel_for(static_cast<uint64_t>(nz), 0, [&](uint64_t z) {
        for (int64_t y = 0; y < ny; ++y) {
            const int64_t line = nx * (y + ny * static_cast<int64_t>(z));
            for (int64_t i = 0; i < nx; ++i) {
                float acc = 0.0f;
                for (int64_t k = -r; k <= r; ++k) {
                    const float prod = w[static_cast<size_t>(k + r)] *
                                       in[line + std::clamp<int64_t>(i + k, 0, nx - 1)];
                    acc += prod;
                }
                out[line + i] = acc;
            }
        }
    });
}

// Adds w_k times row (j + k, clamped) of the lines of n rows that start at
// `first` with `stride` floats between rows, into the row at out.
void add_rows(const float* in, float* out, int64_t nx, int64_t first, int64_t stride, int64_t n,
              int64_t j, const std::vector<float>& w) {
    const int64_t r = static_cast<int64_t>(w.size() / 2);
    std::fill(out, out + nx, 0.0f);
    for (int64_t k = -r; k <= r; ++k) {
        const float wk = w[static_cast<size_t>(k + r)];
        const float* row = in + first + stride * std::clamp<int64_t>(j + k, 0, n - 1);
        for (int64_t x = 0; x < nx; ++x) {
            const float prod = wk * row[x];
            out[x] += prod;
        }
    }
}

void pass_y(const float* in, float* out, int64_t nx, int64_t ny, int64_t nz,
            const std::vector<float>& w) {
    parallel_for(static_cast<uint64_t>(nz), 0, [&](uint64_t z) {
        const int64_t plane = nx * ny * static_cast<int64_t>(z);
        for (int64_t y = 0; y < ny; ++y)
            add_rows(in, out + plane + nx * y, nx, plane, nx, ny, y, w);
    });
}

void pass_z(const float* in, float* out, int64_t nx, int64_t ny, int64_t nz,
            const std::vector<float>& w) {
    const int64_t plane = nx * ny;
    parallel_for(static_cast<uint64_t>(nz), 0, [&](uint64_t z) {
        const auto zz = static_cast<int64_t>(z);
        for (int64_t y = 0; y < ny; ++y)
            add_rows(in, out + plane * zz + nx * y, nx, nx * y, plane, nz, zz, w);
    });
}

}  // namespace

void gaussian_smooth(float* field, int64_t nx, int64_t ny, int64_t nz, float sigma,
                     std::vector<float>& tmp) {
    if (nx <= 0 || ny <= 0 || nz <= 0) return;
    const std::vector<float> w = gaussian_weights(sigma);
    if (tmp.size() != static_cast<size_t>(nx * ny * nz))
        tn::assign_fresh(tmp, static_cast<size_t>(nx * ny * nz), 0.0f);
    pass_x(field, tmp.data(), nx, ny, nz, w);
    pass_y(tmp.data(), field, nx, ny, nz, w);
    pass_z(field, tmp.data(), nx, ny, nz, w);
    std::copy(tmp.begin(), tmp.end(), field);
}

}  // namespace tn::detail
