// Constraint input preparation: exact vertex merge, degenerate and repeated
// triangles dropped, median-split vertex order.
//
// Vectors stand in for malloc and qsort, and every order stays as the
// comparators define it. Equal vertices are grouped by hashing their
// coordinates (-0.0 hashed as 0.0) and only the groups are sorted: distinct
// points have one lexicographic order whatever sorts them, and each group
// keeps the coordinates of its first node in input order (equal coordinates
// differ at most in the sign of a zero). Repeated triangles are found by a
// counting sort on the first id and a small sort on the other two inside
// each bucket, which leaves triOrder's order. The median split partitions
// each range around its median (nth_element): the two halves hold the same
// records as after a full sort of the range, and only the order among equal
// coordinates, which no caller may rely on, can differ.
#include "surface/kor_constraint_input.h"

#include <algorithm>
#include <bit>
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

// Finite coordinates only; -0.0 and 0.0 give the same bits.
inline uint64_t zero_signed_bits(double d) {
    d += 0.0;
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
}

inline uint64_t coordinate_hash(const double* p) {
    uint64_t h = zero_signed_bits(p[0]) * 0x9E3779B97F4A7C15ull;
    h = (h ^ (h >> 29) ^ zero_signed_bits(p[1])) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 31) ^ zero_signed_bits(p[2])) * 0x94D049BB133111EBull;
    return h ^ (h >> 32);
}

// The nodes grouped by equal coordinates. group: per node, its group, in
// the order of first appearance; first: per group, its first node's
// coordinates and input index.
struct EqualNodes {
    std::vector<uint32_t> group;
    std::vector<input_vertex_t> first;
};

// Open addressing over group ids (kFiller: empty), at most half full.
class EqualNodeTable {
public:
    explicit EqualNodeTable(size_t nodes) { resize(std::bit_ceil(std::clamp<size_t>(nodes, 64, size_t(1) << 16))); }

    // The group of p, or a new group (its id pushed into first) when none holds p.
    uint32_t find_or_add(const double* p, uint32_t node, std::vector<input_vertex_t>& first) {
        size_t slot = coordinate_hash(p) & mask_;
        for (;; slot = (slot + 1) & mask_) {
            const uint32_t g = slots_[slot];
            if (g == kFiller) break;
            const input_vertex_t& f = first[g];
            if (f.x == p[0] && f.y == p[1] && f.z == p[2]) return g;
        }
        const uint32_t g = uint32_t(first.size());
        first.push_back({p[0], p[1], p[2], node});
        slots_[slot] = g;
        if (2 * first.size() > slots_.size()) grow(first);
        return g;
    }

private:
    void resize(size_t capacity) {
        slots_.assign(capacity, kFiller);
        mask_ = capacity - 1;
    }
    void grow(const std::vector<input_vertex_t>& first) {
        resize(2 * slots_.size());
        for (uint32_t g = 0; g < first.size(); ++g) {
            const double p[3] = {first[g].x, first[g].y, first[g].z};
            size_t slot = coordinate_hash(p) & mask_;
            while (slots_[slot] != kFiller) slot = (slot + 1) & mask_;
            slots_[slot] = g;
        }
    }
    std::vector<uint32_t> slots_;
    size_t mask_ = 0;
};

EqualNodes group_equal_nodes(const double* coordinates, uint32_t n) {
    EqualNodes r;
    r.group.resize(n);
    EqualNodeTable table(n);
    for (uint32_t i = 0; i < n; ++i) r.group[i] = table.find_or_add(coordinates + 3 * size_t(i), i, r.first);
    return r;
}

// unique: the groups' first nodes in ascending (x, y, z) order; group: per
// node, its group's place in unique.
void sort_equal_node_groups(EqualNodes& nodes, std::vector<input_vertex_t>& unique) {
    unique = std::move(nodes.first);
    unique.shrink_to_fit();
    std::sort(unique.begin(), unique.end(), [](const input_vertex_t& a, const input_vertex_t& b) {
        if (a.x != b.x) return a.x < b.x;
        if (a.y != b.y) return a.y < b.y;
        return a.z < b.z;
    });
    std::vector<uint32_t> place(unique.size());
    for (uint32_t s = 0; s < unique.size(); ++s) place[nodes.group[unique[s].index]] = s;
    for (uint32_t& g : nodes.group) g = place[g];
}

// The triangles in triOrder's order with each run of equal ones cut to one,
// written to kept (3 ids each); tris is released. Every id must be below
// vertex_count.
void sort_without_repeats(std::vector<Triangle>&& tris, uint32_t vertex_count, std::vector<uint32_t>& kept) {
    // Counting sort on the first id, then each bucket by the other two.
    std::vector<uint32_t> start(size_t(vertex_count) + 1, 0);
    for (const Triangle& t : tris) ++start[t.v[0] + 1];
    for (uint32_t v = 0; v < vertex_count; ++v) start[v + 1] += start[v];
    std::vector<uint64_t> rest(tris.size());
    {
        std::vector<uint32_t> next(start.begin(), start.end() - 1);
        for (const Triangle& t : tris) rest[next[t.v[0]]++] = uint64_t(t.v[1]) << 32 | t.v[2];
    }
    tris = {};
    // Each bucket sorted and cut to its distinct entries, moved down in place.
    uint32_t written = 0;
    for (uint32_t v = 0; v < vertex_count; ++v) {
        const uint32_t begin = start[v], end = start[v + 1];
        std::sort(rest.begin() + begin, rest.begin() + end);
        start[v] = written;
        for (uint32_t i = begin; i < end; ++i)
            if (i == begin || rest[i] != rest[written - 1]) rest[written++] = rest[i];
    }
    start[vertex_count] = written;
    kept.resize(3 * size_t(written));
    uint32_t* out = kept.data();
    for (uint32_t v = 0; v < vertex_count; ++v)
        for (uint32_t i = start[v]; i < start[v + 1]; ++i) {
            *out++ = v;
            *out++ = uint32_t(rest[i] >> 32);
            *out++ = uint32_t(rest[i]);
        }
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

void read_nodes_and_constraints(const double* coordinates, uint64_t vertex_count, const uint32_t* triangles,
                                uint64_t triangle_count, std::vector<input_vertex_t>& unique,
                                std::vector<uint32_t>& kept, bool verbose) {
    check_input(coordinates, vertex_count, triangle_count);
    const uint32_t n = uint32_t(vertex_count);
    unique.clear();
    kept.clear();
    EqualNodes nodes = group_equal_nodes(coordinates, n);
    sort_equal_node_groups(nodes, unique);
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
                tri.v[k] = nodes.group[c];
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
    nodes = {};
    sort_without_repeats(std::move(tris), uint32_t(unique.size()), kept);
    if (verbose) std::printf("Using %u non-degenerate constraints\n", unsigned(kept.size() / 3));
}

namespace {

// nth_element by one axis, with the comparator inlined.
void split_at(std::vector<reVertex>::iterator begin, std::vector<reVertex>::iterator mid,
              std::vector<reVertex>::iterator end, int axis) {
    if (axis == 0)
        std::nth_element(begin, mid, end, [](const reVertex& a, const reVertex& b) { return reVertex::lessThanOnX(a, b); });
    else if (axis == 1)
        std::nth_element(begin, mid, end, [](const reVertex& a, const reVertex& b) { return reVertex::lessThanOnY(a, b); });
    else
        std::nth_element(begin, mid, end, [](const reVertex& a, const reVertex& b) { return reVertex::lessThanOnZ(a, b); });
}

}  // namespace

void reorderVertices(double* coordinates, uint32_t vertex_count, uint32_t* triangles, uint64_t triangle_count) {
    std::vector<reVertex> v(vertex_count);
    for (uint32_t i = 0; i < vertex_count; ++i)
        v[i] = {coordinates[3 * size_t(i)], coordinates[3 * size_t(i) + 1], coordinates[3 * size_t(i) + 2], i};
    struct Range {
        uint32_t begin, end;
        int axis;
    };
    // Levels one after another; the ranges of one level are disjoint.
    std::vector<Range> level{{0, vertex_count, 0}}, next;
    while (!level.empty()) {
        next.clear();
        for (const Range& r : level) {
            const uint32_t mid = uint32_t((uint64_t(r.begin) + r.end) / 2);
            if (mid == r.begin || mid == r.end) continue;
            split_at(v.begin() + r.begin, v.begin() + mid, v.begin() + r.end, r.axis);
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
