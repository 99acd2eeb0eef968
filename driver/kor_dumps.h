// Debug dumps of the volume pipeline: the sizing grid as one BJData volume
// document (labels, size field, grades) and the node set as one line of
// compact JSON naming the arrays, followed by the raw arrays.
#pragma once

#include <string>

#include "driver/kor_options.h"
#include "particles/kor_grid.h"
#include "particles/kor_particles.h"
#include "volume/kor_volume.h"

namespace tn {

// Writes the grid dump to path. A file that cannot be written prints a
// "korvane: warning: ..." line and the run goes on.
void dump_grid(const std::string& path, const LabelVolume& volume, const Grid& grid);

// The header line of a node dump (compact JSON, no line feed).
std::string node_dump_header(const Nodes& nodes);

// Writes the node dump to path: the header line, a line feed, then the
// positions, labels, types and partner pairs, little-endian, back to back.
// A file that cannot be written prints a "korvane: warning: ..." line.
void dump_nodes(const std::string& path, const Nodes& nodes);

// Before the run: a dump whose file cannot be created beside its path gets
// the warning a failed write would print, and is dropped, so the run spends
// no time on it. Changes: options.dump_grid_path and dump_nodes_path
// (emptied when unwritable).
void drop_unwritable_dumps(PipelineOptions& options);

}  // namespace tn
