// Keeping small regions: a tet takes a label only when all four of its
// nodes carry it, so a region smaller than the local element size can get
// no tet and the mesh would drop it without a word. For a label that a first
// mesh lost, the pipeline lowers the element size over its voxels to the
// thin-layer floor (half a voxel by default), graded outwards at the grid's
// own gradient limit, and seeds again; a region still short of seeds of its
// own then gets seeds at its voxels' centres and corners. Nothing changes
// outside the graded neighbourhood of those voxels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "particles/kor_grid.h"
#include "particles/kor_particles.h"

namespace tn {

// Fewest nodes of its own a label needs for one tet to lie in its region.
constexpr size_t kNodesPerTet = 4;

// The labels (ascending, 0 = the exterior left out) that occur in the
// volume's voxels but that fewer than `fewest` nodes have as their own label
// (Nodes::lab): seeds that lie in the region. A region without them has no
// tet of its own (at most tets spanned by nodes on its outside, if any).
// Labels at or above nlab are ignored.
std::vector<uint16_t> labels_with_few_nodes(const LabelVolume& volume, int32_t nlab, const Nodes& nodes,
                                            size_t fewest = kNodesPerTet);

// Lowers grid.hvox to `size` (mm) at every voxel of the given labels and
// limits the sizes around them at gradient `grad` (mm per mm), in a box per
// label that the grading reaches (the whole grid when grad is 0); re-grades
// the voxels whose size dropped. hmin, hmax and every other voxel stay as
// they were. Returns the number of voxels whose size dropped.
// Changes: grid (hvox, grade).
size_t refine_sizes_at_labels(Grid& grid, const std::vector<uint16_t>& labels, float size, float grad);

// Appends a seed at the centre and at each corner of every voxel of the
// given labels, owned by the label whose field wins there and classified as
// lattice points are (interface and junction seeds projected); every
// non-corner node closer than 0.4 h to one of them is removed first.
// Returns the seeds added. Changes: nodes.
size_t seed_label_voxels(const Grid& grid, const RelaxParams& params, const std::vector<uint16_t>& labels,
                         Nodes& nodes);

}  // namespace tn
