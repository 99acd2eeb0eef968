// Labelling of closed surfaces: the options of the surface modes, the
// statistics of the label normalisation and its one-line summary.
#pragma once

#include <cstdint>
#include <string>

#include "meshio/kor_mesh.h"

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

// Completes and checks the inner / outer labels of closed surfaces in place.
// Changes: mesh. Writes stats.
bool normalize_surface_labels(Mesh& mesh, const SurfLabelOptions& options, SurfLabelStats& stats);

// One line beginning "surfaces: ".
std::string describe(const SurfLabelStats& stats);

}  // namespace tn
