// Labelling of closed surfaces: the options of the surface modes, the
// statistics of the label normalisation and its one-line summary.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "meshio/kor_mesh.h"
#include "surface/kor_cells.h"

namespace tn {

struct SurfLabelOptions {
    std::string overlap = "nest";      // who owns a volume two regions claim
    std::string auto_labels = "cell";  // unlabelled surfaces: "cell" or "depth"
};

// Every field zero / false / empty at each call.
struct SurfLabelStats {
    std::string kind;            // "inner/outer labels", "one label per face" or "unlabelled"
    uint64_t faces = 0;          // input triangles
    uint64_t unique_faces = 0;   // distinct faces after welding and merging
    uint64_t repeated = 0;       // faces repeating an earlier face
    uint64_t collapsed = 0;      // faces dropped as collapsed
    uint64_t welded = 0;         // nodes merged into an earlier node
    uint64_t crossing = 0;       // pairs of distinct faces that cross
    uint64_t open_edges = 0;     // edges of exactly one distinct face
    int32_t cells = 0;           // cells of the decomposition, outside included
    uint64_t cavities = 0;       // cells ending with label 0
    uint64_t conflicts = 0;      // cells offered more than one label
    bool by_orientation = false; // cells ranked by face orientation
    bool from_cells = false;     // triangles rewritten with cell labels
    std::string rule;            // the outcome
};

// Finds the cells of a welded, de-duplicated surface without labels;
// shell_cells, else cdt_cells, unless a caller brings its own. Throws
// std::exception on failure.
using CellFinder = std::function<void(const Mesh& distinct, SurfCells& cells)>;

// Gives the faces of closed surfaces inner / outer labels from the cells
// they bound when they do not carry such pairs: weld (1e-7 of the extent),
// merge repeated faces, check closure and crossings, find and label the
// cells, rewrite. True only when the triangles were rewritten; otherwise
// the mesh is unchanged and stats.rule says why. Changes: mesh.tris and
// mesh.tri_labels. Writes stats.
bool normalize_surface_labels(Mesh& mesh, const SurfLabelOptions& options, SurfLabelStats& stats);
bool normalize_surface_labels(Mesh& mesh, const SurfLabelOptions& options, SurfLabelStats& stats,
                              const CellFinder& find_cells);

// One line beginning "surfaces: ", without a line end.
std::string describe(const SurfLabelStats& stats);

// One label per cell (cell 0 the outside, label 0). sides: two per face,
// the cell behind and the one in front (-1 none); face_labels: per face its
// distinct positive labels; volumes: per cell (missing ones count 0).
// Reads options.auto_labels; adds to stats.cavities and stats.conflicts,
// sets stats.by_orientation on the unlabelled path.
std::vector<int> solve_cell_labels(int n, const std::vector<int>& sides, const std::vector<std::vector<int>>& face_labels,
                                   const std::vector<double>& volumes, const SurfLabelOptions& options,
                                   SurfLabelStats& stats);

}  // namespace tn
