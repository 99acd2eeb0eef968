// Work bounded before it starts: the node count a --size asks for and the
// tet count a --maxvol asks for are estimated from the object's volume, and
// a run whose estimate would not fit in this machine's memory is refused
// with the estimate and the option to change, instead of seeding or
// refining for hours towards an allocation that fails.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "particles/kor_grid.h"
#include "volume/kor_tpm.h"
#include "volume/kor_volume.h"

namespace tn {

// Bytes of physical memory (sysconf), or 0 when it cannot be told.
uint64_t physical_memory_bytes();

// The labelled (non-zero) volume of an image in mm^3.
double labelled_volume(const LabelVolume& volume);

// The labelled area of a single slice in mm^2; the whole slice for a
// gray-scale image, whose labels come later from its thresholds.
double labelled_area(const LabelVolume& volume);

// Refuses (std::runtime_error naming `name`) a uniform element size `size`
// mm that would put more nodes into `volume_mm3` than `memory` bytes hold
// (about 1.4 nodes per size^3, some 600 bytes a node through the run).
// size 0 means automatic sizing: nothing is checked.
void refuse_node_estimate(double volume_mm3, double size, uint64_t memory, const std::string& name);

// Refuses a --maxvol that would cut `volume_mm3` into more tets than
// `memory` bytes hold (some 200 bytes a tet). maxvol 0: no limit, nothing
// is checked.
void refuse_tet_estimate(double volume_mm3, double maxvol, uint64_t memory, const std::string& name);

// Refuses a uniform element size `size` mm that would put more triangle
// nodes into `area_mm2` of a single slice than `memory` bytes hold (about
// 1.15 nodes per size^2, some 400 bytes a node).
void refuse_planar_node_estimate(double area_mm2, double size, uint64_t memory, const std::string& name);

// Refuses a shapes raster of dims[0] x dims[1] x dims[2] voxels with
// `labels` soft fields that `memory` bytes would not hold (some 8 bytes a
// label and 24 more a voxel through the run). `option` and `value` name the
// setting that chose the raster voxel.
void refuse_raster_estimate(const std::array<double, 3>& dims, int labels, uint64_t memory, const char* option,
                            double value, const std::string& name);

// Refuses, before its data is read, an image whose voxels would not fit in
// `memory` bytes through the run: some 20 bytes a voxel (labels, size
// field, grades, interface fields) and, while it is read, each volume's
// stored elements and their floats. The line names `name`, the image's size
// and the estimate. Images past 2^31 - 1 voxels are left to the reader,
// which refuses them naming that limit.
void refuse_image_estimate(const ImageExtent& extent, uint64_t memory, const std::string& name);

// The nodes the sizing grid asks for: about 1.4 per size^3 over each
// labelled voxel's volume, at that voxel's element size.
double grid_node_estimate(const Grid& grid);

// The nodes a planar size field asks for: about 1.15 per size^2 over each
// labelled pixel's area (sx x sy mm), at that pixel's size; `sizes` and
// `labels` hold one value per pixel.
double planar_node_estimate(const std::vector<float>& sizes, const std::vector<uint16_t>& labels, double sx,
                            double sy);

// The refusal text when the sizing grid's node estimate would not fit in
// `memory` bytes (600 bytes a node), naming the option that let the sizes
// fall so low (--hmin, --lsize, --isize or --size, from `params`); empty
// when it fits or memory is 0.
std::string grid_estimate_excess(const Grid& grid, const GridParams& params, uint64_t memory);

// The same for a planar size field (`sizes` and `labels` one value per
// pixel of sx x sy mm; 400 bytes a node).
std::string planar_estimate_excess(const std::vector<float>& sizes, const std::vector<uint16_t>& labels, double sx,
                                   double sy, const GridParams& params, uint64_t memory);

}  // namespace tn
