// Work bounded before it starts: the node count a --size asks for and the
// tet count a --maxvol asks for are estimated from the object's volume, and
// a run whose estimate would not fit in this machine's memory is refused
// with the estimate and the option to change, instead of seeding or
// refining for hours towards an allocation that fails.
#pragma once

#include <array>
#include <cstdint>
#include <string>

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

}  // namespace tn
