// The interface fields proper, which the point queries read: exact linear
// memberships of gray-scale input, the volume's soft fields, or smoothed
// label indicators blended with a narrower smoothing inside thin layers;
// then the optional label-preserving margin.
//
// Thin layers: a Gaussian of width sigma erases layers thinner than about
// 2 sigma, so layers thinner than thin_lo voxels take the narrow field
// (sigma_thin), layers thicker than thin_hi the ordinary one, with a
// smoothstep between; the weight is spread by a small Gaussian so that the
// switch itself leaves no seam in the field.
#include <algorithm>
#include <cmath>

#include "kernels/grid_host.h"
#include "particles/detail/grid_stages.h"
#include "shapes/kor_shape_features.h"

namespace tn::grid_detail {

namespace {

int radius_of(float s) { return std::clamp((int)std::ceil(3.0f * s), 1, 6); }

// Filters the voxel array along one axis (0 x, 1 y, 2 z) in place, on every
// core: output voxel t of a line is op over the 2 reach + 1 input values at
// t - reach .. t + reach (clamped to the line's ends), in that order.
// `out` never overlaps the rows (they are copies).
// op(rows, n, out) fills out[0 .. n) from rows[0 .. 2 reach], each row a
// run of n inputs at the same offset: whole x rows of the layer (y) or of
// the xz plane (z), so the inner loops run along contiguous memory. Each
// task reads a copy of its own layer or plane and writes only its voxels.
template <class Array, class Op>
void along_axis(const KorDims& d, Array& a, int axis, int reach, Op op)
{
    const size_t nx = (size_t)d.nx, ny = (size_t)d.ny, nz = (size_t)d.nz;
    const int taps = 2 * reach + 1;
    auto clamp_to = [](long t, size_t n) { return (size_t)std::clamp(t, 0L, (long)n - 1); };
    if (axis == 0) {
        tn::pool::parallel_for(nz, 0, [&](uint64_t k) {
            std::vector<float> padded(nx + 2 * (size_t)reach);
            std::vector<const float*> rows((size_t)taps);
            for (size_t t = 0; t < (size_t)taps; ++t) rows[t] = padded.data() + t;
            for (size_t j = 0; j < ny; ++j) {
                float* line = &a[nx * (j + ny * k)];
                for (size_t t = 0; t < padded.size(); ++t) padded[t] = line[clamp_to((long)t - reach, nx)];
                op(rows.data(), nx, line);
            }
        });
        return;
    }
    // axis 1: the rows of a layer (fixed z); axis 2: the rows of an xz plane (fixed y)
    const size_t planes = axis == 1 ? nz : ny, lines = axis == 1 ? ny : nz;
    tn::pool::parallel_for(planes, 0, [&](uint64_t q) {
        auto row_of = [&](size_t t) { return axis == 1 ? nx * (t + ny * q) : nx * (q + ny * t); };
        std::vector<float> plane(nx * lines);
        for (size_t t = 0; t < lines; ++t) std::copy_n(&a[row_of(t)], nx, &plane[nx * t]);
        std::vector<const float*> rows((size_t)taps);
        for (size_t t = 0; t < lines; ++t) {
            for (int o = 0; o < taps; ++o) rows[(size_t)o] = &plane[nx * clamp_to((long)t + o - reach, lines)];
            op(rows.data(), nx, &a[row_of(t)]);
        }
    });
}

// Threshold width: 4 x the median jump of the intensity pairs that straddle
// it. The pairs are gathered per layer on every core and joined in layer
// order; the median does not depend on the order anyway.
float threshold_width(const LabelVolume& v, float t)
{
    const float* I = v.gray.data();
    const size_t nx = (size_t)v.nx, ny = (size_t)v.ny, nz = (size_t)v.nz;
    const size_t step[3] = {1, nx, nx * ny};
    std::vector<std::vector<float>> layers(nz);
    tn::pool::parallel_for(nz, 0, [&](uint64_t z) {
        std::vector<float>& jumps = layers[z];
        for (int axis = 0; axis < 3; ++axis)
            for (size_t y = 0; y < ny; ++y)
                for (size_t x = 0; x < nx; ++x) {
                    if ((axis == 0 && x + 1 >= nx) || (axis == 1 && y + 1 >= ny) || (axis == 2 && z + 1 >= nz))
                        continue;
                    const size_t u = x + nx * (y + ny * z);
                    const float a = I[u] - t, b = I[u + step[axis]] - t;
                    if ((a < 0.0f) != (b < 0.0f)) jumps.push_back(std::fabs(b - a));
                }
    });
    std::vector<float> jumps;
    for (const std::vector<float>& l : layers) jumps.insert(jumps.end(), l.begin(), l.end());
    if (jumps.empty()) return 1.0f;
    const size_t mid = jumps.size() / 2;
    std::nth_element(jumps.begin(), jumps.begin() + (std::ptrdiff_t)mid, jumps.end());
    return std::max(1e-12f, 4.0f * jumps[mid]);
}

void gray_fields(GridBuild& b)
{
    Grid& g = b.g;
    const LabelVolume& v = b.vol;
    const KorDims& d = g.dims;
    const std::vector<float>& th = v.thresholds;
    const int m = (int)th.size();
    g.W.resize((size_t)m);
    for (int k = 0; k < m; ++k) g.W[(size_t)k] = threshold_width(v, th[(size_t)k]);
    g.gI = v.gray.data();
    g.gm = m;
    g.gTW = th;
    g.gTW.insert(g.gTW.end(), g.W.begin(), g.W.end());

    for_slots(g, [&](size_t slot) {
        const int br = g.slot_brick[slot];
        const int bx = br % d.nbx, by = (br / d.nbx) % d.nby, bz = br / (d.nbx * d.nby);
        const int l = g.slot_label[slot];
        float* dst = &g.phi[slot * kSlotSize];
        for (int z = 0; z < 8; ++z)
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) {
                    const int i = 8 * bx + x, j = 8 * by + y, k = 8 * bz + z;
                    float val;
                    if (i >= d.nx || j >= d.ny || k >= d.nz) {
                        val = l == 0 ? 1.0f : 0.0f;
                    } else {
                        const float I = v.gray[grid_host::kor_vox_index(d.nx, d.ny, i, j, k)];
                        float dd = 1e30f;
                        if (l >= 1 && l - 1 < m)
                            dd = std::min(dd, (I - th[(size_t)(l - 1)]) / g.W[(size_t)(l - 1)]);
                        if (l < m) dd = std::min(dd, (th[(size_t)l] - I) / g.W[(size_t)l]);
                        val = std::clamp(0.5f + dd, 0.0f, 1.0f);
                    }
                    dst[x + 8 * (y + 8 * z)] = val;
                }
    });
}

// Weight per voxel of the ordinary field against the thin-layer field: the
// thickness's minimum over 5 voxels along each axis, a smoothstep between
// thin_lo and thin_hi, then a Gaussian of 7 taps along each axis; made in
// the thickness's own memory (the blend is its last reader).
std::vector<float> blend_weight(GridBuild& b)
{
    const KorDims& d = b.g.dims;
    std::vector<float> w = std::move(b.thickness);
    b.thickness.clear();
    for (int axis = 0; axis < 3; ++axis)
        along_axis(d, w, axis, 2, [](const float* const* rows, size_t n, float* __restrict out) {
            std::fill_n(out, n, 1e30f);
            for (int o = 0; o < 5; ++o) {
                const float* __restrict in = rows[o];
                for (size_t x = 0; x < n; ++x) out[x] = std::min(out[x], std::min(in[x], 1e30f));
            }
        });
    const float span = std::max(0.001f, b.p.thin_hi - b.p.thin_lo);
    const size_t layer = (size_t)d.nx * (size_t)d.ny;
    for_layers(d, [&](int k) {
        for (size_t v = layer * (size_t)k, e = v + layer; v < e; ++v) {
            const float s = (w[v] - b.p.thin_lo) / span;
            w[v] = s <= 0.0f ? 0.0f : s >= 1.0f ? 1.0f : (3.0f - 2.0f * s) * s * s;
        }
    });
    float taps[7], sum = 0.0f;
    for (int o = -3; o <= 3; ++o) {
        taps[o + 3] = std::exp(-(float)(o * o) / 2.0f);
        sum += taps[o + 3];
    }
    for (float& t : taps) t /= sum;
    for (int axis = 0; axis < 3; ++axis)
        along_axis(d, w, axis, 3, [&taps](const float* const* rows, size_t n, float* __restrict out) {
            std::fill_n(out, n, 0.0f);
            for (int o = 0; o < 7; ++o) {
                const float* __restrict in = rows[o];
                for (size_t x = 0; x < n; ++x) out[x] += taps[o] * in[x];
            }
        });
    return w;
}

void label_fields(GridBuild& b)
{
    Grid& g = b.g;
    const GridParams& p = b.p;
    if (g.soft && p.sigma <= 0.0f) {
        copy_soft_slots(b);
        return;
    }
    smooth_slots(b, p.sigma, b.R1, true);
    if (!(p.sigma > 0.0f && p.sigma_thin > 0.0f) || b.thickness.empty()) return;

    const std::vector<float> w = blend_weight(b);
    blend_smoothed_slots(b, p.sigma_thin, radius_of(p.sigma_thin), w);
}

}  // namespace

void interface_fields(GridBuild& b)
{
    Grid& g = b.g;
    const LabelVolume& v = b.vol;
    const bool soft = b.soft_input();
    const bool gray = b.gray_input();
    g.gI = nullptr;
    g.gm = 0;
    g.soft = soft;
    g.gTW.assign(1, 0.0f);

    if (b.shape) {
        g.gm = -1;
        g.gTW = v.sdf_program;
        g.features = v.features;
        const float ox = v.sdf_program.size() > 4 ? v.sdf_program[2] : 0.0f;
        const float oy = v.sdf_program.size() > 4 ? v.sdf_program[3] : 0.0f;
        const float oz = v.sdf_program.size() > 4 ? v.sdf_program[4] : 0.0f;
        std::vector<float>& f = g.features;
        auto move = [&](size_t at) {
            f[at] -= ox;
            f[at + 1] -= oy;
            f[at + 2] -= oz;
        };
        for_each_feature(f, [&](size_t at, int kind, size_t points) {
            if (kind == kFeatureSegment) move(at + 4);
            if (kind == kFeaturePolyline)
                for (size_t q = 0; q < points; ++q) move(at + 2 + 3 * q);
            else
                move(at + 1);
        });
    }

    if (gray)
        gray_fields(b);
    else
        label_fields(b);
}

void preserve_labels(GridBuild& b)
{
    Grid& g = b.g;
    const LabelVolume& v = b.vol;
    const float M = b.p.preserve;
    if (!(M > 0.0f) || g.soft || g.gm > 0) return;
    const KorDims& d = g.dims;
    const uint16_t* L = v.labels.data();
    for_layers(d, [&](int k) {
        for (int j = 0; j < d.ny; ++j)
            for (int i = 0; i < d.nx; ++i)
                grid_host::kor_preserve_voxel(d, L, g.bl_cnt.data(), g.bl_lab.data(), g.bl_slot.data(), g.phi.data(), M,
                                              i, j, k);
    });
}

void shape_feature_sizes(GridBuild& b)
{
    Grid& g = b.g;
    if (!b.shape || g.features.empty()) return;
    const std::vector<float>& prog = b.vol.sdf_program;
    const float hb = g.hbase;
    const KorDims& d = g.dims;
    // hvox = min(hvox, h) within r of p (voxel centres at (i vx, j vy, k vz))
    auto refine = [&](const float* p, float r, float h) {
        int lo[3], hi[3];
        const int n[3] = {d.nx, d.ny, d.nz};
        const float v[3] = {d.vx, d.vy, d.vz};
        for (int a = 0; a < 3; ++a) {
            lo[a] = (int)std::max(0.0f, std::floor((p[a] - r) / v[a]));
            hi[a] = (int)std::min((float)(n[a] - 1), std::ceil((p[a] + r) / v[a]));
        }
        for (int k = lo[2]; k <= hi[2]; ++k)
            for (int j = lo[1]; j <= hi[1]; ++j)
                for (int i = lo[0]; i <= hi[0]; ++i) {
                    const float dx = (float)i * d.vx - p[0], dy = (float)j * d.vy - p[1], dz = (float)k * d.vz - p[2];
                    if (!(dx * dx + dy * dy + dz * dz <= r * r)) continue;
                    float& hv = g.hvox[grid_host::kor_vox_index(d.nx, d.ny, i, j, k)];
                    hv = std::min(hv, h);
                }
    };
    const std::vector<float> pts = sdf_feature_points(prog, g.features, 0.2f * hb);
    if (pts.size() > 2) {
        const float hf = std::max(g.hmin, 0.5f * hb);
        for (size_t q = 0; q + 2 < pts.size(); q += 3) refine(&pts[q], hb, hf);
    }
    const std::vector<float> acute = sdf_acute_points(prog, g.features, 0.2f * hb, 0.5f * hb, 75.0f);
    if (acute.size() > 3) {
        for (size_t q = 0; q + 3 < acute.size(); q += 4)
            refine(&acute[q], 1.5f * hb, std::max(g.hmin, std::max(0.2f, acute[q + 3] / 90.0f) * hb));
        g.n_acute = acute.size() / 4;
    }
}

}  // namespace tn::grid_detail
