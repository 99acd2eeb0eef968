// Brick label lists, slot tables and the slot smoothing of the grid builder.
//
// Every brick lists the labels within the reach R of its voxels; a brick
// that sees two or more gets one slot of 8^3 field values per listed label.
// A slot is filled by a separable Gaussian: the (8 + 2r)^3 tile around the
// brick is read once, then three one-dimensional passes each compute only
// the part of the tile that the next pass reads (3 (2r + 1) multiply-adds
// per output instead of (2r + 1)^3). Sums run in increasing offset order in
// single precision, so results do not depend on the traversal, and a row
// whose terms are all 0 (most of a slot: a label fills little of the tile)
// or all those of a row of ones is written without its sums.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "kernels/grid_host.h"
#include "particles/detail/grid_stages.h"

static_assert(tn::kBrickLabels == KOR_BL, "the grid and the shared bodies list the same labels per brick");

namespace tn::grid_detail {

namespace {

// The source of one label's field: soft values or the indicator.
struct Source {
    const LabelVolume& v;
    const BrickFields& values;  // the soft fields, when they are the source
    bool soft;                  // the soft fields are the source

    Source(const GridBuild& b, bool use_soft)
        : v(b.vol), values(b.soft), soft(use_soft && !b.soft.empty() && b.soft_input()) {}

    float at(int l, int i, int j, int k) const
    {
        if (i < 0 || j < 0 || k < 0 || i >= v.nx || j >= v.ny || k >= v.nz) return l == 0 ? 1.0f : 0.0f;
        if (soft) return l < v.soft_count ? values.at(l, i, j, k) : 0.0f;
        return v.labels[grid_host::kor_vox_index(v.nx, v.ny, i, j, k)] == l ? 1.0f : 0.0f;
    }

    // at(l, i0 + x, j, k) for x in [0, n), into out; the run inside the grid
    // of a soft field is copied brick by brick.
    void row(int l, int i0, int j, int k, int n, float* out) const
    {
        int lo = 0, hi = n;  // [lo, hi): the voxels inside the grid
        if (soft && l < v.soft_count && j >= 0 && k >= 0 && j < v.ny && k < v.nz) {
            lo = std::clamp(-i0, 0, n);
            hi = std::clamp(v.nx - i0, lo, n);
            values.row(l, i0 + lo, j, k, hi - lo, out + lo);
        } else {
            hi = 0;
        }
        for (int x = 0; x < n; ++x)
            if (x < lo || x >= hi) out[x] = at(l, i0 + x, j, k);
    }
};

void brick_coords(const KorDims& d, int b, int& bx, int& by, int& bz)
{
    bx = b % d.nbx;
    by = (b / d.nbx) % d.nby;
    bz = b / (d.nbx * d.nby);
}

// What a row of a pass's output holds: every entry 0, every entry the
// value a row of ones takes in that pass, or anything else.
enum class Row : uint8_t { kZero, kOnes, kMixed };

// LT: the brick's label tile; `uniform`: per row of LT its label when the
// row holds one label, else -1. A: one label's source tile T^3; B: after x,
// T x T x 8 (z, y, x); C: after y, T x 8 x 8 (T = 8 + 2r); the kinds of
// B's and C's rows.
struct SmoothScratch {
    int T;
    std::vector<uint16_t> LT;
    std::vector<int32_t> uniform;
    std::vector<float> A, B, C;
    std::vector<Row> kindB, kindC;

    explicit SmoothScratch(int r)
        : T(kBrickSide + 2 * r), LT((size_t)T * T * T), uniform((size_t)T * T), A((size_t)T * T * T),
          B((size_t)T * T * 8), C((size_t)T * 8 * 8), kindB((size_t)T * T), kindC((size_t)T * 8) {}
};

// The weights of one smoothing: w (radius r), and the value a row of ones
// takes after the x pass, after x and y, and after all three passes, each
// summed in offset order as every other row is.
struct SmoothWeights {
    std::vector<float> w;
    float ones_x = 0.0f, ones_y = 0.0f, ones_z = 0.0f;

    SmoothWeights(float s, int r) : w((size_t)(2 * r + 1))
    {
        grid_host::kor_smooth_weights(s, r, w.data());
        for (float t : w) ones_x += t * 1.0f;
        for (float t : w) ones_y += t * ones_x;
        for (float t : w) ones_z += t * ones_y;
    }
};

// The brick's label tile (labels outside the grid read 0) and the label of
// each of its rows that holds one.
void label_tile(const GridBuild& b, int x0, int y0, int z0, SmoothScratch& sc)
{
    const KorDims& d = b.g.dims;
    const int T = sc.T;
    for (int z = 0; z < T; ++z)
        for (int y = 0; y < T; ++y) {
            const size_t row = (size_t)y + (size_t)T * (size_t)z;
            uint16_t* out = &sc.LT[(size_t)T * row];
            const int j = y0 + y, k = z0 + z;
            if (x0 >= 0 && x0 + T <= d.nx && j >= 0 && j < d.ny && k >= 0 && k < d.nz) {
                // the row lies inside the grid
                const uint16_t* in = &b.vol.labels[grid_host::kor_vox_index(d.nx, d.ny, x0, j, k)];
                std::copy(in, in + T, out);
            } else {
                for (int x = 0; x < T; ++x)
                    out[x] = (uint16_t)grid_host::kor_label_at(b.vol.labels.data(), d.nx, d.ny, d.nz, x0 + x, j, k);
            }
            unsigned differ = 0;
            for (int x = 1; x < T; ++x) differ |= (unsigned)(out[x] != out[0]);
            sc.uniform[row] = differ == 0 ? (int32_t)out[0] : -1;
        }
}

// Pass x of one row of the source: the 8 centre outputs, each summed in
// increasing offset order.
inline void x_pass_row(const float* row, const std::vector<float>& w, float* out)
{
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (size_t t = 0; t < w.size(); ++t)
        for (int x = 0; x < 8; ++x) acc[x] += w[t] * row[x + t];
    for (int x = 0; x < 8; ++x) out[x] = acc[x];
}

// Pass y or z of one output row of 8 from the rows in[0], in[step], ... of
// the taps; `zeros` and `ones` of them are rows of zeros and of ones, which
// come out as the sum of their terms would. Returns the output row's kind.
inline Row yz_pass_row(const float* in, size_t step, size_t zeros, size_t ones, const std::vector<float>& w,
                       float ones_out, float* out)
{
    const size_t taps = w.size();
    if (zeros == taps || ones == taps) {
        std::fill_n(out, 8, zeros == taps ? 0.0f : ones_out);
        return zeros == taps ? Row::kZero : Row::kOnes;
    }
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (size_t t = 0; t < taps; ++t) {
        const float* r = in + t * step;
        for (int x = 0; x < 8; ++x) acc[x] += w[t] * r[x];
    }
    for (int x = 0; x < 8; ++x) out[x] = acc[x];
    return Row::kMixed;
}

// Running counts of the rows of zeros and of ones among rows 0 .. t - 1 of
// a column of kinds (entries kind[0], kind[step], ...; n of them, at most
// the tile side of the largest radius, 6).
struct KindCounts {
    size_t zeros[kBrickSide + 2 * 6 + 1], ones[kBrickSide + 2 * 6 + 1];

    KindCounts(const Row* kind, size_t step, int n)
    {
        zeros[0] = ones[0] = 0;
        for (int t = 0; t < n; ++t) {
            zeros[t + 1] = zeros[t] + (kind[(size_t)t * step] == Row::kZero);
            ones[t + 1] = ones[t] + (kind[(size_t)t * step] == Row::kOnes);
        }
    }
};

// Smooths the slots [slot, last) of one brick. Each pass keeps the sum of
// every output in increasing offset order, so an output whose terms are
// all zero is 0 and one whose terms are all those of a row of ones is the
// weights' sum of that row: such rows are written without the sums.
// Writes the slots' values into out_slots, one slot after another
// (kSlotSize values each).
void smooth_brick(const GridBuild& b, const Source& src, const SmoothWeights& sw, int r, size_t slot, size_t last,
                  SmoothScratch& sc, float* out_slots)
{
    Grid& g = b.g;
    const KorDims& d = g.dims;
    const int T = sc.T;
    const size_t rows = (size_t)T * (size_t)T;
    const int brick = g.slot_brick[slot];
    int bx, by, bz;
    brick_coords(d, brick, bx, by, bz);
    const int x0 = 8 * bx - r, y0 = 8 * by - r, z0 = 8 * bz - r;
    if (!src.soft) label_tile(b, x0, y0, z0, sc);
    for (; slot < last; ++slot) {
        const int l = g.slot_label[slot];
        // Pass x: centre columns of every row.
        for (size_t row = 0; row < rows; ++row) {
            float* a = &sc.A[(size_t)T * row];
            float* out = &sc.B[8 * row];
            Row kind = Row::kMixed;
            if (src.soft) {
                const int y = (int)(row % (size_t)T), z = (int)(row / (size_t)T);
                src.row(l, x0, y0 + y, z0 + z, T, a);
                // entries other than 0 and other than 1 (NaN is both)
                unsigned not_zero = 0, not_one = 0;
                for (int x = 0; x < T; ++x) {
                    not_zero |= (unsigned)(a[x] != 0.0f);
                    not_one |= (unsigned)(a[x] != 1.0f);
                }
                if (not_zero == 0) kind = Row::kZero;
                else if (not_one == 0) kind = Row::kOnes;
            } else if (sc.uniform[row] >= 0) {
                kind = sc.uniform[row] == l ? Row::kOnes : Row::kZero;
            } else {
                const uint16_t* lt = &sc.LT[(size_t)T * row];
                unsigned any = 0, all = 1;
                for (int x = 0; x < T; ++x) {
                    const unsigned is = (unsigned)(lt[x] == l);
                    any |= is;
                    all &= is;
                }
                if (any == 0) kind = Row::kZero;
                else if (all != 0) kind = Row::kOnes;
                else
                    for (int x = 0; x < T; ++x) a[x] = lt[x] == l ? 1.0f : 0.0f;
            }
            sc.kindB[row] = kind;
            if (kind == Row::kMixed) x_pass_row(a, sw.w, out);
            else
                std::fill_n(out, 8, kind == Row::kZero ? 0.0f : sw.ones_x);
        }
        // Pass y: centre rows of every layer.
        const size_t taps = sw.w.size();
        for (int z = 0; z < T; ++z) {
            const KindCounts n(&sc.kindB[(size_t)T * (size_t)z], 1, T);
            for (int y = 0; y < 8; ++y) {
                const size_t in = (size_t)y + (size_t)T * (size_t)z, at = (size_t)y + 8 * (size_t)z;
                sc.kindC[at] = yz_pass_row(&sc.B[8 * in], 8, n.zeros[y + taps] - n.zeros[y],
                                           n.ones[y + taps] - n.ones[y], sw.w, sw.ones_y, &sc.C[8 * at]);
            }
        }
        // Pass z: the 512 centre voxels.
        float* dst = out_slots;
        out_slots += kSlotSize;
        for (int y = 0; y < 8; ++y) {
            const KindCounts n(&sc.kindC[(size_t)y], 8, T);
            for (int z = 0; z < 8; ++z) {
                const size_t in = (size_t)y + 8 * (size_t)z;
                yz_pass_row(&sc.C[8 * in], 64, n.zeros[z + taps] - n.zeros[z], n.ones[z + taps] - n.ones[z], sw.w,
                            sw.ones_z, dst + 8 * (y + 8 * z));
            }
        }
    }
}

}  // namespace

BrickFields pack_by_brick(const float* fields, int channels, int nx, int ny, int nz)
{
    BrickFields f;
    f.nx = nx, f.ny = ny, f.nz = nz;
    f.nbx = (nx + 7) / 8, f.nby = (ny + 7) / 8, f.nbz = (nz + 7) / 8;
    f.channels = channels;
    const size_t bricks = (size_t)f.nbx * (size_t)f.nby * (size_t)f.nbz;
    const size_t nv = (size_t)nx * (size_t)ny * (size_t)nz;
    f.first.assign((size_t)channels * bricks, -1);
    f.one.assign((size_t)channels * bricks, 0.0f);
    // Calls fn(value, its place in the brick) for each grid voxel of entry cb
    // (channel cb / bricks, brick cb % bricks).
    auto each_voxel = [&](size_t cb, auto&& fn) {
        const size_t c = cb / bricks, br = cb % bricks;
        const int bx = (int)(br % (size_t)f.nbx), by = (int)(br / (size_t)f.nbx % (size_t)f.nby),
                  bz = (int)(br / ((size_t)f.nbx * (size_t)f.nby));
        const float* block = fields + c * nv;
        for (int z = 0; z < 8 && 8 * bz + z < nz; ++z)
            for (int y = 0; y < 8 && 8 * by + y < ny; ++y)
                for (int x = 0; x < 8 && 8 * bx + x < nx; ++x)
                    fn(block[grid_host::kor_vox_index(nx, ny, 8 * bx + x, 8 * by + y, 8 * bz + z)],
                       (size_t)(x + 8 * (y + 8 * z)));
    };
    // Uniform bricks: every value has the bits of the first.
    std::vector<uint8_t> mixed(f.first.size(), 0);
    tn::pool::parallel_for_ranges(f.first.size(), kBricksPerItem, 0, [&](uint64_t b0, uint64_t b1) {
        for (size_t cb = b0; cb < b1; ++cb) {
            float v0 = 0.0f;
            bool seen = false, same = true;
            each_voxel(cb, [&](float v, size_t) {
                if (!seen) v0 = v, seen = true;
                same = same && std::memcmp(&v, &v0, sizeof v) == 0;
            });
            f.one[cb] = v0;
            mixed[cb] = same ? 0 : 1;
        }
    });
    int64_t held = 0;
    for (size_t cb = 0; cb < f.first.size(); ++cb)
        if (mixed[cb]) f.first[cb] = held++;
    f.values.resize((size_t)held * kSlotSize, 0.0f);
    tn::pool::parallel_for_ranges(f.first.size(), kBricksPerItem, 0, [&](uint64_t b0, uint64_t b1) {
        for (size_t cb = b0; cb < b1; ++cb) {
            if (f.first[cb] < 0) continue;
            float* out = &f.values[(size_t)f.first[cb] * kSlotSize];
            each_voxel(cb, [&](float v, size_t at) { out[at] = v; });
        }
    });
    return f;
}

int brick_labels(const uint16_t* L, const KorDims& d, int bx, int by, int bz, int R, uint16_t* lab)
{
    int n = 0, last = -1;
    bool over = false;
    // the labels of a run after its first add nothing: the list holds the
    // label, or it met a full list
    auto meet = [&](int l) {
        if (l == last) return;
        last = l;
        for (int s = 0; s < n; ++s)
            if (lab[s] == l) return;
        if (n == kBrickLabels) {
            over = true;
            return;
        }
        int s = n;
        while (s > 0 && lab[s - 1] > l) {
            lab[s] = lab[s - 1];
            --s;
        }
        lab[s] = (uint16_t)l;
        ++n;
    };
    const int i0 = 8 * bx - R, i1 = 8 * bx + 8 + R;  // inclusive, as the shared body scans
    const int in0 = std::max(i0, 0), in1 = std::min(i1, d.nx - 1);
    for (int k = 8 * bz - R; k <= 8 * bz + 8 + R; ++k)
        for (int j = 8 * by - R; j <= 8 * by + 8 + R; ++j) {
            if (j < 0 || k < 0 || j >= d.ny || k >= d.nz || in0 > in1) {
                meet(0);  // the whole row lies outside the grid
                continue;
            }
            if (i0 < in0) meet(0);
            const uint16_t* row = L + grid_host::kor_vox_index(d.nx, d.ny, 0, j, k);
            for (int i = in0; i <= in1; ++i)
                if (row[i] != last) meet(row[i]);
            if (in1 < i1) meet(0);
        }
    return over ? kBrickOverflow : n;
}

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
            g.bl_cnt[bi] = brick_labels(b.vol.labels.data(), d, bx, by, bz, g.R, &g.bl_lab[bi * kBrickLabels]);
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

// Calls fn(first, last, out) for the slots [first, last) of every brick
// with slots, after smoothing them into out (their values one slot after
// another) by a Gaussian of width s, radius r: on every core, one brick a
// work item (their slot counts differ widely); out is phi's own storage
// when into_phi is set, else a scratch of the thread's.
template <class Fn>
void smooth_each_brick(const GridBuild& b, float s, int r, bool use_soft, bool into_phi, Fn&& fn)
{
    Grid& g = b.g;
    const Source src(b, use_soft);
    const SmoothWeights sw(s, r);

    std::vector<size_t> first;  // first slot of each brick with slots, then the slot count
    for (size_t slot = 0; slot < g.slot_brick.size(); ++slot)
        if (slot == 0 || g.slot_brick[slot] != g.slot_brick[slot - 1]) first.push_back(slot);
    const size_t bricks = first.size();
    first.push_back(g.slot_brick.size());
    tn::pool::parallel_for(bricks, 0, [&](uint64_t q) {
        thread_local std::unique_ptr<SmoothScratch> sc;
        thread_local std::vector<float> own;
        if (!sc || sc->T != kBrickSide + 2 * r) sc = std::make_unique<SmoothScratch>(r);
        float* out = &g.phi[first[q] * kSlotSize];
        if (!into_phi) {
            own.resize((first[q + 1] - first[q]) * kSlotSize);
            out = own.data();
        }
        smooth_brick(b, src, sw, r, first[q], first[q + 1], *sc, out);
        fn(first[q], first[q + 1], out);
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
    const Source src(b, true);
    for_slots(g, [&](size_t slot) {
        int bx, by, bz;
        brick_coords(d, g.slot_brick[slot], bx, by, bz);
        const int l = g.slot_label[slot];
        float* dst = &g.phi[slot * kSlotSize];
        for (int z = 0; z < 8; ++z)
            for (int y = 0; y < 8; ++y) src.row(l, 8 * bx, 8 * by + y, 8 * bz + z, 8, dst + 8 * (y + 8 * z));
    });
}

}  // namespace tn::grid_detail
