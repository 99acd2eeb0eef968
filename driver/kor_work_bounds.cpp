/*
 * Estimates how much memory a run will ask for and turns an estimate above the machine's memory
 * into a message saying what to change. A count of nodes, tets or voxels is multiplied by a fixed
 * byte cost from the constants below. The refuse_ functions work from one uniform size or the
 * image extent and throw; the _excess functions sum over a finished size field and return text, so
 * that the caller adds the input's name and throws. planar_road uses both in that order: the
 * uniform estimate first, then the field once it exists. A memory of 0 means unknown and switches
 * the checks off.
 */
#include "driver/kor_work_bounds.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace tn {

namespace {

constexpr double kNodesPerCube = 1.41;  // nodes of a regular tet lattice per edge^3
constexpr double kBytesPerNode = 600;   // nodes, tets (about 6 a node) and work arrays
constexpr double kBytesPerTet = 200;
constexpr double kNodesPerSquare = 1.15;  // nodes of a regular triangle lattice per edge^2
constexpr double kBytesPerPlanarNode = 400;
// Charged once per label and voxel, so a raster's cost grows with its label count; the next
// constant is charged once per voxel.
constexpr double kBytesPerRasterLabel = 8;  // soft field and its label map
constexpr double kBytesPerRasterVoxel = 24;
constexpr double kBytesPerImageVoxel = 20;  // labels, size field, grades, interface fields
constexpr double kBytesPerFloat = 4;

std::string estimate_line(const std::string& name, double count, const char* what, double bytes,
                          uint64_t memory, const char* option, double value) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "%s: %s %g asks for about %.3g %s (%.3g GB), more than this machine's %.3g GB of memory; "
                  "give a larger %s",
                  name.c_str(), option, value, count, what, bytes / 1e9, double(memory) / 1e9, option);
    return text;
}

}  // namespace

// sysconf reports failure as -1; that becomes 0, which the checks below read as no known limit
// rather than as no memory.
uint64_t physical_memory_bytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : 0;
}

namespace {

uint64_t labelled_voxels(const LabelVolume& volume) {
    uint64_t labelled = 0;
    for (uint16_t l : volume.labels) labelled += l != 0;
    return labelled;
}

}  // namespace

double labelled_volume(const LabelVolume& volume) {
    return double(labelled_voxels(volume)) * volume.voxel_size[0] * volume.voxel_size[1] * volume.voxel_size[2];
}

// A gray-scale slice counts in full, background included, so its estimate leans high; a label
// slice counts only its nonzero pixels.
double labelled_area(const LabelVolume& volume) {
    const double pixels = volume.gray.empty() ? double(labelled_voxels(volume)) : double(volume.gray.size());
    return pixels * volume.voxel_size[0] * volume.voxel_size[1];
}

void refuse_node_estimate(double volume_mm3, double size, uint64_t memory, const std::string& name) {
    // Written as a negated comparison so that NaN is turned away together with zero and negative
    // sizes.
    if (!(size > 0) || memory == 0) return;
    const double nodes = kNodesPerCube * volume_mm3 / (size * size * size);
    if (nodes * kBytesPerNode > double(memory))
        throw std::runtime_error(estimate_line(name, nodes, "nodes", nodes * kBytesPerNode, memory, "--size", size));
}

// Example: 1e6 mm^3 at a maxvol of 0.1 gives 1e7 tets, or 2 GB.
void refuse_tet_estimate(double volume_mm3, double maxvol, uint64_t memory, const std::string& name) {
    if (!(maxvol > 0) || memory == 0) return;
    const double tets = volume_mm3 / maxvol;
    // Past the tet index range the refinement's own refusal names that limit.
    if (tets > double(std::numeric_limits<int32_t>::max())) return;
    if (tets * kBytesPerTet > double(memory))
        throw std::runtime_error(estimate_line(name, tets, "tets", tets * kBytesPerTet, memory, "--maxvol", maxvol));
}

void refuse_planar_node_estimate(double area_mm2, double size, uint64_t memory, const std::string& name) {
    if (!(size > 0) || memory == 0) return;
    const double nodes = kNodesPerSquare * area_mm2 / (size * size);
    if (nodes * kBytesPerPlanarNode > double(memory))
        throw std::runtime_error(
            estimate_line(name, nodes, "nodes", nodes * kBytesPerPlanarNode, memory, "--size", size));
}

// The dimensions are doubles, so the product of a huge raster cannot overflow an integer before it
// is refused. Example: 5 labels cost 8 * 5 + 24 = 64 bytes a voxel, so 256^3 voxels need about
// 1.07 GB.
void refuse_raster_estimate(const std::array<double, 3>& dims, int labels, uint64_t memory, const char* option,
                            double value, const std::string& name) {
    if (memory == 0) return;
    const double voxels = dims[0] * dims[1] * dims[2];
    const double bytes = voxels * (kBytesPerRasterLabel * labels + kBytesPerRasterVoxel);
    if (bytes > double(memory))
        throw std::runtime_error(estimate_line(name, voxels, "raster voxels", bytes, memory, option, value));
}

void refuse_image_estimate(const ImageExtent& extent, uint64_t memory, const std::string& name) {
    if (memory == 0) return;
    const double voxels = double(extent.voxels());
    // Past the voxel index range the reader's own refusal names that limit.
    if (voxels > double(std::numeric_limits<int32_t>::max())) return;
    // Each volume is charged its stored element plus one float per voxel. Example: one volume of
    // 2-byte elements costs 20 + (2 + 4) = 26 bytes a voxel.
    const double read = double(extent.volumes) * (double(extent.element_bytes) + kBytesPerFloat);
    const double bytes = voxels * (kBytesPerImageVoxel + read);
    if (bytes <= double(memory)) return;
    char text[512];
    // The temporary string behind the volumes text lives until this whole call ends, so its
    // c_str() stays valid while it is printed.
    std::snprintf(text, sizeof text,
                  "%s: an image of %lld x %lld x %lld voxels%s asks for about %.3g GB, more than this "
                  "machine's %.3g GB of memory; crop it or resample it to larger voxels",
                  name.c_str(), static_cast<long long>(extent.dims[0]), static_cast<long long>(extent.dims[1]),
                  static_cast<long long>(extent.dims[2]),
                  extent.volumes > 1 ? (" x " + std::to_string(extent.volumes) + " volumes").c_str() : "",
                  bytes / 1e9, double(memory) / 1e9);
    throw std::runtime_error(text);
}

// Sums voxel volume / h^3 over the labelled voxels: a voxel of edge 1 with h = 0.5 adds 8, or
// 11.28 nodes after the lattice factor. A grid without a volume, or with a size field that does
// not match the labels, gives 0 and so passes the check.
double grid_node_estimate(const Grid& grid) {
    if (grid.vol == nullptr || grid.hvox.size() != grid.vol->labels.size()) return 0;
    const double voxel = double(grid.dims.vx) * double(grid.dims.vy) * double(grid.dims.vz);
    double nodes = 0;
    for (size_t u = 0; u < grid.hvox.size(); ++u) {
        if (grid.vol->labels[u] == 0) continue;
        const double h = grid.hvox[u];
        if (h > 0) nodes += voxel / (h * h * h);
    }
    return kNodesPerCube * nodes;
}

double planar_node_estimate(const std::vector<float>& sizes, const std::vector<uint16_t>& labels, double sx,
                            double sy) {
    double nodes = 0;
    for (size_t p = 0; p < sizes.size() && p < labels.size(); ++p) {
        const double h = sizes[p];
        if (labels[p] != 0 && h > 0) nodes += sx * sy / (h * h);
    }
    return kNodesPerSquare * nodes;
}

namespace {

// The option whose value set the smallest size the grid may use.
std::pair<const char*, double> smallest_size_option(const GridParams& params) {
    // --hmin is the starting candidate even when it is not positive; lower() then lets the first
    // positive value replace it. On a tie the earlier option stays.
    std::pair<const char*, double> least{"--hmin", double(params.hmin)};
    auto lower = [&least](const char* option, double value) {
        if (value > 0 && (!(least.second > 0) || value < least.second)) least = {option, value};
    };
    for (float v : params.lsize) lower("--lsize", v);
    lower("--isize", params.isize.global);
    for (float v : params.isize.by_label) lower("--isize", v);
    // Entries come in threes with the size last, hence the start at 2 and the step of 3.
    for (size_t k = 2; k < params.isize.pairs.size(); k += 3) lower("--isize", params.isize.pairs[k]);
    // The uniform size counts only when no other option gave a positive value, so a small --size
    // never displaces a larger --hmin.
    if (!(least.second > 0)) lower("--size", params.size);
    return least;
}

// The smallest element size over the labelled cells (voxels or pixels), mm.
template <class Size>
double smallest_labelled_size(const std::vector<Size>& sizes, const std::vector<uint16_t>& labels) {
    // Stays infinite when no cell is labelled, but the node estimate is then 0 and the value is
    // never printed.
    double least = std::numeric_limits<double>::infinity();
    for (size_t u = 0; u < sizes.size() && u < labels.size(); ++u)
        if (labels[u] != 0) least = std::min(least, double(sizes[u]));
    return least;
}

// The refusal of a sizing estimate past `memory` (empty when it fits).
std::string sizing_excess(double nodes, double bytes_per_node, double smallest, const GridParams& params,
                          uint64_t memory) {
    // An empty string means the estimate fits; callers test for that before throwing.
    if (memory == 0 || nodes * bytes_per_node <= double(memory)) return {};
    char text[512];
    std::snprintf(text, sizeof text,
                  "the sizing grid asks for about %.3g nodes (%.3g GB; sizes down to %.3g mm), more than this "
                  "machine's %.3g GB of memory; give a larger %s",
                  nodes, nodes * bytes_per_node / 1e9, smallest, double(memory) / 1e9,
                  smallest_size_option(params).first);
    return text;
}

}  // namespace

std::string grid_estimate_excess(const Grid& grid, const GridParams& params, uint64_t memory) {
    if (memory == 0) return {};
    const double nodes = grid_node_estimate(grid);
    // Not redundant with the same test in sizing_excess: a grid whose volume is null estimates 0
    // nodes and leaves here, before the next line dereferences grid.vol. It also spares a second
    // pass over the voxels when the estimate fits.
    if (nodes * kBytesPerNode <= double(memory)) return {};
    return sizing_excess(nodes, kBytesPerNode, smallest_labelled_size(grid.hvox, grid.vol->labels), params, memory);
}

std::string planar_estimate_excess(const std::vector<float>& sizes, const std::vector<uint16_t>& labels, double sx,
                                   double sy, const GridParams& params, uint64_t memory) {
    if (memory == 0) return {};
    const double nodes = planar_node_estimate(sizes, labels, sx, sy);
    return sizing_excess(nodes, kBytesPerPlanarNode, smallest_labelled_size(sizes, labels), params, memory);
}

}  // namespace tn
