// Labels of the cells of a surface arrangement. Labelled faces: labels
// spread inward from the outside cell in passes (a pass only uses labels
// known before it), majority vote with the smallest label on ties; cells
// reached only across faces of their neighbour's own label are cavities
// (label 0); what no label reaches gets new labels by volume. Unlabelled
// faces: the winding number of every cell from the faces' orientation when
// it is consistent and of one sign, else the breadth-first depth; cells
// are then labelled by depth ("depth") or one region each ("cell").
#include <algorithm>
#include <map>
#include <numeric>
#include <vector>

#include "surface/kor_surflabel.h"

namespace tn {

namespace {

struct Face {
    int32_t behind, front;
    size_t index;
};

// Faces with two known, different sides, in face order.
std::vector<Face> usable_faces(int32_t n, const std::vector<int32_t>& sides) {
    std::vector<Face> faces;
    for (size_t f = 0; f + 1 < sides.size(); f += 2) {
        const int32_t a = sides[f], b = sides[f + 1];
        if (a >= 0 && b >= 0 && a != b && a < n && b < n) faces.push_back({a, b, f / 2});
    }
    return faces;
}

double volume_of(const std::vector<double>& volumes, size_t cell) {
    return cell < volumes.size() ? volumes[cell] : 0.0;
}

// Larger volume first, then the lower index.
void sort_by_volume(std::vector<size_t>& cells, const std::vector<double>& volumes) {
    std::stable_sort(cells.begin(), cells.end(), [&](size_t a, size_t b) {
        return volume_of(volumes, a) > volume_of(volumes, b);
    });
}

void labelled_path(const std::vector<Face>& faces, const std::vector<std::vector<int>>& face_labels,
                   const std::vector<double>& volumes, std::vector<int>& label, SurfLabelStats& stats) {
    const size_t n = label.size();
    std::vector<char> by_unlabelled(n, 0), by_own(n, 0);
    for (;;) {
        std::vector<std::map<int, uint64_t>> votes(n);
        for (const Face& f : faces) {
            const bool known_a = label[size_t(f.behind)] >= 0, known_b = label[size_t(f.front)] >= 0;
            if (known_a == known_b) continue;
            const size_t target = size_t(known_a ? f.front : f.behind);
            const int from = label[size_t(known_a ? f.behind : f.front)];
            static const std::vector<int> none;
            const auto& list = f.index < face_labels.size() ? face_labels[f.index] : none;
            bool voted = false;
            for (int l : list)
                if (l != from) {
                    ++votes[target][l];
                    voted = true;
                }
            if (list.empty()) by_unlabelled[target] = 1;
            else if (!voted) by_own[target] = 1;
        }
        bool labelled = false;
        for (size_t c = 0; c < n; ++c) {
            if (votes[c].empty()) continue;
            int best = 0;
            uint64_t most = 0;
            for (const auto& [l, count] : votes[c])
                if (count > most) {
                    most = count;
                    best = l;
                }
            label[c] = best;
            labelled = true;
            if (votes[c].size() > 1) ++stats.conflicts;
        }
        if (labelled) continue;
        bool cavity = false;
        for (size_t c = 1; c < n; ++c)
            if (label[c] < 0 && by_own[c] && !by_unlabelled[c]) {
                label[c] = 0;
                ++stats.cavities;
                cavity = true;
            }
        if (!cavity) break;
    }
    int next = std::max(0, *std::max_element(label.begin(), label.end()));
    std::vector<size_t> rest;
    for (size_t c = 1; c < n; ++c)
        if (label[c] < 0) rest.push_back(c);
    sort_by_volume(rest, volumes);
    for (size_t c : rest) label[c] = ++next;
}

// Breadth-first distance in faces from cell 0; unreached cells get 1.
std::vector<int64_t> depths(size_t n, const std::vector<Face>& faces) {
    std::vector<std::vector<size_t>> next(n);
    for (const Face& f : faces) {
        next[size_t(f.behind)].push_back(size_t(f.front));
        next[size_t(f.front)].push_back(size_t(f.behind));
    }
    std::vector<int64_t> depth(n, -1);
    std::vector<size_t> queue = {0};
    depth[0] = 0;
    for (size_t q = 0; q < queue.size(); ++q)
        for (size_t u : next[queue[q]])
            if (depth[u] < 0) {
                depth[u] = depth[queue[q]] + 1;
                queue.push_back(u);
            }
    for (int64_t& d : depth)
        if (d < 0) d = 1;
    return depth;
}

// Winding numbers from cell 0 (the cell behind a face is one more than the
// one in front); false on a contradiction or an unreached cell.
bool windings(size_t n, const std::vector<Face>& faces, std::vector<int64_t>& wind) {
    std::vector<std::vector<std::pair<size_t, int>>> steps(n);
    for (const Face& f : faces) {
        steps[size_t(f.front)].push_back({size_t(f.behind), +1});
        steps[size_t(f.behind)].push_back({size_t(f.front), -1});
    }
    std::vector<char> set(n, 0);
    wind.assign(n, 0);
    set[0] = 1;
    std::vector<size_t> queue = {0};
    for (size_t q = 0; q < queue.size(); ++q) {
        const size_t c = queue[q];
        for (const auto& [u, step] : steps[c]) {
            const int64_t w = wind[c] + step;
            if (!set[u]) {
                set[u] = 1;
                wind[u] = w;
                queue.push_back(u);
            } else if (wind[u] != w) {
                return false;
            }
        }
    }
    return std::all_of(set.begin(), set.end(), [](char s) { return s != 0; });
}

// The windings made non-negative, or false when they cannot rank the cells.
bool orientation_depths(size_t n, const std::vector<Face>& faces, std::vector<int64_t>& wind) {
    if (n < 2 || !windings(n, faces, wind)) return false;
    const auto [lo, hi] = std::minmax_element(wind.begin() + 1, wind.end());
    if (*lo < 0) {
        if (*hi > 0) return false;
        for (int64_t& w : wind) w = -w;
        return true;
    }
    return *hi != 0;
}

void unlabelled_path(const std::vector<Face>& faces, const std::vector<double>& volumes,
                     const SurfLabelOptions& options, std::vector<int>& label, SurfLabelStats& stats) {
    const size_t n = label.size();
    std::vector<int64_t> depth = depths(n, faces), wind;
    stats.by_orientation = orientation_depths(n, faces, wind);
    if (stats.by_orientation) std::copy(wind.begin() + 1, wind.end(), depth.begin() + 1);
    if (options.auto_labels == "depth") {
        for (size_t c = 1; c < n; ++c) label[c] = int(depth[c]);
    } else {
        std::vector<size_t> inside;
        for (size_t c = 1; c < n; ++c) {
            if (depth[c] > 0) inside.push_back(c);
            else label[c] = 0;
        }
        sort_by_volume(inside, volumes);
        std::stable_sort(inside.begin(), inside.end(), [&](size_t a, size_t b) { return depth[a] < depth[b]; });
        int next = 0;
        for (size_t c : inside) label[c] = ++next;
    }
    for (size_t c = 1; c < n; ++c) stats.cavities += label[c] == 0;
}

}  // namespace

std::vector<int> solve_cell_labels(int n, const std::vector<int>& sides, const std::vector<std::vector<int>>& face_labels,
                                   const std::vector<double>& volumes, const SurfLabelOptions& options,
                                   SurfLabelStats& stats) {
    std::vector<int> label(size_t(std::max(n, 1)), -1);
    label[0] = 0;
    const std::vector<Face> faces = usable_faces(n, sides);
    const bool labelled = std::any_of(face_labels.begin(), face_labels.end(),
                                      [](const std::vector<int>& l) { return !l.empty(); });
    if (labelled) labelled_path(faces, face_labels, volumes, label, stats);
    else unlabelled_path(faces, volumes, options, label, stats);
    return label;
}

}  // namespace tn
