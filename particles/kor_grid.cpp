// Grid builder: set-up, then the stages in order, each closed by an
// optional timing line (KOR_GRID_PROFILE), then the grades. The stages live
// in particles/detail/grid_*.cpp; see there for their algorithms.
#include "particles/kor_grid.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "kernels/particle_host.h"
#include "particles/detail/grid_stages.h"
#include "pool/diagnostics.h"
#include "pool/stopwatch.h"
#include "volume/kor_volume.h"

namespace tn {

namespace grid_detail {

namespace {

// Zero, negative and NaN values fail the test and count as unset. The range only ever grows, so
// hmin and hmax need their starting values before the first call.
void widen(Grid& g, float v)
{
    if (!(v > 0.0f)) return;
    g.hmin = std::min(v, g.hmin);
    g.hmax = std::max(v, g.hmax);
}

}  // namespace

void set_up(GridBuild& b)
{
    const LabelVolume& vol = b.vol;
    const GridParams& p = b.p;
    Grid& g = b.g;
    // The brick counts round up, so 65 voxels give (65 + 7) >> 3 = 9 bricks, the last holding one
    // voxel layer.
    g.dims = KorDims{vol.nx, vol.ny, vol.nz, (vol.nx + 7) >> 3, (vol.ny + 7) >> 3, (vol.nz + 7) >> 3,
                     (float)vol.voxel_size[0], (float)vol.voxel_size[1], (float)vol.voxel_size[2]};
    g.sigma = p.sigma;
    // Three standard deviations in whole voxels, kept within 1 to 6: a sigma of 0.8 gives
    // ceil(2.4) = 3, a sigma of 0 still gives 1, and anything above 2 stops at 6.
    b.R1 = std::clamp((int)std::ceil(3.0f * p.sigma), 1, 6);
    b.R2 = std::clamp((int)std::ceil(3.0f * p.sigma_size), 1, 6);
    g.R = std::max(b.R1, b.R2);
    g.vol = &vol;
    g.nlab = vol.max_label + 1;
    b.shape = !vol.sdf_program.empty();
    b.vmin = std::min(std::min(g.dims.vz, g.dims.vy), g.dims.vx);

    // Without user sizes everything follows from the shortest voxel edge: at 0.5 mm, hbase and
    // hmax become 1.5 mm and hmin 0.5 mm.
    g.hbase = p.size > 0.0f ? p.size : 3.0f * b.vmin;
    g.hmin = p.hmin > 0.0f ? p.hmin : g.hbase / 3.0f;
    g.hmax = p.hmax > 0.0f ? p.hmax : g.hbase;
    for (float v : p.lsize) widen(g, v);
    // Taken after the per-label sizes but before the interface sizes and the sizing field, so a
    // small value in either of those lowers hmin without lowering the curvature bound.
    g.hcurv = g.hmin;

    const InterfaceSizes& is = p.isize;
    b.iglob = is.global;
    // The build keeps raw pointers into the parameters' vectors, so these must stay alive and
    // unresized while the stages run.
    b.ilab = is.by_label.data();
    b.nilab = (int)is.by_label.size();
    b.ipair = is.pairs.data();
    b.npair = (int)(is.pairs.size() / 3);
    widen(g, b.iglob);
    for (float v : is.by_label) widen(g, v);
    // Only the third number of each triple is a size; the first two are labels and must not reach
    // the range.
    if (is.pairs.size() > 2)
        for (int q = 0; q < b.npair; ++q) widen(g, is.pairs[3 * (size_t)q + 2]);

    const size_t nv = b.voxels();
    if (!p.sizing.empty()) {
        if (p.sizing.size() != nv)
            throw std::runtime_error("sizing field: " + std::to_string(p.sizing.size()) + " values for a " +
                                     std::to_string(vol.nx) + " x " + std::to_string(vol.ny) + " x " +
                                     std::to_string(vol.nz) + " volume");
        // Non-positive entries of the field leave the range alone.
        for (float v : p.sizing) widen(g, v);
    }
}

}  // namespace grid_detail

namespace {

using grid_detail::GridBuild;

// Settings under which a stage would divide by zero or never end; refused
// with the option's name before any work.
void check_settings(const GridBuild& b)
{
    // Runs before set_up, so it may read only the volume and the parameters; the grid's dims are
    // not filled yet.
    const LabelVolume& vol = b.vol;
    const GridParams& p = b.p;
    const bool soft = b.soft_input();
    const bool gray = !soft && !vol.gray.empty() && !vol.thresholds.empty();
    const size_t nv = (size_t)vol.nx * (size_t)vol.ny * (size_t)vol.nz;
    // The sign tests come first, so a product formed from negative extents never decides the
    // outcome.
    if (vol.nx <= 0 || vol.ny <= 0 || vol.nz <= 0 || vol.labels.size() != nv)
        throw std::runtime_error("grid: the label volume does not hold one label per voxel");
    // Written as a negated comparison so that NaN is refused too.
    if (!(p.grad >= 0.0f)) throw std::runtime_error("grid: --grad must be 0 or more");
    if (!soft && !gray && !(p.sigma > 0.0f))
        throw std::runtime_error("grid: --sigma must be above 0 for label input");
}

}  // namespace

void build_grid_cpu(const LabelVolume& volume, const GridParams& params, Grid& grid)
{
    build_grid_cpu(volume, std::vector<float>(), params, grid);
}

void build_grid_cpu(const LabelVolume& volume, std::vector<float>&& soft, const GridParams& params, Grid& grid)
{
    GridBuild b(volume, std::move(soft), params, grid);
    check_settings(b);
    // Later stages read the dims, radii and size range set here, so this precedes them all.
    grid_detail::set_up(b);
    // Timing lines of the stages when KOR_GRID_PROFILE is set.
    timing::StageLines clock(diagnostics().grid_profile, "[gridprof]", 12, 7);

    grid_detail::build_bricks(b);
    clock.lap("bricks+slots");
    // The number of slots is known only once the bricks are built, so phi cannot be sized earlier.
    assign_fresh(grid.phi, grid.slot_brick.size() * kSlotSize, 0.0f);

    grid_detail::smooth_slots(b, params.sigma_size, b.R2, false);
    clock.lap("smooth-curv");

    grid_detail::thickness_field(b);
    clock.lap("thickness");

    grid_detail::size_field(b);
    clock.lap("sizing");

    grid_detail::interface_fields(b);
    b.release_soft();  // the last reader of the soft fields has run
    clock.lap("interface");

    grid_detail::preserve_labels(b);
    grid_detail::shape_feature_sizes(b);
    grid_detail::limit_sizes(b);
    clock.lap("limiting");

    // Grades depend on hmin, hmax and each voxel's size, so they wait until limiting has settled
    // the sizes.
    grid_detail::grade_sizes(grid);
    grid_detail::slot_bounds(grid);
}

// Swapping with an empty temporary gives the memory back, whereas clear() would keep the capacity.
void release_grades(Grid& grid) { std::vector<uint8_t>().swap(grid.grade); }

void restore_grades(Grid& grid)
{
    // Needs hvox: while the sizes are packed this does nothing, so unpack_sizes has to come first.
    if (grid.grade.empty() && !grid.hvox.empty()) grid_detail::grade_sizes(grid);
}

namespace {

size_t grid_bricks(const KorDims& d) { return size_t(d.nbx) * size_t(d.nby) * size_t(d.nbz); }
// With (0, 0, d.nz) this yields the total voxel count, which pack_sizes and unpack_sizes use as
// the expected length of hvox.
size_t voxel_offset(const KorDims& d, int i, int j, int k)
{
    return (size_t(k) * size_t(d.ny) + size_t(j)) * size_t(d.nx) + size_t(i);
}
// Voxel (9, 2, 3) has local position (1, 2, 3) and so value 1 + 8 * (2 + 8 * 3) = 209.
int brick_value(int i, int j, int k) { return (i & 7) + kBrickSide * ((j & 7) + kBrickSide * (k & 7)); }

// Calls f(i, j, k) for each voxel of brick (bx, by, bz) inside the grid.
template <class F>
void for_brick_voxels(const KorDims& d, int bx, int by, int bz, F&& f)
{
    // Bricks at the far faces are clipped: with nx = 20, brick 2 covers i = 16 to 19 only.
    const int i1 = std::min(d.nx, kBrickSide * (bx + 1)), j1 = std::min(d.ny, kBrickSide * (by + 1)),
              k1 = std::min(d.nz, kBrickSide * (bz + 1));
    for (int k = kBrickSide * bz; k < k1; ++k)
        for (int j = kBrickSide * by; j < j1; ++j)
            for (int i = kBrickSide * bx; i < i1; ++i) f(i, j, k);
}

// Whether every voxel of the brick holds the bits of its first voxel's size.
bool brick_uniform(const Grid& g, int bx, int by, int bz)
{
    const KorDims& d = g.dims;
    const float first = g.hvox[voxel_offset(d, kBrickSide * bx, kBrickSide * by, kBrickSide * bz)];
    bool same = true;
    for_brick_voxels(d, bx, by, bz, [&](int i, int j, int k) {
        // Comparing bits rather than values keeps 0.0 and -0.0 apart and lets equal NaN patterns
        // match, which is what makes unpacking exact.
        same = same && std::memcmp(&g.hvox[voxel_offset(d, i, j, k)], &first, sizeof first) == 0;
    });
    return same;
}

// The packed size of voxel (i, j, k).
float packed_size(const Grid& g, int i, int j, int k)
{
    // A negative entry encodes offset -1 - at, so offset 0 remains distinguishable: -1 means
    // hpack[0], while 0 starts a full block at the same place.
    const int32_t at = g.hbrick[size_t(particle_host::kor_brick_of(g.dims, i, j, k))];
    return at < 0 ? g.hpack[size_t(-1 - at)] : g.hpack[size_t(at) + size_t(brick_value(i, j, k))];
}

}  // namespace

// Works in two passes: the first numbers the bricks and totals the values, the second copies the
// sizes. The grid is touched only at the end, so an early return leaves it intact.
void pack_sizes(Grid& grid)
{
    const KorDims& d = grid.dims;
    if (grid.hvox.empty() || grid.hvox.size() != voxel_offset(d, 0, 0, d.nz)) return;
    std::vector<int32_t> hbrick(grid_bricks(d));
    size_t values = 0;
    for (int bz = 0, b = 0; bz < d.nbz; ++bz)
        for (int by = 0; by < d.nby; ++by)
            for (int bx = 0; bx < d.nbx; ++bx, ++b) {
                const bool one = brick_uniform(grid, bx, by, bz);
                if (values + kSlotSize > size_t(INT32_MAX)) return;  // too many to number: stay unpacked
                // Uniform, mixed and uniform bricks in a row get -1, 1 and -514, for 1 + 512 + 1 =
                // 514 values in total.
                hbrick[size_t(b)] = one ? -1 - int32_t(values) : int32_t(values);
                values += one ? 1 : kSlotSize;
            }
    // Positions of a mixed brick beyond the grid's end are never written and keep this zero.
    std::vector<float> hpack(values, 0.0f);
    for (int bz = 0, b = 0; bz < d.nbz; ++bz)
        for (int by = 0; by < d.nby; ++by)
            for (int bx = 0; bx < d.nbx; ++bx, ++b) {
                const int32_t at = hbrick[size_t(b)];
                for_brick_voxels(d, bx, by, bz, [&](int i, int j, int k) {
                    // In a uniform brick every voxel writes the same bits to the one shared value.
                    hpack[at < 0 ? size_t(-1 - at) : size_t(at) + size_t(brick_value(i, j, k))] =
                        grid.hvox[voxel_offset(d, i, j, k)];
                });
            }
    grid.hbrick = std::move(hbrick);
    grid.hpack = std::move(hpack);
    std::vector<float>().swap(grid.hvox);
}

void unpack_sizes(Grid& grid)
{
    const KorDims& d = grid.dims;
    // A non-empty hbrick is the mark of the packed form, here and in grid_size_at.
    if (grid.hbrick.empty()) return;
    grid.hvox.assign(voxel_offset(d, 0, 0, d.nz), 0.0f);
    for (int k = 0; k < d.nz; ++k)
        for (int j = 0; j < d.ny; ++j)
            for (int i = 0; i < d.nx; ++i)
                grid.hvox[voxel_offset(d, i, j, k)] = packed_size(grid, i, j, k);
    // Freed only after the loop, since packed_size reads both arrays.
    std::vector<int32_t>().swap(grid.hbrick);
    std::vector<float>().swap(grid.hpack);
}

float grid_size_at(const Grid& grid, float x, float y, float z)
{
    const KorDims& d = grid.dims;
    if (grid.hbrick.empty()) return particle_host::kor_h_at(d, grid.hvox.data(), x, y, z);
    // The linear index is split back into coordinates: with nx = 10 and ny = 5, index 73 gives i =
    // 3, row 7, then j = 2 and k = 1.
    const size_t v = particle_host::kor_h_index(d, x, y, z);
    const size_t row = v / size_t(d.nx);
    return packed_size(grid, int(v % size_t(d.nx)), int(row % size_t(d.ny)), int(row / size_t(d.ny)));
}

void validate_grid_params(const GridParams& grid, const RelaxParams& relax, bool soft_input)
{
    if (!(grid.grad >= 0.0f)) throw std::runtime_error("--grad must be 0 or more (a negative limit never settles)");
    if (!soft_input && !(grid.sigma > 0.0f))
        throw std::runtime_error("--sigma must be above 0 (0 only suits soft fields: --tpm-fields, shapes, remesh)");
    if (!(grid.thin_floor > 0.0f)) throw std::runtime_error("--thin-floor must be above 0");
    if (!(relax.dt > 0.0f)) throw std::runtime_error("--dt must be above 0");
    // Compared only when both are given, since set_up derives a value that is zero or less.
    if (grid.hmin > 0.0f && grid.hmax > 0.0f && grid.hmin > grid.hmax) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "--hmin %g is above --hmax %g: the smallest element size must not exceed the largest",
                      double(grid.hmin), double(grid.hmax));
        throw std::runtime_error(text);
    }
}

size_t grid_bricks_with_slots(const Grid& grid)
{
    // Uniform bricks hold kNoSlot, which is negative, and so are not counted.
    return (size_t)std::count_if(grid.bl_slot.begin(), grid.bl_slot.end(), [](int32_t s) { return s >= 0; });
}

std::string grid_stage_line(const Grid& grid, double ms)
{
    char buf[256];
    const KorDims& d = grid.dims;
    std::snprintf(buf, sizeof buf, "[grid]  %zu slots over %d/%d bricks (%d overflow), h in [%.3g, %.3g] mm, %d limit sweeps (%.0f ms)\n",
                  grid.slot_brick.size(), (int)grid_bricks_with_slots(grid), d.nbx * d.nby * d.nbz, grid.n_overflow,
                  (double)grid.hmin, (double)grid.hmax, grid.sweeps, ms);
    return buf;
}

std::string grid_overflow_warning(const Grid& grid)
{
    if (grid.n_overflow <= 0) return {};
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "korvane: warning: %d bricks see more labels within %d voxels than a brick holds; the extra "
                  "labels' interfaces are lost there (raise KOR_BL in kor_grid_body)\n",
                  grid.n_overflow, grid.R);
    return buf;
}

}  // namespace tn
