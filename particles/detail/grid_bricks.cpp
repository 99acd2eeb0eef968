// Brick label lists, slot tables and the slot smoothing of the grid builder.
//
// Every brick lists the labels within the reach R of its voxels; a brick
// that sees two or more gets one slot of 8^3 field values per listed label.
// A slot is filled by a separable Gaussian: the (8 + 2r)^3 tile around the
// brick is read once, then three one-dimensional passes each compute only
// the part of the tile that the next pass reads (3 (2r + 1) multiply-adds
// per output instead of (2r + 1)^3). Sums run in increasing offset order in
// single precision, so results do not depend on the traversal.
#include <algorithm>
#include <cmath>

#include "kernels/grid_host.h"
#include "particles/detail/grid_stages.h"

static_assert(tn::kBrickLabels == KOR_BL, "the grid and the shared bodies list the same labels per brick");

namespace tn::grid_detail {

namespace {

// The source of one label's field: soft values or the indicator.
struct Source {
    const LabelVolume& v;
    bool soft;  // the volume's soft fields are the source

    Source(const LabelVolume& vol, bool use_soft)
        : v(vol), soft(use_soft && !vol.soft.empty() && vol.soft_count > 0) {}

    float at(int l, int i, int j, int k) const
    {
        if (i < 0 || j < 0 || k < 0 || i >= v.nx || j >= v.ny || k >= v.nz) return l == 0 ? 1.0f : 0.0f;
        const size_t idx = grid_host::kor_vox_index(v.nx, v.ny, i, j, k);
        if (soft) {
            if (l >= v.soft_count) return 0.0f;
            return v.soft[(size_t)l * (size_t)v.nx * (size_t)v.ny * (size_t)v.nz + idx];
        }
        return v.labels[idx] == l ? 1.0f : 0.0f;
    }
};

void brick_coords(const KorDims& d, int b, int& bx, int& by, int& bz)
{
    bx = b % d.nbx;
    by = (b / d.nbx) % d.nby;
    bz = b / (d.nbx * d.nby);
}

// LT: the brick's label tile; A: one label's source tile T^3; B: after x,
// T x T x 8 (z, y, x); C: after y, T x 8 x 8 (T = 8 + 2r).
struct SmoothScratch {
    int T;
    std::vector<uint16_t> LT;
    std::vector<float> A, B, C;

    explicit SmoothScratch(int r)
        : T(kBrickSide + 2 * r), LT((size_t)T * T * T), A((size_t)T * T * T), B((size_t)T * T * 8),
          C((size_t)T * 8 * 8) {}
};

// Smooths the slots [slot, last) of one brick with the normalised weights w
// (radius r; `ones` is the x pass of a row of ones) into out, slot after
// slot (kSlotSize values each). Each pass keeps the sum of every output in
// increasing offset order; the inner loops run over the 8 outputs of a row.
void smooth_brick(const GridBuild& b, const Source& src, const std::vector<float>& w, float ones, int r, size_t slot,
                  size_t last, SmoothScratch& sc, float* out_slots)
{
    Grid& g = b.g;
    const KorDims& d = g.dims;
    const int taps = 2 * r + 1, T = sc.T;
    const size_t T3 = (size_t)T * T * T;
    std::vector<uint16_t>& LT = sc.LT;
    std::vector<float>&A = sc.A, &B = sc.B, &C = sc.C;
    const int brick = g.slot_brick[slot];
    int bx, by, bz;
    brick_coords(d, brick, bx, by, bz);
    const int x0 = 8 * bx - r, y0 = 8 * by - r, z0 = 8 * bz - r;
    if (!src.soft)
        for (int z = 0; z < T; ++z)
            for (int y = 0; y < T; ++y) {
                uint16_t* out = &LT[(size_t)T * ((size_t)y + (size_t)T * (size_t)z)];
                const int j = y0 + y, k = z0 + z;
                if (x0 >= 0 && x0 + T <= d.nx && j >= 0 && j < d.ny && k >= 0 && k < d.nz) {
                    // the row lies inside the grid
                    const uint16_t* in = &b.vol.labels[grid_host::kor_vox_index(d.nx, d.ny, x0, j, k)];
                    std::copy(in, in + T, out);
                    continue;
                }
                for (int x = 0; x < T; ++x)
                    out[x] = (uint16_t)grid_host::kor_label_at(b.vol.labels.data(), d.nx, d.ny, d.nz, x0 + x, j, k);
            }
    for (; slot < last; ++slot) {
        const int l = g.slot_label[slot];
        if (src.soft) {
            for (int z = 0; z < T; ++z)
                for (int y = 0; y < T; ++y)
                    for (int x = 0; x < T; ++x)
                        A[(size_t)x + (size_t)T * ((size_t)y + (size_t)T * (size_t)z)] =
                            src.at(l, x0 + x, y0 + y, z0 + z);
        } else {
            for (size_t q = 0; q < T3; ++q) A[q] = LT[q] == l ? 1.0f : 0.0f;
        }
        // Pass x: centre columns of every row; constant rows are exact shortcuts.
        for (int z = 0; z < T; ++z)
            for (int y = 0; y < T; ++y) {
                const float* row = &A[(size_t)T * ((size_t)y + (size_t)T * (size_t)z)];
                float* out = &B[8 * ((size_t)y + (size_t)T * (size_t)z)];
                // flags of an entry other than 0 and other than 1 (NaN is both),
                // gathered without branches
                unsigned not_zero = 0, not_one = 0;
                for (int x = 0; x < T; ++x) {
                    not_zero |= (unsigned)(row[x] != 0.0f);
                    not_one |= (unsigned)(row[x] != 1.0f);
                }
                const bool zero = not_zero == 0, one = not_one == 0;
                if (zero || one) {
                    for (int x = 0; x < 8; ++x) out[x] = zero ? 0.0f : ones;
                    continue;
                }
                float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
                for (int t = 0; t < taps; ++t)
                    for (int x = 0; x < 8; ++x) acc[x] += w[(size_t)t] * row[x + t];
                for (int x = 0; x < 8; ++x) out[x] = acc[x];
            }
        // Pass y: centre rows of every layer.
        for (int z = 0; z < T; ++z)
            for (int y = 0; y < 8; ++y) {
                float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
                for (int t = 0; t < taps; ++t) {
                    const float* in = &B[8 * ((size_t)(y + t) + (size_t)T * (size_t)z)];
                    for (int x = 0; x < 8; ++x) acc[x] += w[(size_t)t] * in[x];
                }
                for (int x = 0; x < 8; ++x) C[(size_t)x + 8 * ((size_t)y + 8 * (size_t)z)] = acc[x];
            }
        // Pass z: the 512 centre voxels.
        float* dst = out_slots;
        out_slots += kSlotSize;
        for (int z = 0; z < 8; ++z)
            for (int y = 0; y < 8; ++y) {
                float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
                for (int t = 0; t < taps; ++t) {
                    const float* in = &C[8 * ((size_t)y + 8 * (size_t)(z + t))];
                    for (int x = 0; x < 8; ++x) acc[x] += w[(size_t)t] * in[x];
                }
                for (int x = 0; x < 8; ++x) dst[x + 8 * (y + 8 * z)] = acc[x];
            }
    }
}

}  // namespace

void build_bricks(GridBuild& b)
{
    Grid& g = b.g;
    const KorDims& d = g.dims;
    const size_t nb = (size_t)d.nbx * (size_t)d.nby * (size_t)d.nbz;
    g.bl_cnt.assign(nb, 0);
    assign_fresh(g.bl_lab, nb * kBrickLabels, kNoLabel);
    tn::pool::parallel_for_ranges(nb, kBricksPerItem, 0, [&](uint64_t first, uint64_t end) {
        for (size_t bi = first; bi < end; ++bi) {
            int bx, by, bz;
            brick_coords(d, (int)bi, bx, by, bz);
            g.bl_cnt[bi] = grid_host::kor_brick_labels(b.vol.labels.data(), d.nx, d.ny, d.nz, bx, by, bz, g.R,
                                                      &g.bl_lab[bi * kBrickLabels]);
        }
    });
    g.bl_slot.assign(nb, kNoSlot);
    g.slot_brick.clear();
    g.slot_label.clear();
    g.n_overflow = 0;
    for (size_t bi = 0; bi < nb; ++bi) {
        int n = g.bl_cnt[bi];
        if (n >= kBrickOverflow) {
            ++g.n_overflow;
            n = kBrickLabels;
        }
        if (n <= 1) continue;
        g.bl_slot[bi] = (int32_t)g.slot_brick.size();
        for (int s = 0; s < n; ++s) {
            g.slot_brick.push_back((int32_t)bi);
            g.slot_label.push_back(g.bl_lab[bi * kBrickLabels + (size_t)s]);
        }
    }
}

namespace {

// Calls fn(first, last, out, scratch) for the slots [first, last) of every
// brick with slots, after smoothing them into out (their values one slot
// after another) by a Gaussian of width s, radius r: on every core, each
// brick on one thread; out is phi's own storage when into_phi is set, else
// a scratch of the thread's.
template <class Fn>
void smooth_each_brick(const GridBuild& b, float s, int r, bool use_soft, bool into_phi, Fn&& fn)
{
    Grid& g = b.g;
    const Source src(b.vol, use_soft);

    // Normalised weights, summed in float in offset order.
    const int taps = 2 * r + 1;
    std::vector<float> w((size_t)taps);
    grid_host::kor_smooth_weights(s, r, w.data());
    // The x pass of a row of ones, summed as every other row is.
    float ones = 0.0f;
    for (int t = 0; t < taps; ++t) ones += w[(size_t)t] * 1.0f;

    std::vector<size_t> first;  // first slot of each brick with slots, then the slot count
    for (size_t slot = 0; slot < g.slot_brick.size(); ++slot)
        if (slot == 0 || g.slot_brick[slot] != g.slot_brick[slot - 1]) first.push_back(slot);
    const size_t bricks = first.size();
    first.push_back(g.slot_brick.size());
    tn::pool::parallel_for_ranges(bricks, kBricksPerItem, 0, [&](uint64_t begin, uint64_t end) {
        SmoothScratch sc(r);
        std::vector<float> own;
        for (uint64_t q = begin; q < end; ++q) {
            float* out = &g.phi[first[q] * kSlotSize];
            if (!into_phi) {
                own.resize((first[q + 1] - first[q]) * kSlotSize);
                out = own.data();
            }
            smooth_brick(b, src, w, ones, r, first[q], first[q + 1], sc, out);
            fn(first[q], first[q + 1], out);
        }
    });
}

}  // namespace

void smooth_slots(const GridBuild& b, float s, int r, bool use_soft)
{
    smooth_each_brick(b, s, r, use_soft, true, [](size_t, size_t, const float*) {});
}

void blend_smoothed_slots(const GridBuild& b, float s, int r, const std::vector<float>& weight)
{
    Grid& g = b.g;
    const KorDims& d = g.dims;
    smooth_each_brick(b, s, r, true, false, [&](size_t first, size_t last, const float* thin) {
        int bx, by, bz;
        brick_coords(d, g.slot_brick[first], bx, by, bz);
        for (size_t slot = first; slot < last; ++slot, thin += kSlotSize) {
            float* phi = &g.phi[slot * kSlotSize];
            for (int z = 0; z < 8; ++z)
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x) {
                        const int i = 8 * bx + x, j = 8 * by + y, k = 8 * bz + z;
                        const int at = x + 8 * (y + 8 * z);
                        if (i >= d.nx || j >= d.ny || k >= d.nz) {
                            phi[at] = thin[at];
                            continue;
                        }
                        const float wt = weight[grid_host::kor_vox_index(d.nx, d.ny, i, j, k)];
                        phi[at] = (1.0f - wt) * thin[at] + wt * phi[at];
                    }
        }
    });
}

void copy_soft_slots(const GridBuild& b)
{
    Grid& g = b.g;
    const KorDims& d = g.dims;
    const Source src(b.vol, true);
    for_slots(g, [&](size_t slot) {
        int bx, by, bz;
        brick_coords(d, g.slot_brick[slot], bx, by, bz);
        const int l = g.slot_label[slot];
        float* dst = &g.phi[slot * kSlotSize];
        for (int z = 0; z < 8; ++z)
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) dst[x + 8 * (y + 8 * z)] = src.at(l, 8 * bx + x, 8 * by + y, 8 * bz + z);
    });
}

}  // namespace tn::grid_detail
