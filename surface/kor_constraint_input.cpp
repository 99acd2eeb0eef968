// Constraint input preparation: exact vertex merge, degenerate and repeated
// triangles dropped, median-split vertex order.
//
// Vectors stand in for malloc and qsort, and every order stays as the
// comparators define it. Equal vertices are grouped by hashing their
// coordinates (-0.0 hashed as 0.0) and only the groups are sorted: distinct
// points have one lexicographic order whatever sorts them, and each group
// keeps the coordinates of its first node in input order (equal coordinates
// differ at most in the sign of a zero). The groups are sorted by a radix
// sort of order-preserving keys of x, points of equal x then by y and z.
// Repeated triangles are found by a counting sort on the first id and a
// small sort on the other two inside each bucket, which leaves triOrder's
// order. The median split partitions each range around its median
// (nth_element): the two halves hold the same records as after a full sort
// of the range, and only the order among equal coordinates, which no caller
// may rely on, can differ.
//
// Large inputs (from 65,536 vertices or triangles) use every core (the
// pool's threads) where the result cannot depend on it: the median split's
// ranges below its first levels, and the triangle filter in blocks; smaller
// ones run on the calling thread, which costs less than waking the workers
// and waiting for the slowest. Every output is that of one thread.
//
// Memory: the split's records are made in the output coordinates' storage
// and become the coordinates in place; each working array is released
// before the next stage makes its own.
//
// Speed: on a virtual machine the first touch of a 4 KiB page costs tens of
// microseconds, more than the work done on it, so the working arrays are
// uninitialised, the large ones on huge pages, and each is released as soon
// as it is dead so that the next one reuses its pages.
#include "surface/kor_constraint_input.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kit/kit_error.h"
#include "planar/kor_delaunay2d.h"
#include "pool/fresh_array.h"
#include "pool/parallel_for.h"
#include "surface/detail/median_split.h"

namespace tn {
namespace {

// Counts and ids are 32-bit; the largest value marks the ghost vertex and
// the repeat filler, so it is no valid count.
constexpr uint64_t kMaxCount = 0xFFFFFFFFu;
constexpr uint32_t kEmpty = 0xFFFFFFFFu;

inline int sign_of_difference(double a, double b) {
    const double d = a - b;
    return d > 0 ? 1 : (d < 0 ? -1 : 0);
}

inline int compare_vertices(const input_vertex_t& a, const input_vertex_t& b) {
    return 4 * sign_of_difference(a.x, b.x) + 2 * sign_of_difference(a.y, b.y) + sign_of_difference(a.z, b.z);
}

// An uninitialised working array: on huge pages from 1 MiB on (smaller
// ones would round a small run's memory up to a huge page).
template <class X>
HugeArray<X> work_array(size_t n) {
    constexpr size_t kHugeFrom = size_t(1) << 20;
    if (n * sizeof(X) >= kHugeFrom) return huge_array<X>(n);
    void* p = std::malloc(std::max<size_t>(n, 1) * sizeof(X));
    if (p == nullptr) throw std::bad_alloc();
    return HugeArray<X>(static_cast<X*>(p));
}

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

// Unsigned keys in the order of the (finite) doubles; -0.0 and 0.0 equal.
inline uint64_t order_key(double d) {
    const uint64_t bits = zero_signed_bits(d);
    return bits >> 63 ? ~bits : bits | (uint64_t(1) << 63);
}

inline uint64_t coordinate_hash(const double* p) {
    uint64_t h = zero_signed_bits(p[0]) * 0x9E3779B97F4A7C15ull;
    h = (h ^ (h >> 29) ^ zero_signed_bits(p[1])) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 31) ^ zero_signed_bits(p[2])) * 0x94D049BB133111EBull;
    return h ^ (h >> 32);
}

inline bool same_point(const double* p, const double* q) { return p[0] == q[0] && p[1] == q[1] && p[2] == q[2]; }

// The nodes grouped by equal coordinates, the groups numbered in the order
// of first appearance. group: per node, its group; first: per group, its
// first node.
struct EqualNodes {
    HugeArray<uint32_t> group;
    HugeArray<uint32_t> first;
    uint32_t groups = 0;
};

// Open addressing over node ids (kEmpty: empty), at most half full; a slot
// holds the first node of its group, whose coordinates decide equality.
class EqualNodeTable {
public:
    // slots: the starting size, a power of two (0: room for every node to
    // be distinct up to 2^21 nodes; above, for a few millions: larger soups
    // repeat their corners, and the table grows).
    EqualNodeTable(const double* xyz, size_t nodes, size_t slots) : xyz_(xyz) {
        resize(slots != 0 ? std::bit_ceil(slots) : std::bit_ceil(std::clamp<size_t>(2 * nodes, 64, size_t(1) << 22)));
    }

    size_t slot_of(const double* p) const { return coordinate_hash(p) & mask_; }
    void prefetch(const double* p) const { __builtin_prefetch(&slots_[slot_of(p)]); }

    // The slot holding p's group, or the empty slot where it goes.
    size_t find(const double* p) const {
        size_t slot = slot_of(p);
        for (;; slot = (slot + 1) & mask_) {
            const uint32_t m = slots_[slot];
            if (m == kEmpty || same_point(xyz_ + 3 * size_t(m), p)) return slot;
        }
    }
    uint32_t at(size_t slot) const { return slots_[slot]; }
    void set(size_t slot, uint32_t node) { slots_[slot] = node; }

    // Doubles the table when `groups` would fill it more than half.
    bool grow_for(size_t groups, const uint32_t* first) {
        if (2 * groups <= capacity_) return false;
        resize(2 * capacity_);
        for (size_t g = 0; g + 1 < groups; ++g) {
            size_t slot = slot_of(xyz_ + 3 * size_t(first[g]));
            while (slots_[slot] != kEmpty) slot = (slot + 1) & mask_;
            slots_[slot] = first[g];
        }
        return true;
    }

private:
    void resize(size_t capacity) {
        slots_ = {};
        slots_ = work_array<uint32_t>(capacity);
        std::fill_n(slots_.get(), capacity, kEmpty);
        capacity_ = capacity;
        mask_ = capacity - 1;
    }
    const double* xyz_;
    HugeArray<uint32_t> slots_;
    size_t capacity_ = 0, mask_ = 0;
};

EqualNodes group_equal_nodes(const double* xyz, uint32_t n, size_t table_slots) {
    EqualNodes r;
    r.group = work_array<uint32_t>(n);
    r.first = work_array<uint32_t>(n);
    EqualNodeTable table(xyz, n, table_slots);
    // Two stages ahead of the probe: the slot is fetched kAhead nodes
    // before, the node it holds (the likely match) half as many.
    constexpr uint32_t kAhead = 16;
    auto point = [&](uint32_t i) { return xyz + 3 * size_t(i); };
    auto fetch_candidate = [&](uint32_t i) {
        const uint32_t m = table.at(table.slot_of(point(i)));
        if (m == kEmpty) return;
        __builtin_prefetch(point(m));
        __builtin_prefetch(&r.group[m]);
    };
    for (uint32_t i = 0; i < n; ++i) {
        if (i + kAhead < n) table.prefetch(point(i + kAhead));
        if (i + kAhead / 2 < n) fetch_candidate(i + kAhead / 2);
        const double* p = point(i);
        const size_t slot = table.find(p);
        const uint32_t m = table.at(slot);
        if (m != kEmpty) {
            r.group[i] = r.group[m];
            continue;
        }
        r.group[i] = r.groups;
        r.first[r.groups++] = i;
        table.set(table.grow_for(r.groups, r.first.get()) ? table.find(p) : slot, i);
    }
    return r;
}

// A sort record: a 64-bit key and the entry it belongs to.
struct KeyedId {
    uint64_t key;
    uint32_t id;
};

// Sorts a[0, n) by key (least significant digit first, 11 bits a pass,
// passes whose digit all keys share skipped); tmp holds n records. Returns
// the array that holds the result (a or tmp).
KeyedId* radix_sort(KeyedId* a, KeyedId* tmp, size_t n) {
    constexpr int kBits = 11, kPasses = (64 + kBits - 1) / kBits;
    constexpr size_t kBuckets = size_t(1) << kBits;
    static_assert(kPasses * kBits >= 64);
    std::vector<uint32_t> count(kPasses * kBuckets, 0);
    for (size_t i = 0; i < n; ++i)
        for (int p = 0; p < kPasses; ++p) ++count[p * kBuckets + ((a[i].key >> (p * kBits)) & (kBuckets - 1))];
    for (int p = 0; p < kPasses; ++p) {
        uint32_t* c = count.data() + p * kBuckets;
        if (n == 0 || c[(a[0].key >> (p * kBits)) & (kBuckets - 1)] == n) continue;  // one digit only
        uint32_t sum = 0;
        for (size_t b = 0; b < kBuckets; ++b) {
            const uint32_t k = c[b];
            c[b] = sum;
            sum += k;
        }
        for (size_t i = 0; i < n; ++i) tmp[c[(a[i].key >> (p * kBits)) & (kBuckets - 1)]++] = a[i];
        std::swap(a, tmp);
    }
    return a;
}

// Below this many groups a comparison sort of the keys beats the radix
// sort, whose six passes each clear and sum 2048 counters (passes whose
// digit all keys share are skipped: cheese's 8,629 x keys sort in 0.55 of
// the comparison sort's time).
constexpr uint32_t kRadixFrom = 1u << 12;

// a[0, n) sorted by less: insertion up to 16 records (short runs are the
// common case, where it beats the library sort's setup), else std::sort.
// Where it is used, records with equal keys are equal (repeated triangles)
// or do not occur (distinct points), so either gives the one order.
template <class T, class Less>
void insertion_sort_small(T* a, size_t n, Less less) {
    if (n > 16) {
        std::sort(a, a + n, less);
        return;
    }
    for (size_t i = 1; i < n; ++i) {
        const T x = a[i];
        size_t j = i;
        for (; j > 0 && less(x, a[j - 1]); --j) a[j] = a[j - 1];
        a[j] = x;
    }
}

// The groups in ascending (x, y, z) order: per place, its group. The order
// of equal keys does not matter: runs of equal x are then sorted by y and z,
// and distinct points have one order.
HugeArray<uint32_t> lexicographic_order(const double* xyz, const EqualNodes& nodes) {
    const uint32_t d = nodes.groups;
    HugeArray<KeyedId> keys = work_array<KeyedId>(d), tmp = work_array<KeyedId>(d);
    for (uint32_t g = 0; g < d; ++g) keys[g] = {order_key(xyz[3 * size_t(nodes.first[g])]), g};
    const KeyedId* sorted = keys.get();
    if (d >= kRadixFrom)
        sorted = radix_sort(keys.get(), tmp.get(), d);
    else
        std::sort(keys.get(), keys.get() + d, [](const KeyedId& a, const KeyedId& b) { return a.key < b.key; });
    HugeArray<uint32_t> order = work_array<uint32_t>(d);
    for (uint32_t s = 0; s < d; ++s) order[s] = sorted[s].id;
    // Runs of equal x by y, then z: one 128-bit key of the two order keys
    // a group, so that each comparison is one integer comparison.
    struct YZKey {
        unsigned __int128 key;
        uint32_t id;
    };
    std::vector<YZKey> run;
    for (uint32_t begin = 0; begin < d;) {
        uint32_t end = begin + 1;
        while (end < d && sorted[end].key == sorted[begin].key) ++end;
        if (end - begin > 1) {
            run.resize(end - begin);
            for (uint32_t s = begin; s < end; ++s) {
                const double* p = xyz + 3 * size_t(nodes.first[order[s]]);
                run[s - begin] = {static_cast<unsigned __int128>(order_key(p[1])) << 64 | order_key(p[2]), order[s]};
            }
            insertion_sort_small(run.data(), run.size(), [](const YZKey& a, const YZKey& b) { return a.key < b.key; });
            for (uint32_t s = begin; s < end; ++s) order[s] = run[s - begin].id;
        }
        begin = end;
    }
    return order;
}

// True when p, q, r are collinear in the projection on axes (u, v), exactly.
inline bool collinear_in(const double* p, const double* q, const double* r, int u, int v) {
    // A difference of two finite doubles is 0 exactly when they are equal,
    // so a zero factor makes its product exactly 0.
    const double qu = q[u] - p[u], qv = q[v] - p[v], ru = r[u] - p[u], rv = r[v] - p[v];
    const bool l_zero = qu == 0 || rv == 0, m_zero = qv == 0 || ru == 0;
    if (l_zero || m_zero) return l_zero && m_zero;
    return orient2d_filtered(p[u], p[v], q[u], q[v], r[u], r[v]) == 0;
}

// Threads for a loop over `items` entries: every core from `from` on, else
// the calling thread alone (fewer cost less than waking the workers).
int threads_for(uint64_t items, uint64_t from) { return items >= from ? 0 : 1; }

// The triangles renamed to the sorted groups' ids, degenerate ones dropped,
// in kept (3 ids a triangle, input order). Returns the dropped count. On
// every core in blocks of triangles: each block writes what it keeps at its
// own start in kept, then the blocks are moved together in order.
uint64_t rename_and_filter(const double* xyz, uint32_t n, const uint32_t* triangles, uint64_t triangle_count,
                           const uint32_t* place_of_node, std::vector<uint32_t>& kept) {
    kept.clear();
    if (n == 0) return 0;
    resize_fresh(kept, 3 * triangle_count);
    constexpr uint64_t kBlock = 1024;
    const uint64_t blocks = (triangle_count + kBlock - 1) / kBlock;
    std::vector<uint32_t> kept_in_block(blocks);
    // Refused once, by the caller (the hook sees one failure).
    std::atomic<bool> out_of_range{false};
    pool::parallel_for_ranges(triangle_count, kBlock, threads_for(triangle_count, 64 * kBlock), [&](uint64_t begin, uint64_t end) {
        uint32_t* out = kept.data() + 3 * begin;
        for (uint64_t t = begin; t < end; ++t) {
            const uint32_t* c = triangles + 3 * t;
            if (c[0] >= n || c[1] >= n || c[2] >= n) {
                out_of_range.store(true, std::memory_order_relaxed);
                return;
            }
            if (misAlignment(xyz + 3 * size_t(c[0]), xyz + 3 * size_t(c[1]), xyz + 3 * size_t(c[2]))) {
                out[0] = place_of_node[c[0]];
                out[1] = place_of_node[c[1]];
                out[2] = place_of_node[c[2]];
                out += 3;
            }
        }
        kept_in_block[begin / kBlock] = uint32_t((out - (kept.data() + 3 * begin)) / 3);
    });
    if (out_of_range.load())
        ip_error("Input file has a triangle with a vertex index out of range\n", KitRefusal::InvalidInput);
    uint64_t at = 0;
    for (uint64_t b = 0; b < blocks; ++b) {
        if (at != 3 * b * kBlock)
            std::memmove(kept.data() + at, kept.data() + 3 * b * kBlock, 3 * size_t(kept_in_block[b]) * sizeof(uint32_t));
        at += 3 * uint64_t(kept_in_block[b]);
    }
    kept.resize(at);
    return triangle_count - at / 3;
}

void report_dropped(uint64_t dropped) {
    if (dropped == 0) return;
    std::printf("[cdt] dropped %llu degenerate constraint triangle(s)\n", static_cast<unsigned long long>(dropped));
    std::fflush(stdout);
}

// kept (3 ids a triangle, each below vertex_count) put in triOrder's order
// with each run of equal triangles cut to one. Changes: kept.
void sort_without_repeats(uint32_t vertex_count, std::vector<uint32_t>& kept) {
    // Counting sort on the first id, then each bucket by the other two.
    const size_t count = kept.size() / 3;
    HugeArray<uint32_t> start = work_array<uint32_t>(size_t(vertex_count) + 1);
    std::fill_n(start.get(), size_t(vertex_count) + 1, 0u);
    const uint32_t* t = kept.data();
    for (size_t i = 0; i < count; ++i) ++start[t[3 * i] + 1];
    for (uint32_t v = 0; v < vertex_count; ++v) start[v + 1] += start[v];
    HugeArray<uint64_t> rest = work_array<uint64_t>(count);
    for (size_t i = 0; i < count; ++i) rest[start[t[3 * i]]++] = uint64_t(t[3 * i + 1]) << 32 | t[3 * i + 2];
    // start[v] is now bucket v's end. Each bucket sorted and cut to its
    // distinct entries.
    uint32_t* out = kept.data();
    uint32_t begin = 0;
    for (uint32_t v = 0; v < vertex_count; ++v) {
        const uint32_t end = start[v];
        uint64_t* b = rest.get() + begin;
        const uint32_t size = end - begin;
        insertion_sort_small(b, size, [](uint64_t p, uint64_t q) { return p < q; });
        for (uint32_t i = 0; i < size; ++i) {
            if (i > 0 && b[i] == b[i - 1]) continue;
            *out++ = v;
            *out++ = uint32_t(b[i] >> 32);
            *out++ = uint32_t(b[i]);
        }
        begin = end;
    }
    kept.resize(size_t(out - kept.data()));
}

// Grouping, sorting and the triangle pass shared by read_nodes_and_constraints
// and inputPLC::postProcess. node_of_place: per unique vertex (ascending
// (x, y, z)), the node whose coordinates it keeps.
struct Cleaned {
    HugeArray<uint32_t> node_of_place;
    uint32_t unique_count = 0;
    std::vector<uint32_t> kept;
};

Cleaned clean_input(const double* xyz, uint64_t vertex_count, const uint32_t* triangles, uint64_t triangle_count,
                    bool verbose, size_t node_table_slots = 0) {
    check_input(xyz, vertex_count, triangle_count);
    const uint32_t n = uint32_t(vertex_count);
    Cleaned r;
    EqualNodes nodes = group_equal_nodes(xyz, n, node_table_slots);
    r.unique_count = nodes.groups;
    r.node_of_place = lexicographic_order(xyz, nodes);
    if (verbose) std::printf("Using %u unique vertices\n", unsigned(r.unique_count));
    // group -> place, then node -> place in the group array.
    {
        HugeArray<uint32_t> place = work_array<uint32_t>(r.unique_count);
        for (uint32_t s = 0; s < r.unique_count; ++s) {
            place[r.node_of_place[s]] = s;
            r.node_of_place[s] = nodes.first[r.node_of_place[s]];
        }
        nodes.first = {};
        for (uint32_t i = 0; i < n; ++i) nodes.group[i] = place[nodes.group[i]];
    }
    report_dropped(rename_and_filter(xyz, n, triangles, triangle_count, nodes.group.get(), r.kept));
    nodes = {};
    sort_without_repeats(r.unique_count, r.kept);
    if (verbose) std::printf("Using %u non-degenerate constraints\n", unsigned(r.kept.size() / 3));
    return r;
}

// Median-split order of the records, then coordinates written in it and
// triangles renumbered. Changes: coordinates (3 a vertex), triangles.
void write_in_split_order(reVertex* v, uint32_t vertex_count, double* coordinates, uint32_t* triangles,
                          uint64_t triangle_count) {
    {
        HugeArray<uint32_t> scratch = work_array<uint32_t>(median_detail::parallel_split_scratch_size(vertex_count));
        median_detail::median_split_on_cores(v, vertex_count, scratch.get(), 0);
    }
    HugeArray<uint32_t> map = work_array<uint32_t>(vertex_count);
    for (uint32_t j = 0; j < vertex_count; ++j) {
        map[v[j].index] = j;
        coordinates[3 * size_t(j)] = v[j].x;
        coordinates[3 * size_t(j) + 1] = v[j].y;
        coordinates[3 * size_t(j) + 2] = v[j].z;
    }
    for (uint64_t t = 0; t < 3 * triangle_count; ++t) triangles[t] = map[triangles[t]];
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
    return !collinear_in(p, q, r, 0, 1) || !collinear_in(p, q, r, 1, 2) || !collinear_in(p, q, r, 0, 2);
}

void read_nodes_and_constraints(const double* coordinates, uint64_t vertex_count, const uint32_t* triangles,
                                uint64_t triangle_count, std::vector<input_vertex_t>& unique,
                                std::vector<uint32_t>& kept, bool verbose, size_t node_table_slots) {
    Cleaned c = clean_input(coordinates, vertex_count, triangles, triangle_count, verbose, node_table_slots);
    unique.resize(c.unique_count);
    for (uint32_t s = 0; s < c.unique_count; ++s) {
        const uint32_t m = c.node_of_place[s];
        const double* p = coordinates + 3 * size_t(m);
        unique[s] = {p[0], p[1], p[2], m};
    }
    kept = std::move(c.kept);
}

void reorderVertices(double* coordinates, uint32_t vertex_count, uint32_t* triangles, uint64_t triangle_count) {
    HugeArray<reVertex> v = work_array<reVertex>(vertex_count);
    for (uint32_t i = 0; i < vertex_count; ++i)
        v[i] = {coordinates[3 * size_t(i)], coordinates[3 * size_t(i) + 1], coordinates[3 * size_t(i) + 2], i};
    write_in_split_order(v.get(), vertex_count, coordinates, triangles, triangle_count);
}

void inputPLC::postProcess(const double* in_coordinates, uint64_t vertex_count, const uint32_t* in_triangles,
                           uint64_t triangle_count, bool verbose) {
    Cleaned c = clean_input(in_coordinates, vertex_count, in_triangles, triangle_count, verbose);
    if (verbose) std::printf("Valid input built\n");
    if (c.unique_count == 0) ip_error("Input file has no valid vertices\n", KitRefusal::NoValidVertices);
    if (c.kept.empty()) ip_error("Input file has no valid triangles\n", KitRefusal::NoValidTriangles);
    const uint32_t d = c.unique_count;
    triangles = std::move(c.kept);
    // The split records are made in the output's own storage, 4 doubles a
    // record, and become its coordinates in place: the coordinates are never
    // held twice (the storage keeps room for d more doubles).
    static_assert(sizeof(reVertex) == 4 * sizeof(double) && alignof(reVertex) == alignof(double));
    coordinates.clear();
    resize_fresh(coordinates, 4 * size_t(d));
    reVertex* v = reinterpret_cast<reVertex*>(coordinates.data());
    for (uint32_t s = 0; s < d; ++s) {
        const double* p = in_coordinates + 3 * size_t(c.node_of_place[s]);
        const reVertex r{p[0], p[1], p[2], s};
        std::memcpy(static_cast<void*>(v + s), &r, sizeof r);
    }
    c.node_of_place = {};
    {
        HugeArray<uint32_t> scratch = work_array<uint32_t>(median_detail::parallel_split_scratch_size(d));
        median_detail::median_split_on_cores(v, d, scratch.get(), 0);
    }
    // Record j's x, y, z go to doubles 3j to 3j + 2, which end before record
    // j + 1 starts; each record is read whole before its place is written.
    HugeArray<uint32_t> map = work_array<uint32_t>(d);
    for (uint32_t j = 0; j < d; ++j) {
        reVertex r;
        std::memcpy(&r, static_cast<const void*>(v + j), sizeof r);
        map[r.index] = j;
        const double xyz[3] = {r.x, r.y, r.z};
        std::memcpy(coordinates.data() + 3 * size_t(j), xyz, sizeof xyz);
    }
    coordinates.resize(3 * size_t(d));
    for (uint32_t& id : triangles) id = map[id];
}

}  // namespace tn
