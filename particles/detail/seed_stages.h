// Shared pieces of the node stages (seeding, junction-line seeds, thinning,
// feature nodes and their protection): the grid's field arguments as the
// point queries take them, node-set compaction and appending, and the
// progress printer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "particles/kor_particles.h"
#include "pool/log.h"
#include "volume/kor_volume.h"

// The field arguments of the point queries (KOR_FIELD_ARGS) of a tn::Grid.
#define KOR_GRID_FIELD(g)                                                                               \
    (g).dims, (g).vol->labels.data(), (g).bl_cnt.data(), (g).bl_lab.data(), (g).bl_slot.data(),         \
        (g).phi.data(), (g).gI, (g).gTW.data(), (g).gm

namespace tn::seed_detail {

// Node types and "no label" (as the shared bodies number them).
constexpr uint8_t kInterior = 0, kInterface = 1, kJunction = 2, kCorner = 3;

// compact_nodes, then part3 one kNoLabel per node when it had no entry per
// node before. Returns the number removed. Changes: nodes.
size_t keep_nodes(const std::vector<uint8_t>& keep, Nodes& nodes);

// Appends one node. part3 must already hold one entry per node.
// Changes: nodes.
void push_node(Nodes& nodes, const float p[3], uint16_t lab, uint8_t typ, uint16_t p0, uint16_t p1, uint16_t p2);

// The progress printer of every stage.

// Lattice nodes of every voxel, classified (part3 all kNoLabel). Writes nodes.
void seed_lattice(const Grid& grid, const RelaxParams& params, Nodes& nodes);

// Junction-line seeds: appends one KOR_JUNCTION seed per (level, cell,
// label set) of the three-label grid vertices and drops every non-corner
// node closer than 0.4 h to a seed. Changes: nodes.
void seed_junctions(const Grid& grid, const RelaxParams& params, Nodes& nodes);

// Fixed nodes at the four-label grid vertices, appended in vertex order.
// Changes: nodes.
void seed_corners(const Grid& grid, Nodes& nodes);

// Fixed nodes at the corners of the voxel box whose voxel holds a label
// (its label against the exterior: part {0, none}, part3 none), the
// non-corner nodes within 0.4 h of them removed: a label that fills a
// corner of the image meets the box planes there. Changes: nodes.
void seed_box_corners(const Grid& grid, Nodes& nodes);

// Pinned KOR_CORNER nodes on the grid's feature list, the nodes crowding
// them removed. Leaves nodes untouched when no feature point is accepted.
// Changes: nodes.
void add_feature_nodes(const Grid& grid, Nodes& nodes);

// Reorders the nodes along a Morton curve of half-voxel cells (stable).
// Changes: nodes.
void morton_reorder(const Grid& grid, Nodes& nodes);

}  // namespace tn::seed_detail
