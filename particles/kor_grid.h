// The sizing grid: one smooth membership field per label, stored sparsely in
// bricks of 8 x 8 x 8 voxels, the element-size field with its grades, and the
// field arguments that every point query takes (kernels/*_host.h).
//
// A brick lists, in ascending order, the labels that occur within the
// smoothing reach R of it (positions outside the grid are label 0). A brick
// that lists one label is uniform and stores nothing: its fields read as the
// exact indicator. Any other brick gives each of its listed labels (at most
// 16) one slot of 512 values, consecutive in list order; slots are numbered
// brick by brick in brick order. Voxel (i, j, k) of a brick is value
// (i & 7) + 8 * ((j & 7) + 8 * (k & 7)) of the slot, voxels past the grid's
// end included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kernels/kor_dims.h"
#include "particles/kor_params.h"
#include "volume/kor_volume.h"  // Grid::vol: every reader of the grid reads its labels

namespace tn {

constexpr int kBrickSide = 8;              // voxels per brick edge (KOR_BS)
constexpr int kSlotSize = 512;             // values per slot (KOR_SLOT)
constexpr int kBrickLabels = 256;          // most labels listed per brick (KOR_BL)
constexpr int kBrickOverflow = kBrickLabels + 1;  // bl_cnt of a brick that saw more
constexpr int kNoSlot = -1;                // bl_slot of a uniform brick (KOR_NOSLOT)
constexpr uint16_t kNoLabel = 0xFFFF;      // no label (KOR_NOLAB)

// Grid filled once by build_grid_cpu, read-only afterwards.
struct Grid {
    KorDims dims{};                 // voxels, bricks (n + 7) / 8 and voxel size (mm) per axis
    int32_t R = 0;                  // brick dilation radius, voxels: max of the two smoothing radii
    float sigma = 0.0f;             // copy of the interface smoothing width, voxels
    const LabelVolume* vol = nullptr;  // volume the grid was built from; not owned, outlives the grid
    int32_t nlab = 0;               // volume's max_label + 1
    std::vector<int32_t> bl_cnt;    // per brick: labels listed, 0..256; 257 = more were within reach
    std::vector<uint16_t> bl_lab;   // 256 per brick: listed labels ascending, 0xFFFF past the count
    std::vector<int32_t> bl_slot;   // per brick: first slot, or -1 for a uniform brick
    std::vector<int32_t> slot_brick;   // per slot: its brick
    std::vector<uint16_t> slot_label;  // per slot: its label
    std::vector<float> phi;         // 512 per slot: field values, x fastest inside the brick
    std::vector<float> phib;        // 8 per slot: bound on the slot's values over each octant's cells
    float hmin = 0.0f;              // smallest element size, mm (final)
    float hmax = 0.0f;              // largest element size, mm (final)
    float hbase = 0.0f;             // default element size, mm
    float hcurv = 0.0f;             // smallest size the curvature bound may impose, mm
    bool soft = false;              // interface fields built from the volume's soft fields
    std::vector<float> hvox;        // per voxel, x fastest: element size, mm (empty while packed)
    std::vector<int32_t> hbrick;    // sizes packed by brick (pack_sizes): per brick, its first value in
                                    // hpack (512, as a slot), or -1 - that of its one value; else empty
    std::vector<float> hpack;       // the packed sizes
    std::vector<float> W;           // gray input: width of each threshold (intensity); else empty
    const float* gI = nullptr;      // gray input: the volume's gray values (not owned); else null
    std::vector<float> gTW;         // mode data: {0} labels; thresholds then widths; or the sdf program
    int32_t gm = 0;                 // field mode: 0 labels, m > 0 gray with m thresholds, -1 shapes
    std::vector<float> features;    // shape input: feature list in grid mm; else empty
    std::vector<uint8_t> grade;     // per voxel: size grade
    int32_t sweeps = 0;             // gradient-limiting sweeps run
    size_t n_acute = 0;             // acute feature points found (shape input)
    int32_t n_overflow = 0;         // bricks whose label list overflowed
};

// Builds the grid of a volume: brick label lists and slots, interface fields,
// size field, gradient limiting and size grades. `grid` must be freshly
// constructed; it keeps pointers into `volume`, which must outlive it.
// Throws std::runtime_error for a user sizing field of the wrong length.
// Also throws for settings under which the build would not end or would
// give NaN fields: a negative or NaN `grad`, or `sigma` <= 0 on label input
// (volumes without soft fields or gray thresholds).
void build_grid_cpu(const LabelVolume& volume, const GridParams& params, Grid& grid);

// The same build with the volume's soft fields handed over: `soft` holds
// what volume.soft held (the caller has moved it out, volume.soft_count
// kept), and is freed as soon as the last stage that reads it has run, so
// that the later stages' arrays do not come on top of it. An empty `soft`
// reads volume.soft in place.
void build_grid_cpu(const LabelVolume& volume, std::vector<float>&& soft, const GridParams& params, Grid& grid);

// The size grades, which only the seedings read: release_grades frees them
// once a seeding is done; restore_grades makes them again from the sizes
// when they are gone (the same grades: each is a function of the voxel's
// size, hmin and hmax). Changes: grid.grade.
void release_grades(Grid& grid);
void restore_grades(Grid& grid);

// The sizes packed by brick while only point lookups read them (the
// tessellation and the stages after it): a brick of one size keeps one
// value. pack_sizes frees hvox; unpack_sizes makes it again, bit for bit,
// for the stages that read it directly (seeding, relaxation, the device).
// Both leave the grid as it is when there is nothing to convert.
// Changes: grid.hvox, grid.hbrick, grid.hpack.
void pack_sizes(Grid& grid);
void unpack_sizes(Grid& grid);

// Element size (mm) at the voxel nearest to the point, each index clamped to
// the grid (kor_h_at), read from hvox or from the packed sizes.
float grid_size_at(const Grid& grid, float x, float y, float z);

// Refuses, at argument time, settings that make the grid or the relaxation
// hang or go NaN: negative `grad`, `sigma` <= 0 unless the input gives soft
// fields (`soft_input`), non-positive `thin_floor` or `dt`. Throws
// std::runtime_error naming the option.
void validate_grid_params(const GridParams& grid, const RelaxParams& relax, bool soft_input);

// The grid's octant bounds for the point queries that take them (phib of
// kernels/kor_particle_body.cl), or null when the grid has none (built by
// hand, without slots): every query then reads every listed label.
inline const float* grid_slot_bounds(const Grid& grid)
{
    return !grid.phib.empty() && grid.phib.size() == grid.slot_brick.size() * 8 ? grid.phib.data() : nullptr;
}

// Bricks that carry slots (bl_slot >= 0).
size_t grid_bricks_with_slots(const Grid& grid);

// The pipeline's "[grid]" stage line for a build of `ms` milliseconds, and
// the overflow warning (empty when no brick overflowed); both end in "\n".
std::string grid_stage_line(const Grid& grid, double ms);
std::string grid_overflow_warning(const Grid& grid);

}  // namespace tn
