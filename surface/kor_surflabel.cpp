// Surface label normalisation: the input's labelling is classified; faces
// without usable inner / outer pairs get them from the cells they bound,
// after coincident nodes are welded, repeated faces merged (keeping the
// first copy's orientation and every copy's label), closure and crossings
// checked. Any step that cannot be done leaves the mesh as it was.
#include "surface/kor_surflabel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "surface/detail/node_groups.h"
#include "surface/detail/weld.h"
#include "surface/kor_selfx.h"

namespace tn {

namespace {

struct DistinctFaces {
    std::vector<int32_t> tris;                // 3 welded node ids each, first appearance's order
    std::vector<std::vector<int>> labels;     // per face its distinct positive labels
};

// Repeated faces found among the faces of the same smallest corner: the
// first one in face order with the same sorted corners stands for all.
DistinctFaces distinct_faces(const Mesh& mesh, const std::vector<uint32_t>& into, bool labelled,
                             SurfLabelStats& stats) {
    DistinctFaces out;
    const size_t nt = mesh.tris.size() / 3;
    constexpr uint32_t kNone = ~uint32_t{0};
    std::vector<std::array<uint32_t, 3>> key(nt);  // sorted welded corners; key[0] kNone: collapsed
    for (size_t t = 0; t < nt; ++t) {
        std::array<uint32_t, 3>& c = key[t];
        for (size_t k = 0; k < 3; ++k) c[k] = into[size_t(mesh.tris[3 * t + k])];
        std::sort(c.begin(), c.end());
        if (c[0] == c[1] || c[1] == c[2]) c[0] = kNone;
    }
    const NodeGroups by_corner(into.size() + 1, nt, [&](size_t t) {
        return key[t][0] == kNone ? uint32_t(into.size()) : key[t][0];
    });
    std::vector<uint32_t> face_of(nt, kNone);  // distinct face of each face that stands for its copies
    for (size_t t = 0; t < nt; ++t) {
        if (key[t][0] == kNone) {
            ++stats.collapsed;
            continue;
        }
        const int label = labelled ? mesh.tri_labels[2 * t] : 0;
        const uint32_t* first = &by_corner.items[by_corner.start[key[t][0]]];
        while (key[*first] != key[t]) ++first;  // stops at t itself at the latest
        if (*first != t) {
            ++stats.repeated;
            auto& list = out.labels[face_of[*first]];
            if (label >= 1 && std::find(list.begin(), list.end(), label) == list.end()) list.push_back(label);
            continue;
        }
        face_of[t] = uint32_t(out.labels.size());
        for (size_t k = 0; k < 3; ++k) out.tris.push_back(int32_t(into[size_t(mesh.tris[3 * t + k])]));
        out.labels.push_back(label >= 1 ? std::vector<int>{label} : std::vector<int>{});
    }
    return out;
}

// Edges used by exactly one face: each edge filed under its smaller node,
// the larger ends of every node's edges sorted and counted.
uint64_t open_edges(const std::vector<int32_t>& tris, size_t nodes) {
    const size_t ne = tris.size() / 3 * 3;
    auto ends = [&](size_t e) {
        const uint32_t a = uint32_t(tris[e]), b = uint32_t(tris[e % 3 == 2 ? e - 2 : e + 1]);
        return std::pair<uint32_t, uint32_t>(std::min(a, b), std::max(a, b));
    };
    NodeGroups by_node(nodes, ne, [&](size_t e) { return ends(e).first; });
    uint64_t open = 0;
    for (size_t g = 0; g < nodes; ++g) {
        uint32_t* first = by_node.items.data() + by_node.start[g];
        uint32_t* last = by_node.items.data() + by_node.start[g + 1];
        for (uint32_t* at = first; at != last; ++at) *at = ends(*at).second;
        std::sort(first, last);
        for (uint32_t* at = first; at != last;) {
            uint32_t* run = at;
            while (run != last && *run == *at) ++run;
            open += run - at == 1;
            at = run;
        }
    }
    return open;
}

// The text of a caught failure on one line: line ends become spaces, none
// at the end.
std::string one_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    return text;
}

const char* const kFallback = ": the rasterizer's rules";

}  // namespace

bool normalize_surface_labels(Mesh& mesh, const SurfLabelOptions& options, SurfLabelStats& stats) {
    return normalize_surface_labels(mesh, options, stats, [](const Mesh& m, SurfCells& c) {
        if (!shell_cells(m, c)) cdt_cells(m, c);
    });
}

bool normalize_surface_labels(Mesh& mesh, const SurfLabelOptions& options, SurfLabelStats& stats,
                              const CellFinder& find_cells) {
    stats = SurfLabelStats{};
    const size_t faces = mesh.tris.size() / 3;
    stats.faces = faces;
    const bool labelled = faces > 0 && mesh.tri_labels.size() == 2 * faces;
    if (labelled) {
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

    const size_t n = mesh.nodes.size() / 3;
    for (int32_t id : mesh.tris)
        if (id < 0 || size_t(id) >= n)
            throw std::runtime_error("surfaces: a triangle names node " + std::to_string(id) + " of " +
                                     std::to_string(n));
    const std::vector<uint32_t> into = weld_points(mesh.nodes, 1e-7, stats.welded);
    DistinctFaces distinct = distinct_faces(mesh, into, labelled, stats);
    stats.unique_faces = distinct.labels.size();

    stats.open_edges = open_edges(distinct.tris, n);
    if (stats.open_edges != 0) {
        stats.rule = std::string("open surface") + kFallback;
        return false;
    }
    stats.crossing = self_intersections(mesh.nodes, distinct.tris, nullptr, 20);
    if (stats.crossing != 0) {
        stats.rule = std::string("surfaces cross") + kFallback;
        return false;
    }

    Mesh bare;
    bare.nodes = mesh.nodes;
    bare.tris = distinct.tris;
    SurfCells cells;
    try {
        find_cells(bare, cells);
    } catch (const std::exception& e) {
        stats.rule = "no cells (" + one_line(e.what()) + ")" + kFallback;
        return false;
    }
    const size_t nd = distinct.labels.size();
    if (cells.sides.size() != 2 * nd || std::any_of(cells.sides.begin(), cells.sides.end(), [](int32_t s) { return s < 0; })) {
        stats.rule = std::string("a face without its cells") + kFallback;
        return false;
    }
    stats.cells = cells.count;
    const std::vector<int> label =
        solve_cell_labels(cells.count, cells.sides, distinct.labels, cells.volumes, options, stats);

    mesh.tris.clear();
    mesh.tri_labels.clear();
    for (size_t f = 0; f < nd; ++f) {
        const int a = label[size_t(cells.sides[2 * f])], b = label[size_t(cells.sides[2 * f + 1])];
        if (a == b) continue;
        mesh.tris.insert(mesh.tris.end(), &distinct.tris[3 * f], &distinct.tris[3 * f] + 3);
        mesh.tri_labels.push_back(a);
        mesh.tri_labels.push_back(b);
    }
    stats.from_cells = true;
    stats.rule = "inner/outer labels from the cells";
    return true;
}

std::string describe(const SurfLabelStats& s) {
    std::string line = "surfaces: " + s.kind + ", " + std::to_string(s.faces) + " faces";
    if (s.repeated != 0) line += " (" + std::to_string(s.repeated) + " repeated)";
    if (s.welded != 0) line += ", " + std::to_string(s.welded) + " nodes welded";
    if (s.open_edges != 0) line += ", " + std::to_string(s.open_edges) + " open edges";
    if (s.crossing != 0) line += ", " + std::to_string(s.crossing) + " crossing pairs";
    if (s.from_cells) {
        line += " -> " + std::to_string(std::max<int64_t>(int64_t(s.cells) - 1, 0)) + " enclosed cells";
        if (s.cavities != 0) line += " (" + std::to_string(s.cavities) + " cavities)";
        if (s.kind == "unlabelled") line += s.by_orientation ? ", by the faces' orientation" : ", each a region";
        if (s.conflicts != 0) line += ", " + std::to_string(s.conflicts) + " with conflicting labels";
    }
    return line + ": " + one_line(s.rule);
}

}  // namespace tn
