// Surface labels: the classification of the input's face labels and the
// one-line summary. Completing the labels from the cells that the faces
// bound is not built yet: every input is left as it is, and the region
// shells and the rasterizer treat the faces by their own rules.
#include "surface/kor_surflabel.h"

#include <string>

namespace tn {

bool normalize_surface_labels(Mesh& mesh, const SurfLabelOptions&, SurfLabelStats& stats) {
    stats = SurfLabelStats{};
    const size_t faces = mesh.tris.size() / 3;
    stats.faces = faces;
    if (faces > 0 && mesh.tri_labels.size() == 2 * faces) {
        for (size_t t = 0; t < faces; ++t)
            if (mesh.tri_labels[2 * t + 1] != 0) {
                stats.kind = "inner/outer labels";
                stats.rule = "as given";
                return false;
            }
        stats.kind = "one label per face";
    } else {
        stats.kind = "unlabelled";
        if (faces == 0) {
            stats.rule = "no faces";
            return false;
        }
    }
    stats.rule = "the rasterizer's rules";
    return false;
}

std::string describe(const SurfLabelStats& s) {
    std::string line = "surfaces: " + s.kind + ", " + std::to_string(s.faces) + " faces";
    if (s.repeated != 0) line += " (" + std::to_string(s.repeated) + " repeated)";
    if (s.welded != 0) line += ", " + std::to_string(s.welded) + " nodes welded";
    if (s.open_edges != 0) line += ", " + std::to_string(s.open_edges) + " open edges";
    if (s.crossing != 0) line += ", " + std::to_string(s.crossing) + " crossing pairs";
    if (s.from_cells) {
        line += " -> " + std::to_string(int64_t(s.cells) - 1) + " enclosed cells";
        if (s.cavities != 0) line += " (" + std::to_string(s.cavities) + " cavities)";
        if (s.kind == "unlabelled") line += s.by_orientation ? ", by the faces' orientation" : ", each a region";
        if (s.conflicts != 0) line += ", " + std::to_string(s.conflicts) + " with conflicting labels";
    }
    return line + ": " + s.rule;
}

}  // namespace tn
