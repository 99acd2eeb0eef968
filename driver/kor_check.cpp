// Mesh check. One pass over the tets (orientation by a filtered determinant
// with the exact predicate behind it, quality and volume from tet_quality),
// one selection of the Joe-Liu percentiles, and edge records (key, label)
// grouped by their smaller node and sorted per group for the open, junction
// and region-boundary edge counts; the crossing pairs come from the
// self-intersection test, which leaves out pairs of triangles a mode has
// already found free of crossings.
#include "driver/kor_check.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "driver/kor_faces.h"
#include "pool/key_positions.h"
#include "pool/log.h"
#include "pool/parallel_for.h"
#include "surface/kor_selfx.h"
#include "tetra/kor_quality.h"

namespace tn {
namespace {

struct EdgeRecord {
    uint64_t key;   // smaller node id << 32 | larger node id
    int32_t label;  // -1: the plain use by a triangle; else a region label
};

inline uint64_t edge_key(int32_t a, int32_t b) {
    const uint32_t ua = uint32_t(a), ub = uint32_t(b);
    return ua < ub ? uint64_t(ua) << 32 | ub : uint64_t(ub) << 32 | ua;
}

// Sums |volume| per label >= 0. A dense table serves while the largest label
// is small against the tet count; otherwise the labels present are sorted,
// so a label of 2e9 costs no 16 GB table.
void sum_label_volumes(const std::vector<int32_t>& labels, const std::vector<double>& vols,
                       std::vector<std::pair<int32_t, double>>& out) {
    out.clear();
    int32_t max_label = -1;
    for (int32_t l : labels) max_label = std::max(max_label, l);
    if (max_label < 0) return;
    if (size_t(max_label) <= std::max<size_t>(65536, labels.size())) {
        std::vector<double> dense(size_t(max_label) + 1, 0.0);
        std::vector<uint8_t> seen(size_t(max_label) + 1, 0);
        for (size_t t = 0; t < labels.size(); ++t)
            if (labels[t] >= 0) {
                dense[size_t(labels[t])] += vols[t];
                seen[size_t(labels[t])] = 1;
            }
        for (size_t l = 0; l < dense.size(); ++l)
            if (seen[l]) out.emplace_back(int32_t(l), dense[l]);
        return;
    }
    // Sparse labels: tet ids ordered by label (stable, so each sum adds in
    // tet order as the dense table does).
    std::vector<uint32_t> order;
    order.reserve(labels.size());
    for (size_t t = 0; t < labels.size(); ++t)
        if (labels[t] >= 0) order.push_back(uint32_t(t));
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return labels[a] < labels[b]; });
    for (uint32_t t : order) {
        if (out.empty() || out.back().first != labels[t]) out.emplace_back(labels[t], 0.0);
        out.back().second += vols[t];
    }
}

bool finite_point(const double* p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

// Per node, whether all three coordinates are finite; counts the others.
std::vector<uint8_t> finite_nodes(const std::vector<double>& nodes, MeshReport& r) {
    std::vector<uint8_t> finite(nodes.size() / 3);
    for (size_t i = 0; i < finite.size(); ++i) {
        finite[i] = finite_point(&nodes[3 * i]);
        if (!finite[i]) ++r.nonfinite_nodes;
    }
    return finite;
}

// Per tet, its dihedral angle, Joe-Liu quality, |volume| and orientation
// sign, on every core for large meshes (each range writes only its own
// entries, so the values do not depend on the thread count); kNotFinite as
// the sign when a corner is not finite.
constexpr int8_t kNotFinite = 2;
constexpr uint64_t kTetsPerTask = 4096;

void measure_tets(const Mesh& mesh, const std::vector<uint8_t>& finite, std::vector<double>& dihedral,
                  std::vector<double>& quality, std::vector<double>& vols, std::vector<int8_t>& sign) {
    pool::parallel_for_ranges(sign.size(), kTetsPerTask, 0, [&](uint64_t begin, uint64_t end) {
        for (size_t t = begin; t < end; ++t) {
            const int32_t* q = &mesh.tets[4 * t];
            if (!(finite[size_t(q[0])] && finite[size_t(q[1])] && finite[size_t(q[2])] && finite[size_t(q[3])])) {
                dihedral[t] = quality[t] = vols[t] = 0;
                sign[t] = kNotFinite;
                continue;
            }
            const double* p[4] = {&mesh.nodes[3 * size_t(q[0])], &mesh.nodes[3 * size_t(q[1])],
                                  &mesh.nodes[3 * size_t(q[2])], &mesh.nodes[3 * size_t(q[3])]};
            double vol = 0;
            tet_quality(p, dihedral[t], quality[t], vol);
            vols[t] = std::fabs(vol);
            sign[t] = int8_t(orient3d_sign(p[0], p[1], p[2], p[3]));
        }
    });
}

void check_tets(const Mesh& mesh, const std::vector<uint8_t>& finite, MeshReport& r) {
    const size_t n = mesh.tets.size() / 4;
    std::vector<double> dihedrals(n), quality(n), vols(n);
    std::vector<int8_t> signs(n);
    measure_tets(mesh, finite, dihedrals, quality, vols, signs);
    uint64_t positive = 0, negative = 0;
    double min_dihedral = 180.0;
    for (size_t t = 0; t < n; ++t) {
        const bool corners_finite = signs[t] != kNotFinite;
        const int s = corners_finite ? signs[t] : 0;
        double dihedral = dihedrals[t], vol = vols[t];
        if (s > 0)
            ++positive;
        else if (s < 0)
            ++negative;
        else if (corners_finite)
            ++r.flat;
        // A tet without a measurable volume has no angles: its dihedral and
        // quality are 0, whatever the rounded normals say.
        if (s == 0 || !(vol > 0) || !std::isfinite(vol)) {
            if (s != 0 || !corners_finite) ++r.unmeasured;
            dihedral = 0;
            quality[t] = 0;
            vol = std::isfinite(vol) ? vol : 0;
        }
        vols[t] = vol;
        r.largest_tet = std::max(r.largest_tet, vol);
        r.volume += vol;
        if (dihedral < 10.0) ++r.slivers;
        min_dihedral = std::min(min_dihedral, dihedral);
    }
    r.min_dihedral = min_dihedral;
    r.inverted = std::min(positive, negative);
    if (mesh.tet_labels.size() == n) sum_label_volumes(mesh.tet_labels, vols, r.volume_per_label);

    // Percentiles by selection; the values equal those of a full sort.
    r.joe_liu_min = *std::min_element(quality.begin(), quality.end());
    auto median = quality.begin() + std::ptrdiff_t(n / 2);
    std::nth_element(quality.begin(), median, quality.end());
    r.joe_liu_median = *median;
    auto p5 = quality.begin() + std::ptrdiff_t(n / 20);
    std::nth_element(quality.begin(), p5, median);
    r.joe_liu_p5 = n / 20 == n / 2 ? r.joe_liu_median : *p5;
}

void check_edges(const std::vector<int32_t>& tris, const std::vector<int32_t>& tri_labels,
                 MeshReport& r) {
    const size_t n = tris.size() / 3;
    const bool labelled = tri_labels.size() == 2 * n && n > 0;
    std::vector<EdgeRecord> rec;
    rec.reserve(n * (labelled ? 9 : 3));
    for (size_t t = 0; t < n; ++t) {
        const int32_t* v = &tris[3 * t];
        for (int e = 0; e < 3; ++e) {
            const uint64_t key = edge_key(v[e], v[(e + 1) % 3]);
            rec.push_back({key, -1});
            if (labelled) {
                const int32_t inner = tri_labels[2 * t], outer = tri_labels[2 * t + 1];
                if (inner != 0) rec.push_back({key, inner});
                if (outer != 0 && outer != inner) rec.push_back({key, outer});
            }
        }
    }
    // Equal records next to each other: grouped by the edge's smaller node
    // (one counting pass), each group sorted by (label, key).
    uint32_t top = 0;
    for (const EdgeRecord& e : rec) top = std::max(top, uint32_t(e.key >> 32));
    std::vector<uint32_t> start(size_t(top) + 2, 0);
    for (const EdgeRecord& e : rec) ++start[size_t(e.key >> 32) + 1];
    for (size_t g = 1; g < start.size(); ++g) start[g] += start[g - 1];
    {
        std::vector<EdgeRecord> grouped(rec.size());
        std::vector<uint32_t> next(start.begin(), start.end() - 1);
        for (const EdgeRecord& e : rec) grouped[next[size_t(e.key >> 32)]++] = e;
        rec.swap(grouped);
    }
    for (size_t g = 0; g + 1 < start.size(); ++g)
        std::sort(rec.begin() + std::ptrdiff_t(start[g]), rec.begin() + std::ptrdiff_t(start[g + 1]),
                  [](const EdgeRecord& a, const EdgeRecord& b) {
                      return a.label != b.label ? a.label < b.label : a.key < b.key;
                  });
    for (size_t i = 0; i < rec.size();) {
        size_t j = i + 1;
        while (j < rec.size() && rec[j].key == rec[i].key && rec[j].label == rec[i].label) ++j;
        const size_t run = j - i;
        if (rec[i].label < 0) {
            if (run == 1) ++r.open_edges;
            if (run > 2) ++r.junction_edges;
        } else if (run % 2 == 1) {
            ++r.unclosed_edges;
        }
        i = j;
    }
}

bool has_volume(const MeshReport& r) { return r.tets > r.flat + r.unmeasured; }

// A node's point, zeros unsigned: equal keys (bit for bit) are the same
// point wherever it is numbered.
using PointKey = std::array<double, 3>;
PointKey point_key(const std::vector<double>& nodes, size_t i) {
    return {nodes[3 * i] + 0.0, nodes[3 * i + 1] + 0.0, nodes[3 * i + 2] + 0.0};  // -0 becomes +0
}

template <class Key>
struct WordHash {
    size_t operator()(const Key& key) const {
        uint64_t h = 0;
        for (const auto& x : key) {
            uint64_t bits = 0;
            std::memcpy(&bits, &x, sizeof x);
            h = (h ^ bits) * 0x9E3779B97F4A7C15ull;
            h ^= h >> 29;
        }
        return size_t(h ^ (h >> 32));
    }
};

// A triangle as the ids of its corners' points, ascending; -1 first when a
// corner's point is not among the known ones.
using CornerKey = std::array<int32_t, 3>;
CornerKey corner_key(const std::vector<int32_t>& point_of, const int32_t* v) {
    CornerKey key = {point_of[size_t(v[0])], point_of[size_t(v[1])], point_of[size_t(v[2])]};
    std::sort(key.begin(), key.end());
    return key;
}

// Per triangle of (nodes, tris), 0 when it is a triangle of `known` (each
// of those standing for one triangle only: two copies cross), else 1; of
// equal triangles the first ones in order are known. Triangles are equal
// when their corners are at the same points, however numbered: the nodes
// of both meshes are first mapped to the first known node at their point
// (none for a NaN coordinate, equal to nothing).
std::vector<uint8_t> unknown_triangles(const std::vector<double>& nodes, const std::vector<int32_t>& tris,
                                       const Mesh& known) {
    std::vector<PointKey> points(known.nodes.size() / 3);
    for (size_t i = 0; i < points.size(); ++i) points[i] = point_key(known.nodes, i);
    const KeyPositions<PointKey, WordHash<PointKey>> where_point(points);
    auto point_ids = [&](const std::vector<double>& of) {
        std::vector<int32_t> ids(of.size() / 3);
        for (size_t i = 0; i < ids.size(); ++i) ids[i] = int32_t(where_point.find(point_key(of, i)));
        return ids;
    };
    const std::vector<int32_t> known_point = point_ids(known.nodes), point = point_ids(nodes);

    std::vector<CornerKey> theirs(known.tris.size() / 3);
    for (size_t t = 0; t < theirs.size(); ++t) theirs[t] = corner_key(known_point, &known.tris[3 * t]);
    const KeyPositions<CornerKey, WordHash<CornerKey>> where(theirs);
    std::vector<uint32_t> copies(theirs.size(), 0);  // at each key's first position: copies not yet taken
    for (const CornerKey& key : theirs)
        if (key[0] >= 0) ++copies[size_t(where.find(key))];
    std::vector<uint8_t> fresh(tris.size() / 3, 1);
    for (size_t t = 0; t < fresh.size(); ++t) {
        const CornerKey key = corner_key(point, &tris[3 * t]);
        if (key[0] < 0) continue;
        const int64_t i = where.find(key);
        if (i >= 0 && copies[size_t(i)] > 0) {
            --copies[size_t(i)];
            fresh[t] = 0;
        }
    }
    return fresh;
}

// The crossing pairs of the triangles; pairs of triangles both among those
// known to be free of crossings are not tested.
uint64_t crossing_pairs(const std::vector<double>& nodes, const std::vector<int32_t>& tris, const Mesh* crossing_free,
                        MeshReport& r) {
    if (crossing_free == nullptr) return self_intersections(nodes, tris, &r.crossing_pairs, 20);
    const std::vector<uint8_t> fresh = unknown_triangles(nodes, tris, *crossing_free);
    if (std::find(fresh.begin(), fresh.end(), 1) == fresh.end()) return 0;
    return self_intersections(nodes, tris, &r.crossing_pairs, 20, &fresh);
}

MeshReport check(const Mesh& mesh, const Mesh* crossing_free) {
    MeshReport r;
    r.nodes = mesh.nodes.size() / 3;
    r.tets = mesh.tets.size() / 4;
    r.triangles = mesh.tris.size() / 3;
    const std::vector<uint8_t> finite = finite_nodes(mesh.nodes, r);
    if (r.tets > 0) check_tets(mesh, finite, r);

    if (r.triangles == 0 && r.tets > 0) {
        std::vector<int32_t> tris, labels;
        region_surfaces(mesh, tris, labels);
        if (!tris.empty()) check_edges(tris, labels, r);
        r.degenerate_triangles = repeated_corner_triangles(tris);
        r.self_intersections = crossing_pairs(mesh.nodes, tris, crossing_free, r);
    } else {
        if (r.triangles > 0) check_edges(mesh.tris, mesh.tri_labels, r);
        r.degenerate_triangles = repeated_corner_triangles(mesh.tris);
        r.self_intersections = crossing_pairs(mesh.nodes, mesh.tris, crossing_free, r);
    }
    return r;
}

}  // namespace

bool has_problems(const MeshReport& r) {
    return r.inverted != 0 || r.flat != 0 || r.unmeasured != 0 || r.nonfinite_nodes != 0 ||
           r.open_edges != 0 || r.unclosed_edges != 0 || r.self_intersections != 0 || (r.made && !has_volume(r));
}

void refuse_unusable_coordinates(const Mesh& mesh, const std::string& path, double largest, const std::string& tail) {
    size_t nonfinite = 0, beyond = 0, first_nonfinite = 0, first_beyond = 0;
    for (size_t i = 0; i < mesh.nodes.size(); ++i) {
        const double x = mesh.nodes[i];
        if (!std::isfinite(x)) {
            if (nonfinite++ == 0) first_nonfinite = i;
        } else if (std::fabs(x) > largest && beyond++ == 0) {
            first_beyond = i;
        }
    }
    if (nonfinite != 0)
        throw std::runtime_error(path + ": " + std::to_string(nonfinite) +
                                 " coordinates are not finite numbers (first at node " +
                                 std::to_string(first_nonfinite / 3 + 1) + ")" + tail);
    if (beyond == 0) return;
    char text[200];
    std::snprintf(text, sizeof text,
                  " coordinates lie beyond %g in magnitude (first at node %zu: %g), where the surface modes' "
                  "arithmetic overflows; scale the surface",
                  largest, first_beyond / 3 + 1, mesh.nodes[first_beyond]);
    throw std::runtime_error(path + ": " + std::to_string(beyond) + text + tail);
}

bool refuse_without_volume(const MeshReport& r, const std::string& what, const std::string& why, bool writing) {
    if (has_volume(r)) return false;
    log_fprintf(stderr, "korvane: %s: no tet of the result has a volume (%s)%s\n", what.c_str(), why.c_str(),
                writing ? "; nothing written" : "");
    return true;
}

MeshReport check_mesh(const Mesh& mesh) { return check(mesh, nullptr); }

MeshReport check_result(const Mesh& mesh, const Mesh* crossing_free) {
    MeshReport r = check(mesh, crossing_free);
    r.made = true;
    return r;
}

void trace_crossings(const TetOut& out, const char* stage) {
    Mesh m;
    m.nodes.assign(out.P.begin(), out.P.end());
    m.tets = out.tets;
    m.tet_labels = out.labels;
    std::vector<int32_t> tris, labels;
    region_surfaces(m, tris, labels);
    std::vector<std::pair<int32_t, int32_t>> pairs;
    const uint64_t n = self_intersections(m.nodes, tris, &pairs, 20);
    log_fprintf(stderr, "[xtrace] %-16s %zu crossing pairs\n", stage, size_t(n));
    auto describe = [&](int32_t t) {
        const int32_t* v = &tris[3 * size_t(t)];
        double c[3] = {0, 0, 0};
        for (int k = 0; k < 3; ++k)
            for (int a = 0; a < 3; ++a) c[a] += m.nodes[3 * size_t(v[k]) + size_t(a)] / 3;
        char text[160];
        std::snprintf(text, sizeof text, "nodes %d %d %d, labels %d|%d, at %.2f %.2f %.2f", v[0], v[1], v[2],
                      labels[2 * size_t(t)], labels[2 * size_t(t) + 1], c[0], c[1], c[2]);
        return std::string(text);
    };
    for (const auto& [a, b] : pairs)
        log_fprintf(stderr, "[xtrace]   %s  x  %s\n", describe(a).c_str(), describe(b).c_str());
}

void print_report(const MeshReport& r, const std::string& name) {
    log_fprintf(stderr, "[check] %s: %zu nodes, %zu tets, %zu triangles%s\n", name.c_str(),
                size_t(r.nodes), size_t(r.tets), size_t(r.triangles),
                r.tets != 0 && r.triangles == 0 ? " (region surfaces from the tets)" : "");
    if (r.tets != 0) {
        log_fprintf(stderr,
                    "[check] tets: %zu inverted, %zu flat; min dihedral %.2f deg, slivers <10: %zu; "
                    "Joe-Liu min %.3f p5 %.3f median %.3f; volume %.6g, largest tet %.4g\n",
                    size_t(r.inverted), size_t(r.flat), r.min_dihedral, size_t(r.slivers),
                    r.joe_liu_min, r.joe_liu_p5, r.joe_liu_median, r.volume, r.largest_tet);
        // Shown when some label above 0 is present.
        if (!r.volume_per_label.empty() && r.volume_per_label.back().first > 0) {
            std::string text;
            for (const auto& [label, vol] : r.volume_per_label) {
                if (!(vol > 0)) continue;
                char piece[64];
                std::snprintf(piece, sizeof piece, " %zu:%.6g", size_t(label), vol);
                text += piece;
            }
            if (!text.empty()) log_fprintf(stderr, "[check] volume per label:%s\n", text.c_str());
        }
    }
    if (r.nonfinite_nodes != 0)
        log_fprintf(stderr, "[check] nodes: %zu with a coordinate that is not a finite number\n",
                    size_t(r.nonfinite_nodes));
    if (r.unmeasured != 0)
        log_fprintf(stderr,
                    "[check] tets: %zu not flat but without a measurable volume (a corner not finite, or "
                    "a volume out of the number range)\n",
                    size_t(r.unmeasured));
    log_fprintf(stderr,
                "[check] surface: %zu open edges, %zu junction edges, %zu region-boundary edges not "
                "closed, %zu self-intersections\n",
                size_t(r.open_edges), size_t(r.junction_edges), size_t(r.unclosed_edges),
                size_t(r.self_intersections));
    if (r.degenerate_triangles != 0)
        log_fprintf(stderr,
                    "[check] surface: %zu degenerate triangles (a repeated corner), left out of the "
                    "self-intersection test\n",
                    size_t(r.degenerate_triangles));
    for (const auto& [a, b] : r.crossing_pairs)
        log_fprintf(stderr, "[check]   triangles %d and %d cross\n", a + 1, b + 1);
    if (r.made && !has_volume(r)) log_fprintf(stderr, "[check] no tet with a measurable volume\n");
    log_fprintf(stderr, "[check] %s\n", has_problems(r) ? "PROBLEMS FOUND" : "OK");
}

}  // namespace tn
