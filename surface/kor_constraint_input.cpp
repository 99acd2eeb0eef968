// Constraint input preparation: exact vertex merge by one lexicographic sort,
// degenerate and repeated triangles dropped, median-split vertex order.
//
// Vectors and std::sort / std::nth_element stand in for malloc and qsort;
// every order stays as the comparators define it. The repeat removal marks
// all but the last of each run of equal triangles and compacts the sorted
// list keeping its order, which is what a second sort would leave. The
// median split partitions each range around its median (nth_element): the
// two halves hold the same records as after a full sort of the range, and
// only the order among equal coordinates, which no caller may rely on, can
// differ.
#include "surface/kor_constraint_input.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "kit/kit_error.h"
#include "planar/kor_delaunay2d.h"

namespace tn {
namespace {

// Counts and ids are 32-bit; the largest value marks the ghost vertex and
// the repeat filler, so it is no valid count.
constexpr uint64_t kMaxCount = 0xFFFFFFFFu;
constexpr uint32_t kFiller = 0xFFFFFFFFu;

inline int sign_of_difference(double a, double b) {
    const double d = a - b;
    return d > 0 ? 1 : (d < 0 ? -1 : 0);
}

inline int compare_vertices(const input_vertex_t& a, const input_vertex_t& b) {
    return 4 * sign_of_difference(a.x, b.x) + 2 * sign_of_difference(a.y, b.y) + sign_of_difference(a.z, b.z);
}

inline bool same_triangle(const uint32_t* a, const uint32_t* b) {
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

struct Triangle {
    uint32_t v[3];
};

void check_input(const double* coordinates, uint64_t vertex_count, uint64_t triangle_count) {
    if (vertex_count >= kMaxCount) ip_error("Input file has too many vertices\n", KitRefusal::InvalidInput);
    if (triangle_count >= kMaxCount) ip_error("Input file has too many triangles\n", KitRefusal::InvalidInput);
    for (uint64_t i = 0; i < 3 * vertex_count; ++i)
        if (!std::isfinite(coordinates[i]))
            ip_error("Input file has a non-finite vertex coordinate\n", KitRefusal::InvalidInput);
}

// Of each run of equal triangles in the sorted list only the last stays.
void remove_repeats(std::vector<Triangle>& tris) {
    // triOrder's order: the ids compared in stored order.
    std::sort(tris.begin(), tris.end(), [](const Triangle& a, const Triangle& b) {
        if (a.v[0] != b.v[0]) return a.v[0] < b.v[0];
        if (a.v[1] != b.v[1]) return a.v[1] < b.v[1];
        return a.v[2] < b.v[2];
    });
    for (size_t i = 0; i + 1 < tris.size(); ++i)
        if (same_triangle(tris[i].v, tris[i + 1].v)) tris[i] = Triangle{{kFiller, kFiller, kFiller}};
    tris.erase(std::remove_if(tris.begin(), tris.end(), [](const Triangle& t) { return t.v[0] == kFiller; }),
               tris.end());
}

}  // namespace

int vertex_compare(const void* a, const void* b) {
    return compare_vertices(*static_cast<const input_vertex_t*>(a), *static_cast<const input_vertex_t*>(b));
}

int triOrder(const void* a, const void* b) {
    const uint32_t* s = static_cast<const uint32_t*>(a);
    const uint32_t* t = static_cast<const uint32_t*>(b);
    for (int k = 0; k < 3; ++k)
        if (s[k] != t[k]) return s[k] < t[k] ? -1 : 1;
    return 0;
}

bool misAlignment(const double* p, const double* q, const double* r) {
    // Projections (x, y), (y, z), (x, z).
    static constexpr int kAxes[3][2] = {{0, 1}, {1, 2}, {0, 2}};
    for (const auto& ax : kAxes) {
        const int u = ax[0], v = ax[1];
        if (orient2d_filtered(p[u], p[v], q[u], q[v], r[u], r[v]) != 0) return true;
    }
    return false;
}

void remove_duplicated_points(std::vector<input_vertex_t>& unique, std::vector<input_vertex_t>& vertices,
                              std::vector<uint32_t>& position, std::vector<uint32_t>& duplicates_before) {
    // The order of vertex_compare (finite coordinates: the sign of a
    // difference is that of the comparison; -0.0 == 0.0), one test at a time.
    std::sort(vertices.begin(), vertices.end(), [](const input_vertex_t& a, const input_vertex_t& b) {
        if (a.x != b.x) return a.x < b.x;
        if (a.y != b.y) return a.y < b.y;
        return a.z < b.z;
    });
    const size_t n = vertices.size();
    duplicates_before.assign(n, 0);
    position.assign(n, 0);
    unique.clear();
    if (n == 0) return;
    for (size_t s = 1; s < n; ++s) {
        const input_vertex_t &a = vertices[s - 1], &b = vertices[s];
        const bool equal = a.x == b.x && a.y == b.y && a.z == b.z;
        duplicates_before[s] = duplicates_before[s - 1] + (equal ? 1 : 0);
    }
    // Sized once: a growing vector would hold up to three times the records.
    unique.reserve(n - duplicates_before[n - 1]);
    unique.push_back(vertices[0]);
    for (size_t s = 1; s < n; ++s)
        if (duplicates_before[s] == duplicates_before[s - 1]) unique.push_back(vertices[s]);
    for (size_t s = 0; s < n; ++s) position[vertices[s].index] = uint32_t(s);
}

void read_nodes_and_constraints(const double* coordinates, uint64_t vertex_count, const uint32_t* triangles,
                                uint64_t triangle_count, std::vector<input_vertex_t>& unique,
                                std::vector<uint32_t>& kept, bool verbose) {
    check_input(coordinates, vertex_count, triangle_count);
    const uint32_t n = uint32_t(vertex_count);
    unique.clear();
    kept.clear();
    std::vector<uint32_t> position, duplicates_before;
    {
        std::vector<input_vertex_t> vertices(n);
        for (uint32_t i = 0; i < n; ++i)
            vertices[i] = {coordinates[3 * size_t(i)], coordinates[3 * size_t(i) + 1], coordinates[3 * size_t(i) + 2], i};
        if (n >= 2) {
            remove_duplicated_points(unique, vertices, position, duplicates_before);
        } else if (n == 1) {
            unique = vertices;
            position.assign(1, 0);
            duplicates_before.assign(1, 0);
        }
    }
    if (verbose) std::printf("Using %u unique vertices\n", unsigned(unique.size()));

    std::vector<Triangle> tris;
    uint64_t dropped = 0;
    if (n > 0) {
        tris.reserve(triangle_count);
        for (uint64_t t = 0; t < triangle_count; ++t) {
            Triangle tri;
            for (int k = 0; k < 3; ++k) {
                const uint32_t c = triangles[3 * t + k];
                if (c >= n)
                    ip_error("Input file has a triangle with a vertex index out of range\n",
                             KitRefusal::InvalidInput);
                const uint32_t s = position[c];
                tri.v[k] = s - duplicates_before[s];
            }
            const input_vertex_t &a = unique[tri.v[0]], &b = unique[tri.v[1]], &c = unique[tri.v[2]];
            const double pa[3] = {a.x, a.y, a.z}, pb[3] = {b.x, b.y, b.z}, pc[3] = {c.x, c.y, c.z};
            if (misAlignment(pa, pb, pc))
                tris.push_back(tri);
            else
                ++dropped;
        }
    }
    if (dropped > 0) {
        std::printf("[cdt] dropped %llu degenerate constraint triangle(s)\n", static_cast<unsigned long long>(dropped));
        std::fflush(stdout);
    }
    position = {};
    duplicates_before = {};

    remove_repeats(tris);
    kept.resize(3 * tris.size());
    if (!tris.empty()) std::memcpy(kept.data(), tris.data(), kept.size() * sizeof(uint32_t));
    if (verbose) std::printf("Using %u non-degenerate constraints\n", unsigned(tris.size()));
}

void reorderVertices(double* coordinates, uint32_t vertex_count, uint32_t* triangles, uint64_t triangle_count) {
    std::vector<reVertex> v(vertex_count);
    for (uint32_t i = 0; i < vertex_count; ++i)
        v[i] = {coordinates[3 * size_t(i)], coordinates[3 * size_t(i) + 1], coordinates[3 * size_t(i) + 2], i};
    struct Range {
        uint32_t begin, end;
        int axis;
    };
    using Less = bool (*)(const reVertex&, const reVertex&);
    const Less less[3] = {reVertex::lessThanOnX, reVertex::lessThanOnY, reVertex::lessThanOnZ};
    // Levels one after another; the ranges of one level are disjoint.
    std::vector<Range> level{{0, vertex_count, 0}}, next;
    while (!level.empty()) {
        next.clear();
        for (const Range& r : level) {
            const uint32_t mid = uint32_t((uint64_t(r.begin) + r.end) / 2);
            if (mid == r.begin || mid == r.end) continue;
            std::nth_element(v.begin() + r.begin, v.begin() + mid, v.begin() + r.end, less[r.axis]);
            const int axis = (r.axis + 1) % 3;
            next.push_back({r.begin, mid, axis});
            next.push_back({mid, r.end, axis});
        }
        level.swap(next);
    }
    std::vector<uint32_t> map(vertex_count);
    for (uint32_t j = 0; j < vertex_count; ++j) {
        map[v[j].index] = j;
        coordinates[3 * size_t(j)] = v[j].x;
        coordinates[3 * size_t(j) + 1] = v[j].y;
        coordinates[3 * size_t(j) + 2] = v[j].z;
    }
    for (uint64_t t = 0; t < 3 * triangle_count; ++t) triangles[t] = map[triangles[t]];
}

void inputPLC::postProcess(const double* in_coordinates, uint64_t vertex_count, const uint32_t* in_triangles,
                           uint64_t triangle_count, bool verbose) {
    std::vector<input_vertex_t> unique;
    std::vector<uint32_t> kept;
    read_nodes_and_constraints(in_coordinates, vertex_count, in_triangles, triangle_count, unique, kept, verbose);
    if (verbose) std::printf("Valid input built\n");
    if (unique.empty()) ip_error("Input file has no valid vertices\n", KitRefusal::NoValidVertices);
    if (kept.empty()) ip_error("Input file has no valid triangles\n", KitRefusal::NoValidTriangles);
    coordinates.resize(3 * unique.size());
    for (size_t i = 0; i < unique.size(); ++i) {
        coordinates[3 * i] = unique[i].x;
        coordinates[3 * i + 1] = unique[i].y;
        coordinates[3 * i + 2] = unique[i].z;
    }
    unique = {};
    triangles = std::move(kept);
    reorderVertices(coordinates.data(), uint32_t(coordinates.size() / 3), triangles.data(), triangles.size() / 3);
}

}  // namespace tn
