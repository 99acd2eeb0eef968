// The stages of the grid builder (kor_grid.cpp runs them in order) and the
// per-voxel bodies they share. Private to the particles library and its
// tests, which check the bodies against independent references.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "particles/kor_grid.h"
#include "pool/fresh_array.h"
#include "pool/parallel_for.h"
#include "volume/kor_volume.h"

namespace tn::grid_detail {

// Bricks per work item of the per-brick passes.
inline constexpr uint64_t kBricksPerItem = 16;

// Calls fn(k) for every layer k in [k0, k1), on every core (as for_layers).
template <class Fn>
void for_layers_in(int k0, int k1, Fn&& fn, int threads = 0)
{
    tn::pool::parallel_for((uint64_t)(k1 > k0 ? k1 - k0 : 0), threads, [&](uint64_t q) { fn(k0 + (int)q); });
}

// Calls fn(k) for every voxel layer k (z) of the grid, on every core. A
// pass whose layer writes only its own voxels gets the result of one thread.
// `threads` as parallel_for takes it (0 = every core).
template <class Fn>
void for_layers(const KorDims& d, Fn&& fn, int threads = 0)
{
    for_layers_in(0, d.nz, fn, threads);
}

// Calls fn(slot) for every slot of the grid, on every core, over fixed
// ranges of slots. A pass whose slot writes only its own values gets the
// result of one thread.
template <class Fn>
void for_slots(const Grid& g, Fn&& fn)
{
    tn::pool::parallel_for_ranges(g.slot_brick.size(), kBricksPerItem, 0, [&](uint64_t begin, uint64_t end) {
        for (uint64_t slot = begin; slot < end; ++slot) fn((size_t)slot);
    });
}

// An allocator whose containers leave new entries of a plain type
// unwritten (a resize writes nothing): for working arrays that a pass on
// every core fills next, instead of a fill on one thread first.
template <class T>
struct UnsetAllocator : std::allocator<T> {
    using value_type = T;
    UnsetAllocator() = default;
    template <class U>
    UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
    template <class U>
    struct rebind {
        using other = UnsetAllocator<U>;
    };
    template <class U>
    void construct(U* p) noexcept
    {
        ::new ((void*)p) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args)
    {
        ::new ((void*)p) U(std::forward<Args>(args)...);
    }
};

// A working array of the grid builder (see UnsetAllocator).
template <class T>
using WorkArray = std::vector<T, UnsetAllocator<T>>;

// Entries per work item of the fills below.
inline constexpr uint64_t kFillChunk = uint64_t{1} << 18;

// v becomes n copies of value, or a copy of src, in fresh pages; the
// entries are written on every core.
template <class T>
void fill_work(WorkArray<T>& v, size_t n, T value)
{
    reserve_fresh(v, n);
    v.resize(n);
    T* out = v.data();
    tn::pool::parallel_for_ranges(n, kFillChunk, 0, [&](uint64_t b, uint64_t e) { std::fill(out + b, out + e, value); });
}
template <class T, class A>
void copy_work(WorkArray<T>& v, const std::vector<T, A>& src)
{
    reserve_fresh(v, src.size());
    v.resize(src.size());
    T* out = v.data();
    const T* in = src.data();
    tn::pool::parallel_for_ranges(src.size(), kFillChunk, 0,
                                  [&](uint64_t b, uint64_t e) { std::copy(in + b, in + e, out + b); });
}

// Per-label fields of a volume (channel blocks of one value per voxel, x
// fastest) held by brick of 8 x 8 x 8 voxels: a channel's brick whose grid
// voxels hold one value (bit for bit) keeps that value, any other its 512
// values (voxel (i & 7) + 8 ((j & 7) + 8 (k & 7)); those past the grid's end
// unset). at() gives back exactly the value the voxel array held.
struct BrickFields {
    int nx = 0, ny = 0, nz = 0;   // voxels
    int nbx = 0, nby = 0, nbz = 0;  // bricks, (n + 7) / 8
    int channels = 0;
    std::vector<int64_t> first;   // per channel and brick (brick fastest): its block in values, or -1
    std::vector<float> one;       // per channel and brick: the value of a uniform brick
    std::vector<float> values;    // 512 per brick that is not uniform

    // The value of channel c at voxel (i, j, k) inside the grid.
    float at(int c, int i, int j, int k) const
    {
        const size_t cb = (size_t)c * (size_t)nbx * (size_t)nby * (size_t)nbz +
                          (size_t)(i >> 3) + (size_t)nbx * ((size_t)(j >> 3) + (size_t)nby * (size_t)(k >> 3));
        const int64_t f = first[cb];
        if (f < 0) return one[cb];
        return values[(size_t)f * kSlotSize + (size_t)((i & 7) + 8 * ((j & 7) + 8 * (k & 7)))];
    }
    // Channel c's values at voxels (i .. i + n - 1, j, k), all inside the
    // grid, into out.
    void row(int c, int i, int j, int k, int n, float* out) const
    {
        const size_t plane = (size_t)c * (size_t)nbx * (size_t)nby * (size_t)nbz +
                             (size_t)nbx * ((size_t)(j >> 3) + (size_t)nby * (size_t)(k >> 3));
        const size_t in_brick = 8 * (size_t)((j & 7) + 8 * (k & 7));
        while (n > 0) {
            const int len = std::min(n, 8 - (i & 7));
            const size_t cb = plane + (size_t)(i >> 3);
            const int64_t f = first[cb];
            if (f < 0) std::fill_n(out, len, one[cb]);
            else std::copy_n(&values[(size_t)f * kSlotSize + in_brick + (size_t)(i & 7)], len, out);
            i += len, out += len, n -= len;
        }
    }
    bool empty() const { return channels == 0; }
};

// The fields' `channels` blocks of nx * ny * nz values, by brick (on every
// core; the same store on any count).
BrickFields pack_by_brick(const float* fields, int channels, int nx, int ny, int nz);

// Inputs and working arrays of one build_grid_cpu call.
struct GridBuild {
    // `handed`: the volume's soft fields, handed over by a caller that has
    // moved them out of vol.soft; empty to read vol.soft in place. Either
    // is packed by brick (soft), and the handed ones freed at once.
    GridBuild(const LabelVolume& v, std::vector<float>&& handed, const GridParams& params, Grid& grid)
        : vol(v), p(params), g(grid)
    {
        std::vector<float> owned = std::move(handed);
        const float* fields = !owned.empty() ? owned.data() : !v.soft.empty() ? v.soft.data() : nullptr;
        if (fields != nullptr && v.soft_count > 0) soft = pack_by_brick(fields, v.soft_count, v.nx, v.ny, v.nz);
        has_soft = !soft.empty();
    }
    GridBuild(const LabelVolume& v, const GridParams& params, Grid& grid)
        : GridBuild(v, std::vector<float>(), params, grid) {}

    const LabelVolume& vol;
    const GridParams& p;
    Grid& g;
    int R1 = 1;                     // radius of the interface smoothing, voxels
    int R2 = 1;                     // radius of the wide smoothing (curvature, thickness), voxels
    float vmin = 1.0f;              // smallest voxel edge, mm
    bool shape = false;             // shape input: the volume carries a signed-distance program
    std::vector<float> hlab;        // max(1, nlab): per-label size, mm; 0 = unset
    std::vector<float> thickness;   // per voxel: layer thickness, voxels; 1e30 = none; empty = not computed or freed after the blend
    bool sized = false;             // the sizing stage has filled g.hvox

    // Interface sizes, as the per-voxel sizing reads them.
    float iglob = 0.0f;             // every interface, mm; 0 = none
    const float* ilab = nullptr;    // per label, mm; 0 = none
    int nilab = 0;
    const float* ipair = nullptr;   // triples lo, hi, size
    int npair = 0;                  // whole triples

    // The volume's soft per-label fields by brick, empty once released.
    BrickFields soft;
    bool has_soft = false;          // the input came with soft fields, released or not

    // Frees the soft fields; nothing reads soft afterwards.
    void release_soft() { soft = BrickFields(); }

    // The volume carries soft per-label fields; gray values with thresholds.
    bool soft_input() const { return has_soft; }
    bool gray_input() const { return !soft_input() && !vol.gray.empty() && !vol.thresholds.empty(); }

    size_t voxels() const { return (size_t)g.dims.nx * (size_t)g.dims.ny * (size_t)g.dims.nz; }
};

// Set-up: grid description, radii, default sizes and size bounds, the
// interface sizes; throws for a user sizing field of the wrong length.
void set_up(GridBuild& b);

// The labels within R voxels of brick (bx, by, bz), as the shared body
// kor_brick_labels lists them (ascending; kBrickOverflow when more than a
// brick holds, the first met in z, y, x order kept), read a row at a time.
int brick_labels(const uint16_t* L, const KorDims& d, int bx, int by, int bz, int R, uint16_t* lab);

// Stage "bricks+slots": brick label lists, slot tables, zeroed phi.
void build_bricks(GridBuild& b);

// Overwrites every slot of phi with the label's source smoothed by a
// separable Gaussian of width s voxels, truncated at radius r. The source is
// the volume's soft field of the label when use_soft is set and the volume
// carries soft fields, else the label's indicator (label 0 outside the grid).
// Precondition: s > 0.
void smooth_slots(const GridBuild& b, float s, int r, bool use_soft);

// Every slot of phi, which holds the label's field smoothed at the
// ordinary width, becomes (1 - w) thin + w phi voxel by voxel, thin being
// the label's source (soft fields, else the indicator) smoothed at width s,
// radius r, and w the weight of the voxel (one per voxel of the grid);
// slot voxels beyond the grid take thin. No second copy of phi: each brick
// is smoothed into a scratch of its own and blended at once.
void blend_smoothed_slots(const GridBuild& b, float s, int r, const std::vector<float>& weight);

// Every slot takes its label's source values unsmoothed (soft fields, or
// the indicator when the volume has none).
void copy_soft_slots(const GridBuild& b);

// Stage "sizing" and stage "thickness" (both read the wide fields in phi),
// in either order: the size bound of thin layers, which needs both, comes
// with the second. The thickness's working values (each voxel's own-label
// field) are held for a slab of 16 layers and its reach at a time.
void size_field(GridBuild& b);
void thickness_field(GridBuild& b);

// Stage "interface": field mode and arguments, the interface fields proper,
// the thin-layer blend. Then the label-preserving margin.
void interface_fields(GridBuild& b);
void preserve_labels(GridBuild& b);

// Shape input with features: a finer size around the points where the
// labels around a feature change and along sharp wedges; sets n_acute.
void shape_feature_sizes(GridBuild& b);

// Gradient limiting (Jacobi sweeps over an active list) and the grades.
void limit_sizes(GridBuild& b);
void grade_sizes(Grid& g);

// Octant bounds of the stored fields (Grid::phib): for every slot and octant
// o = ox + 2 oy + 4 oz of its brick, a value that no trilinear read of the
// slot's label exceeds, rounding included, over a cell whose corners lie in
// the brick's voxels -1..4 (o = 0) or 4..8 (o = 1) on each axis. On every
// core.
void slot_bounds(Grid& g);

// ---- Per-voxel bodies -------------------------------------------------------

// One Jacobi update of voxel (i, j, k): hn = min over the 26 neighbours of
// h + g * distance, and h itself. Returns true when the value dropped.
bool limit_voxel(const KorDims& d, const float* h, float* hn, float g, int i, int j, int k);

// Size grade of h between hmin and hmax (logarithmic, 0..255), and back.
uint8_t grade_of(float h, float hmin, float hmax);
float grade_size(int k, float hmin, float hmax);

// Limiting by full Jacobi sweeps over the whole grid until nothing drops;
// the reference the active-list limiting must equal. Returns the sweeps.
int limit_sizes_full(const KorDims& d, std::vector<float>& h, float g);

// Limiting over an active list; returns the sweeps.
int limit_sizes_active(const KorDims& d, std::vector<float>& h, float g);

}  // namespace tn::grid_detail
