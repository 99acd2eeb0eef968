// Manifold repair of a labelled tet mesh. A pinched edge carries three or
// more interface triangles of one label pair; at each one the tets around
// the edge are grouped into wedges (same-label tets joined through faces
// that hold the edge) and the smallest eligible wedge takes another label.
// With a nest list, pieces of an outer label cut off by the repair and
// enclosed by inner labels are merged into them afterwards.
//
// Faces are matched where they start: every face's smallest node is the
// smallest or the second smallest corner of each tet that holds it, so two
// short lists per node (tets by smallest and by second smallest corner)
// hold every face in the node's group, and the groups are matched in a
// small table, node ranges over every core. Only the interface faces go on
// as edge records, bucketed by their first node. Later rounds look only at
// the tets with a changed corner, where the tets around each pinched edge
// are found too, so no node-to-tet list or face-neighbour array of the whole
// mesh is kept (the pocket merge of a nest list builds the neighbours). Work
// items are fixed ranges joined in order: the labels never depend on the
// thread count.
#include "opt/kor_manifold.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <numeric>
#include <tuple>
#include <utility>

#include "kit/tet_layout.h"
#include "opt/detail/coarse_cdt.h"
#include "pool/fresh_array.h"
#include "pool/parallel_for.h"
#include "pool/stopwatch.h"

namespace tn {

namespace {

// One pinched edge of one label pair: a < b are its nodes, lo < hi the
// labels (0 for the exterior or a tet without region).
struct Pinch {
    int32_t a, b, lo, hi;
};

bool operator<(const Pinch& x, const Pinch& y) {
    return std::tie(x.a, x.b, x.lo, x.hi) < std::tie(y.a, y.b, y.lo, y.hi);
}

constexpr uint64_t kTetGrain = 1u << 15;   // tets per work item
constexpr uint64_t kNodeGrain = 1u << 11;  // nodes per work item
constexpr int32_t kFetchAhead = 2;         // groups whose tets are fetched early

// huge_array with every value 0.
template <class X>
HugeArray<X> zeroed_array(size_t n) {
    HugeArray<X> a = huge_array<X>(n);
    std::fill(a.get(), a.get() + n, X(0));
    return a;
}

// kCornerPair[i][j]: the two corners of a tet other than i and j (i != j),
// from the edge table of the tet layout.
struct CornerPair {
    uint8_t k = 0, l = 0;
};
constexpr std::array<std::array<CornerPair, 4>, 4> corner_pairs() {
    std::array<std::array<CornerPair, 4>, 4> p{};
    for (const auto& e : kEdgeCorners) {
        p[e[0]][e[1]] = {uint8_t(e[2]), uint8_t(e[3])};
        p[e[1]][e[0]] = {uint8_t(e[2]), uint8_t(e[3])};
    }
    return p;
}
constexpr auto kCornerPair = corner_pairs();

// The tets and labels the repair works on: the caller's arrays.
struct Cells {
    size_t nt = 0;                    // tets
    const int32_t* tets = nullptr;    // #T x 4 node ids
    const int32_t* labels = nullptr;  // #T labels
    const int32_t* tet(size_t t) const { return tets + 4 * t; }
};

Cells cells_of(const std::vector<int32_t>& tets, const std::vector<int32_t>& labels) {
    return {labels.size(), tets.data(), labels.data()};
}

// Nodes referenced: the largest index plus one.
size_t node_count(const Cells& c) {
    const int32_t top = c.nt ? *std::max_element(c.tets, c.tets + 4 * c.nt) : -1;
    return size_t(top + 1);
}

// The corners of a tet holding its smallest and second smallest node (ties
// by corner index).
std::pair<size_t, size_t> low_corners(const int32_t* n) {
    size_t c0 = 0;
    for (size_t i = 1; i < 4; ++i)
        if (n[i] < n[c0]) c0 = i;
    size_t c1 = c0 == 0 ? 1 : 0;
    for (size_t i = 0; i < 4; ++i)
        if (i != c0 && n[i] < n[c1]) c1 = i;
    return {c0, c1};
}

// Tets grouped by one node each, ascending per node: a compressed list.
// Every tet is in it once, so 32-bit starts suffice.
struct TetsByNode {
    size_t nodes = 0;
    HugeArray<uint32_t> offset;  // #nodes + 1 starts into tet
    HugeArray<int32_t> tet;      // #T tet ids
    const int32_t* begin(int32_t v) const { return tet.get() + offset[size_t(v)]; }
    const int32_t* end(int32_t v) const { return tet.get() + offset[size_t(v) + 1]; }
};

// The tets by their smallest and by their second smallest corner: every
// tet holding a face lies in one of the lists of the face's smallest node.
struct LowLists {
    TetsByNode first, second;
};

// One pass counts, one places: the tets go in ascending order. (Parallel
// placing with atomic cursors and a sort per node was slower here: the
// writes are scattered either way.)
LowLists low_lists(const Cells& c, size_t nodes) {
    LowLists l;
    TetsByNode* lists[2] = {&l.first, &l.second};
    for (TetsByNode* s : lists) {
        s->nodes = nodes;
        s->offset = zeroed_array<uint32_t>(nodes + 1);
        s->tet = huge_array<int32_t>(c.nt);
    }
    for (size_t t = 0; t < c.nt; ++t) {
        const auto [c0, c1] = low_corners(c.tet(t));
        ++l.first.offset[size_t(c.tet(t)[c0]) + 1];
        ++l.second.offset[size_t(c.tet(t)[c1]) + 1];
    }
    for (TetsByNode* s : lists)
        for (size_t v = 0; v < nodes; ++v) s->offset[v + 1] += s->offset[v];
    // offset[v] is node v's cursor: it ends where node v + 1 starts.
    for (size_t t = 0; t < c.nt; ++t) {
        const auto [c0, c1] = low_corners(c.tet(t));
        l.first.tet[l.first.offset[size_t(c.tet(t)[c0])]++] = int32_t(t);
        l.second.tet[l.second.offset[size_t(c.tet(t)[c1])]++] = int32_t(t);
    }
    for (TetsByNode* s : lists) {
        for (size_t v = nodes; v > 0; --v) s->offset[v] = s->offset[v - 1];
        s->offset[0] = 0;
    }
    return l;
}

// A face whose smallest node is the group's node: its two other nodes
// x <= y, and the tet t and its corner opposite the face.
struct GroupFace {
    int32_t x, y, t, corner;
    bool paired;
};

// Matches the faces of one group by their two other nodes: open addressing
// with a generation stamp per slot, so the table is never cleared.
class FaceTable {
public:
    void start(size_t faces) {
        size_t cap = 64;
        while (cap < 2 * faces) cap *= 2;
        if (cap > key_.size()) {
            key_.assign(cap, 0);
            wait_.assign(cap, -1);
            stamp_.assign(cap, 0);
            gen_ = 0;
        }
        mask_ = key_.size() - 1;
        if (++gen_ == 0) {
            std::fill(stamp_.begin(), stamp_.end(), 0);
            gen_ = 1;
        }
    }
    // The earlier face with this key still waiting for its twin (which it
    // then no longer waits for), or -1: then `face` waits.
    int32_t pair_or_wait(uint64_t key, int32_t face) {
        size_t h = size_t((key * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
        for (; stamp_[h] == gen_; h = (h + 1) & mask_) {
            if (key_[h] != key) continue;
            const int32_t w = wait_[h];
            wait_[h] = w >= 0 ? -1 : face;
            return w;
        }
        stamp_[h] = gen_;
        key_[h] = key;
        wait_[h] = face;
        return -1;
    }

private:
    std::vector<uint64_t> key_;
    std::vector<int32_t> wait_;
    std::vector<uint32_t> stamp_;
    uint32_t gen_ = 0;
    size_t mask_ = 0;
};

// An interface triangle: its nodes n0 <= n1 <= n2 and label pair lo < hi.
struct Interface {
    int32_t n0, n1, n2, lo, hi;
};

// An interface edge from a node a to b and the triangle's label pair.
struct EdgeRecord {
    int32_t b, lo, hi;
    bool operator<(const EdgeRecord& o) const { return std::tie(b, lo, hi) < std::tie(o.b, o.lo, o.hi); }
    bool operator==(const EdgeRecord& o) const { return b == o.b && lo == o.lo && hi == o.hi; }
};

// Scratch of one work item.
struct GroupScratch {
    FaceTable table;
    std::vector<GroupFace> faces;
};

// Calls on_face(f, g) for the faces whose smallest node is v: the
// occurrences of one face are taken in slot order (4 t + corner), the first
// two share the face (g is the second), a third is alone (g null), a fourth
// shares with the third, and so on, as a sort of all faces would pair them.
template <class OnFace>
void match_group(const Cells& c, const LowLists& l, int32_t v, GroupScratch& s, OnFace on_face) {
    s.faces.clear();
    const int32_t *p = l.first.begin(v), *pe = l.first.end(v);
    const int32_t *q = l.second.begin(v), *qe = l.second.end(v);
    s.table.start(3 * size_t(pe - p) + size_t(qe - q));
    // The tets of a later group, which lie anywhere, are fetched early.
    if (size_t(v) + kFetchAhead < l.second.nodes)
        for (const int32_t* r = l.second.begin(v + kFetchAhead); r != l.second.end(v + kFetchAhead); ++r) {
            __builtin_prefetch(c.tet(size_t(*r)));
            __builtin_prefetch(c.labels + *r);
        }
    while (p != pe || q != qe) {
        // The next tet in slot order; as the smallest corner its faces at v
        // are those holding v, as the second smallest the one opposite the
        // smallest, in both lists (v twice) all four.
        const bool by_first = p != pe && (q == qe || *p <= *q), by_second = q != qe && (p == pe || *q <= *p);
        const int32_t t = by_first ? *p : *q;
        p += by_first;
        q += by_second;
        const int32_t* n = c.tet(size_t(t));
        const auto [c0, c1] = low_corners(n);
        for (size_t j = 0; j < 4; ++j) {
            if (!(j == c0 ? by_second : by_first)) continue;
            const CornerPair& o = kCornerPair[j][j == c0 ? c1 : c0];
            const int32_t x = std::min(n[o.k], n[o.l]), y = std::max(n[o.k], n[o.l]);
            const int32_t id = int32_t(s.faces.size());
            s.faces.push_back({x, y, t, int32_t(j), false});
            const int32_t w = s.table.pair_or_wait(uint64_t(uint32_t(x)) << 32 | uint32_t(y), id);
            if (w < 0) continue;
            s.faces[size_t(w)].paired = s.faces.back().paired = true;
            on_face(s.faces[size_t(w)], &s.faces.back());
        }
    }
    for (const GroupFace& f : s.faces)
        if (!f.paired) on_face(f, nullptr);
}

// The label pair of a face seen from tets t and u (u < 0: no tet across);
// a side without region counts as 0. False when the face is no interface.
inline bool interface_pair(const int32_t* labels, int32_t t, int32_t u, int32_t& lo, int32_t& hi) {
    const int32_t l1 = std::max(labels[size_t(t)], 0), l2 = u >= 0 ? std::max(labels[size_t(u)], 0) : 0;
    lo = std::min(l1, l2);
    hi = std::max(l1, l2);
    return lo != hi;
}

// Node-sized scratch of the pinch search, kept for a whole call.
struct NodeScratch {
    HugeArray<int64_t> start, fill;  // #nodes + 1
    size_t nodes = 0;
    explicit NodeScratch(size_t n) : start(huge_array<int64_t>(n + 1)), fill(huge_array<int64_t>(n + 1)), nodes(n) {}
};

// Pinches from interface triangles (each once, in any order): the
// triangles of each node that is the smaller end of one of their edges, as
// a compressed list; per node the edges to larger nodes (with a flagged end
// when flags are given) sorted by (b, lo, hi): a run of three or more equal
// records is one pinch. Sorted.
std::vector<Pinch> pinches_from(const Interface* tri, size_t count, NodeScratch& ns, const uint8_t* flag) {
    const size_t nodes = ns.nodes;
    int64_t* start = ns.start.get();
    std::fill(start, start + nodes + 1, 0);
    for (size_t i = 0; i < count; ++i) {
        ++start[size_t(tri[i].n0) + 1];
        ++start[size_t(tri[i].n1) + 1];
    }
    for (size_t v = 0; v < nodes; ++v) start[v + 1] += start[v];
    HugeArray<size_t> at = huge_array<size_t>(size_t(start[nodes]));
    std::copy(start, start + nodes, ns.fill.get());
    for (size_t i = 0; i < count; ++i) {
        at[size_t(ns.fill[size_t(tri[i].n0)]++)] = i;
        at[size_t(ns.fill[size_t(tri[i].n1)]++)] = i;
    }
    std::vector<std::vector<Pinch>> found((nodes + kNodeGrain - 1) / kNodeGrain);
    // a few triangles (later rounds) are not worth waking the threads for
    const int threads = count < kTetGrain ? 1 : opt_threads();
    pool::parallel_for_ranges(nodes, kNodeGrain, threads, [&](uint64_t b, uint64_t e) {
        auto& out = found[b / kNodeGrain];
        std::vector<EdgeRecord> edges;
        for (size_t v = b; v < e; ++v) {
            if (start[v + 1] - start[v] < 2) continue;  // three triangles make two entries at least
            const int32_t a = int32_t(v);
            edges.clear();
            for (int64_t i = start[v]; i < start[v + 1]; ++i) {
                const Interface& f = tri[at[size_t(i)]];
                const int32_t ends[2] = {f.n0 == a ? f.n1 : f.n2, f.n2};
                for (int k = f.n0 == a ? 0 : 1; k < 2; ++k)
                    if (!flag || flag[v] || flag[size_t(ends[k])]) edges.push_back({ends[k], f.lo, f.hi});
            }
            std::sort(edges.begin(), edges.end());
            for (size_t r = 0; r < edges.size();) {
                size_t run = r + 1;
                while (run < edges.size() && edges[run] == edges[r]) ++run;
                if (run - r >= 3) out.push_back({a, edges[r].b, edges[r].lo, edges[r].hi});
                r = run;
            }
        }
    });
    std::vector<Pinch> out;
    for (const auto& f : found) out.insert(out.end(), f.begin(), f.end());
    return out;
}

// Every pinched edge of the mesh, sorted. The interface triangles of the
// work items go to one buffer (at most one per face slot) in any order.
std::vector<Pinch> all_pinches(const Cells& c, const LowLists& l, NodeScratch& ns) {
    HugeArray<Interface> tri = huge_array<Interface>(4 * c.nt);
    std::atomic<size_t> used{0};
    pool::parallel_for_ranges(ns.nodes, kNodeGrain, opt_threads(), [&](uint64_t b, uint64_t e) {
        GroupScratch s;
        std::vector<Interface> out;
        for (uint64_t v = b; v < e; ++v)
            match_group(c, l, int32_t(v), s, [&](const GroupFace& f, const GroupFace* g) {
                int32_t lo, hi;
                if (interface_pair(c.labels, f.t, g ? g->t : -1, lo, hi)) out.push_back({int32_t(v), f.x, f.y, lo, hi});
            });
        std::copy(out.begin(), out.end(), tri.get() + used.fetch_add(out.size()));
    });
    return pinches_from(tri.get(), used.load(), ns, nullptr);
}

// The tets with a flagged corner, ascending.
std::vector<int32_t> flagged_tets(const Cells& c, const std::vector<uint8_t>& flag) {
    std::vector<int32_t> out;
    for (size_t t = 0; t < c.nt; ++t) {
        const int32_t* n = c.tet(t);
        if (flag[size_t(n[0])] | flag[size_t(n[1])] | flag[size_t(n[2])] | flag[size_t(n[3])]) out.push_back(int32_t(t));
    }
    return out;
}

// A tet face by its sorted nodes and its slot 4 t + corner.
struct FaceKey {
    int32_t n0, n1, n2;
    int64_t slot;
    bool same_face(const FaceKey& o) const { return n0 == o.n0 && n1 == o.n1 && n2 == o.n2; }
    bool operator<(const FaceKey& o) const { return std::tie(n0, n1, n2, slot) < std::tie(o.n0, o.n1, o.n2, o.slot); }
};

// The pinched edges with a flagged end, sorted. `tets` (ascending) holds
// every tet with a flagged corner: every face at a flagged node, and each
// of its twins, is among their faces.
std::vector<Pinch> flagged_pinches(const Cells& c, const std::vector<int32_t>& tets, const std::vector<uint8_t>& flag,
                                   NodeScratch& ns) {
    std::vector<FaceKey> faces;
    for (const int32_t t : tets) {
        const int32_t* n = c.tet(size_t(t));
        for (size_t j = 0; j < 4; ++j) {
            const auto& o = kOtherCorners[j];
            std::array<int32_t, 3> f{n[o[0]], n[o[1]], n[o[2]]};
            std::sort(f.begin(), f.end());
            if (flag[size_t(f[0])] || flag[size_t(f[1])] || flag[size_t(f[2])])
                faces.push_back({f[0], f[1], f[2], 4 * int64_t(t) + int64_t(j)});
        }
    }
    std::sort(faces.begin(), faces.end());
    std::vector<Interface> tri;
    for (size_t i = 0; i < faces.size();) {
        const bool twin = i + 1 < faces.size() && faces[i].same_face(faces[i + 1]);
        const FaceKey& f = faces[i];
        int32_t lo, hi;
        if (interface_pair(c.labels, int32_t(f.slot >> 2), twin ? int32_t(faces[i + 1].slot >> 2) : -1, lo, hi))
            tri.push_back({f.n0, f.n1, f.n2, lo, hi});
        i += twin ? 2 : 1;
    }
    return pinches_from(tri.data(), tri.size(), ns, flag.data());
}

// The tets around each distinct edge of the sorted pinches, ascending, as a
// compressed list. The candidates tet_at(i), i < count (ascending), must
// hold every such tet.
struct Shells {
    std::vector<std::pair<int32_t, int32_t>> edge;  // distinct (a, b), ascending
    std::vector<size_t> start;                      // #edges + 1 starts into tet
    std::vector<int32_t> tet;
    // The tets around (a, b), which must be one of the edges.
    std::pair<const int32_t*, const int32_t*> around(int32_t a, int32_t b) const {
        const size_t i = size_t(std::lower_bound(edge.begin(), edge.end(), std::make_pair(a, b)) - edge.begin());
        return {tet.data() + start[i], tet.data() + start[i + 1]};
    }
};

// Changes: flag (set for the edges' first nodes, all zero again on return).
template <class TetAt>
Shells edge_shells(const Cells& c, const std::vector<Pinch>& pinches, size_t count, TetAt tet_at,
                   std::vector<uint8_t>& flag) {
    Shells s;
    for (const Pinch& p : pinches)
        if (s.edge.empty() || s.edge.back() != std::make_pair(p.a, p.b)) s.edge.emplace_back(p.a, p.b);
    for (const auto& e : s.edge) flag[size_t(e.first)] = 1;
    std::vector<std::pair<uint32_t, int32_t>> found;  // (edge, tet), in tet order
    for (size_t i = 0; i < count; ++i) {
        const int32_t t = tet_at(i);
        const int32_t* n = c.tet(size_t(t));
        if (!(flag[size_t(n[0])] | flag[size_t(n[1])] | flag[size_t(n[2])] | flag[size_t(n[3])])) continue;
        for (const auto& ec : kEdgeCorners) {
            const int32_t p = std::min(n[ec[0]], n[ec[1]]), q = std::max(n[ec[0]], n[ec[1]]);
            if (!flag[size_t(p)]) continue;
            const auto it = std::lower_bound(s.edge.begin(), s.edge.end(), std::make_pair(p, q));
            if (it != s.edge.end() && *it == std::make_pair(p, q)) found.emplace_back(uint32_t(it - s.edge.begin()), t);
        }
    }
    for (const auto& e : s.edge) flag[size_t(e.first)] = 0;
    std::stable_sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    s.start.assign(s.edge.size() + 1, 0);
    for (const auto& et : found) ++s.start[et.first + 1];
    for (size_t i = 0; i < s.edge.size(); ++i) s.start[i + 1] += s.start[i];
    for (const auto& et : found) s.tet.push_back(et.second);
    return s;
}

using FaceNeighbours = HugeArray<int64_t>;  // #T x 4: 4 u + k', or -1

// Each face linked with its twin; a face found three times or more links
// its first two occurrences only.
FaceNeighbours face_neighbours(const Cells& c, const LowLists& l, size_t nodes) {
    FaceNeighbours nb = huge_array<int64_t>(4 * c.nt);
    std::fill(nb.get(), nb.get() + 4 * c.nt, -1);
    pool::parallel_for_ranges(nodes, kNodeGrain, opt_threads(), [&](uint64_t b, uint64_t e) {
        GroupScratch s;
        for (uint64_t v = b; v < e; ++v)
            match_group(c, l, int32_t(v), s, [&](const GroupFace& f, const GroupFace* g) {
                if (!g) return;
                nb[4 * size_t(f.t) + size_t(f.corner)] = 4 * int64_t(g->t) + g->corner;
                nb[4 * size_t(g->t) + size_t(g->corner)] = 4 * int64_t(f.t) + f.corner;
            });
    });
    return nb;
}

// Component of every labelled tet (same-label tets joined through shared
// faces), numbered in the order of their lowest tet; -1 for tets without
// region.
std::vector<int32_t> components(const int32_t* labels, size_t nt, const FaceNeighbours& nb) {
    std::vector<int32_t> comp(nt, -1);
    std::vector<size_t> stack;
    int32_t next = 0;
    for (size_t t0 = 0; t0 < nt; ++t0) {
        if (labels[t0] <= 0 || comp[t0] >= 0) continue;
        comp[t0] = next;
        stack.push_back(t0);
        while (!stack.empty()) {
            const size_t t = stack.back();
            stack.pop_back();
            for (size_t k = 0; k < 4; ++k) {
                const int64_t o = nb[4 * t + k];
                if (o < 0) continue;
                const size_t u = size_t(o >> 2);
                if (comp[u] < 0 && labels[u] == labels[t]) {
                    comp[u] = next;
                    stack.push_back(u);
                }
            }
        }
        ++next;
    }
    return comp;
}

// |(p1 - p0) . ((p2 - p0) x (p3 - p0))| / 6: differences in T, products
// in double, so float and double agree where float holds the coordinates.
template <class T>
double tet_volume(const std::vector<T>& xyz, const int32_t* v) {
    const T* p0 = &xyz[3 * size_t(v[0])];
    double e[3][3];
    for (size_t i = 0; i < 3; ++i) {
        const T* p = &xyz[3 * size_t(v[i + 1])];
        for (size_t c = 0; c < 3; ++c) e[i][c] = double(T(p[c] - p0[c]));
    }
    const double cx = e[1][1] * e[2][2] - e[1][2] * e[2][1];
    const double cy = e[1][2] * e[2][0] - e[1][0] * e[2][2];
    const double cz = e[1][0] * e[2][1] - e[1][1] * e[2][0];
    return std::fabs(e[0][0] * cx + e[0][1] * cy + e[0][2] * cz) / 6.0;
}

// Position of the nest label in the list, -1 when absent.
int nest_position(const std::vector<int32_t>& nest, int32_t label) {
    const auto it = std::find(nest.begin(), nest.end(), label);
    return it == nest.end() ? -1 : int(it - nest.begin());
}

// Union-find over shell positions; the root is the smallest position.
struct Wedges {
    std::vector<size_t> parent;
    explicit Wedges(size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), size_t(0)); }
    size_t find(size_t i) {
        size_t r = i;
        while (parent[r] != r) r = parent[r];
        while (parent[i] != r) {
            const size_t next = parent[i];
            parent[i] = r;
            i = next;
        }
        return r;
    }
    void unite(size_t i, size_t j) {
        const size_t a = find(i), b = find(j);
        if (a < b) parent[b] = a;
        else if (b < a) parent[a] = b;
    }
};

struct Wedge {
    int32_t label = 0;
    double volume = 0;
    bool touched = false;  // holds a tet changed earlier in the call
};

// A face holding the pinched edge, seen from one tet around it: the face's
// third node and the tet's position in the shell (-1 when unlabelled).
struct EdgeFace {
    int32_t third;
    int32_t position;
    bool waiting;
};

template <class T>
class Repair {
public:
    Repair(std::vector<int32_t>& tets, std::vector<int32_t>& labels, const std::vector<T>& xyz,
           const std::vector<int32_t>& nest, ManifoldStats& stats)
        : tets_(tets), labels_(labels), xyz_(xyz), nest_(nest), stats_(stats) {
        cells_ = cells_of(tets, labels);
        nt_ = cells_.nt;
        tet_ = cells_.tets;
        lab_ = labels.data();
        nodes_ = node_count(cells_);
        lists_ = low_lists(cells_, nodes_);
        scratch_ = std::make_unique<NodeScratch>(nodes_);
        changed_ = zeroed_array<uint8_t>(nt_);
        queued_ = zeroed_array<uint8_t>(nt_);
        touched_.assign(nodes_, 0);
        flag_.assign(nodes_, 0);
    }

    void run() {
        std::vector<int32_t> entry_labels, entry_comp;
        if (!nest_.empty()) {
            nb_ = face_neighbours(cells_, lists_, nodes_);
            entry_labels.assign(lab_, lab_ + nt_);
            entry_comp = components(lab_, nt_, nb_);
        }
        repair_loop();
        if (!nest_.empty() && merge_pockets(entry_labels, entry_comp)) {
            dirty_.clear();
            repair_loop();
        }
        stats_.pinched_left = every_pinch().size();
        drop_unlabelled();
    }

private:
    // The pinches of the whole mesh. After the first call only the edges at
    // a node touched since are detected again: an edge's pinch depends only
    // on the labels of the tets that hold it.
    const std::vector<Pinch>& every_pinch() {
        if (!have_every_) {
            every_ = all_pinches(cells_, lists_, *scratch_);
            have_every_ = true;
        } else if (any_touched_) {
            const auto fresh = flagged_pinches(cells_, flagged_tets(cells_, touched_), touched_, *scratch_);
            std::vector<Pinch> kept;
            for (const Pinch& p : every_)
                if (!touched_[size_t(p.a)] && !touched_[size_t(p.b)]) kept.push_back(p);
            every_.clear();
            std::merge(kept.begin(), kept.end(), fresh.begin(), fresh.end(), std::back_inserter(every_));
            std::fill(touched_.begin(), touched_.end(), 0);
            any_touched_ = false;
        }
        return every_;
    }

    void touch(size_t t) {
        for (size_t i = 0; i < 4; ++i) touched_[size_t(tet_[4 * t + i])] = 1;
        any_touched_ = true;
    }

    // The first detection covers the whole mesh; later ones look at the
    // tets with a corner changed in the round before, which also hold every
    // tet around the edges found.
    void repair_loop() {
        bool first = true;
        for (int with_changes = 0; with_changes < 100;) {
            std::vector<Pinch> pinches;
            if (first) {
                pinches = every_pinch();
                shells_ = edge_shells(cells_, pinches, nt_, [](uint64_t i) { return int32_t(i); }, flag_);
            } else {
                const std::vector<int32_t> near = flagged_tets(cells_, dirty_);
                pinches = flagged_pinches(cells_, near, dirty_, *scratch_);
                shells_ = edge_shells(cells_, pinches, near.size(), [&](uint64_t i) { return near[i]; }, flag_);
            }
            if (first && stats_.rounds == 0) stats_.pinched_found = pinches.size();
            first = false;
            if (pinches.empty() || round(pinches) == 0) return;
            ++stats_.rounds;
            ++with_changes;
        }
    }

    // Chooses on the labels at the start of the round, applies at its end.
    size_t round(const std::vector<Pinch>& pinches) {
        queue_.clear();
        for (const Pinch& p : pinches) resolve(p);
        for (const auto& [t, label] : queue_) {
            ++(label < 1 ? stats_.removed : stats_.relabelled);
            lab_[t] = label;
            changed_[t] = 1;
            queued_[t] = 0;
            touch(t);
        }
        dirty_.assign(nodes_, 0);
        for (const auto& q : queue_)
            for (size_t i = 0; i < 4; ++i) dirty_[size_t(tet_[4 * q.first + i])] = 1;
        return queue_.size();
    }

    // The tets holding both ends (all labels), ascending; the labelled ones
    // are the shell.
    void collect_shell(const Pinch& p) {
        const auto [first, last] = shells_.around(p.a, p.b);
        around_.assign(first, last);
        shell_.clear();
        for (const int32_t t : around_)
            if (lab_[size_t(t)] > 0) shell_.push_back(t);
    }

    // Unites shell tets of one label that share a face holding the edge.
    // All occurrences of such a face are tets around the edge: they pair up
    // in slot order as the face neighbours do.
    void group_wedges(const Pinch& p, Wedges& uf) {
        edge_faces_.clear();
        int32_t position = 0;
        for (const int32_t t : around_) {
            const int32_t* c = &tet_[4 * size_t(t)];
            const bool labelled = lab_[size_t(t)] > 0;
            for (size_t k = 0; k < 4; ++k) {
                if (c[k] == p.a || c[k] == p.b) continue;
                int32_t third = -1;  // the face's node other than a and b
                for (size_t i = 0; i < 4; ++i)
                    if (i != k && c[i] != p.a && c[i] != p.b) third = c[i];
                const EdgeFace here{third, labelled ? position : -1, true};
                auto twin = std::find_if(edge_faces_.begin(), edge_faces_.end(),
                                         [&](const EdgeFace& f) { return f.waiting && f.third == third; });
                if (twin == edge_faces_.end()) {
                    edge_faces_.push_back(here);
                    continue;
                }
                twin->waiting = false;
                const int32_t there = twin->position;
                edge_faces_.push_back({third, here.position, false});
                if (here.position >= 0 && there >= 0 && lab_[size_t(t)] == lab_[size_t(shell_[size_t(there)])])
                    uf.unite(size_t(here.position), size_t(there));
            }
            position += labelled;
        }
    }

    void resolve(const Pinch& p) {
        collect_shell(p);
        if (shell_.empty()) return;
        Wedges uf(shell_.size());
        group_wedges(p, uf);
        std::vector<Wedge> wedge(shell_.size());
        for (size_t i = 0; i < shell_.size(); ++i) {
            const size_t t = size_t(shell_[i]);
            Wedge& w = wedge[uf.find(i)];
            w.label = lab_[t];
            w.volume += tet_volume(xyz_, tet_ + 4 * t);
            w.touched = w.touched || changed_[t];
        }
        int lo_wedges = 0, hi_wedges = 0;
        for (size_t i = 0; i < shell_.size(); ++i) {
            if (uf.find(i) != i) continue;
            lo_wedges += wedge[i].label == p.lo;
            hi_wedges += wedge[i].label == p.hi;
        }
        // Which labels may give a wedge, and what it becomes.
        int32_t from_a = p.lo, from_b = p.hi;
        int32_t to_label = -1;  // -1: the other label of the pair
        const int pos_lo = nest_position(nest_, p.lo), pos_hi = nest_position(nest_, p.hi);
        if (p.lo == 0) {
            from_a = from_b = p.hi;
            to_label = 0;
        } else if (pos_lo >= 0 && pos_hi >= 0 && pos_lo != pos_hi) {
            from_a = from_b = pos_lo < pos_hi ? p.lo : p.hi;
            to_label = pos_lo < pos_hi ? p.hi : p.lo;
        }
        size_t best = shell_.size();
        double best_volume = 1e300;
        for (size_t i = 0; i < shell_.size(); ++i) {
            if (uf.find(i) != i) continue;
            const Wedge& w = wedge[i];
            if (w.label != from_a && w.label != from_b) continue;
            if ((w.label == p.lo ? lo_wedges : hi_wedges) < 2 || w.touched) continue;
            if (w.volume < best_volume) {
                best_volume = w.volume;
                best = i;
            }
        }
        if (best == shell_.size()) return;
        const int32_t label = to_label >= 0 ? to_label : (wedge[best].label == p.lo ? p.hi : p.lo);
        for (size_t i = 0; i < shell_.size(); ++i) {
            const size_t t = size_t(shell_[i]);
            if (uf.find(i) != best || queued_[t]) continue;
            queued_[t] = 1;
            queue_.emplace_back(t, label);
        }
    }

    // Cut-off pieces of nest labels enclosed by inner nest labels take the
    // inner label they share most faces with. True when any was merged.
    bool merge_pockets(const std::vector<int32_t>& entry_labels, const std::vector<int32_t>& entry_comp) {
        const std::vector<int32_t> comp = components(lab_, nt_, nb_);
        // (entry component, component now) of every unchanged nest tet.
        std::vector<std::pair<int32_t, int32_t>> pairs;
        for (size_t t = 0; t < nt_; ++t) {
            const int32_t l = lab_[t];
            if (l > 0 && l == entry_labels[t] && nest_position(nest_, l) >= 0)
                pairs.emplace_back(entry_comp[t], comp[t]);
        }
        std::sort(pairs.begin(), pairs.end());
        const int32_t ncomp = comp.empty() ? 0 : *std::max_element(comp.begin(), comp.end()) + 1;
        std::vector<uint8_t> cut_off(size_t(std::max(ncomp, 0)), 0);
        for (size_t i = 0; i < pairs.size();) {
            // pieces of one entry component: (component now, tets), ascending
            std::vector<std::pair<int32_t, size_t>> pieces;
            size_t j = i;
            while (j < pairs.size() && pairs[j].first == pairs[i].first) {
                size_t k = j;
                while (k < pairs.size() && pairs[k] == pairs[j]) ++k;
                pieces.emplace_back(pairs[j].second, k - j);
                j = k;
            }
            if (pieces.size() >= 2) {
                size_t keep = 0;
                for (size_t q = 1; q < pieces.size(); ++q)
                    if (pieces[q].second > pieces[keep].second) keep = q;
                for (size_t q = 0; q < pieces.size(); ++q)
                    if (q != keep) cut_off[size_t(pieces[q].first)] = 1;
            }
            i = j;
        }
        // (component, label across) of every face of a cut-off piece.
        std::vector<std::pair<int32_t, int32_t>> touches;
        std::vector<int32_t> comp_label(cut_off.size(), 0);
        for (size_t t = 0; t < nt_; ++t) {
            if (lab_[t] <= 0 || !cut_off[size_t(comp[t])]) continue;
            comp_label[size_t(comp[t])] = lab_[t];
            for (size_t k = 0; k < 4; ++k) {
                const int64_t o = nb_[4 * t + k];
                const int32_t across = o < 0 ? 0 : std::max(lab_[size_t(o >> 2)], 0);
                if (across != lab_[t]) touches.emplace_back(comp[t], across);
            }
        }
        std::sort(touches.begin(), touches.end());
        std::vector<int32_t> merge_to(cut_off.size(), 0);
        for (size_t i = 0; i < touches.size();) {
            const int32_t c = touches[i].first;
            const int own = nest_position(nest_, comp_label[size_t(c)]);
            bool enclosed = true;
            int32_t best = 0;
            size_t best_faces = 0;
            size_t j = i;
            while (j < touches.size() && touches[j].first == c) {
                size_t k = j;
                while (k < touches.size() && touches[k] == touches[j]) ++k;
                const int32_t l = touches[j].second;
                if (l <= 0 || nest_position(nest_, l) <= own) enclosed = false;
                if (k - j > best_faces) {  // ascending labels: the smallest wins a tie
                    best_faces = k - j;
                    best = l;
                }
                j = k;
            }
            if (enclosed && best > 0) {
                merge_to[size_t(c)] = best;
                ++stats_.pockets;
            }
            i = j;
        }
        bool any = false;
        for (size_t t = 0; t < nt_; ++t) {
            if (comp[t] < 0 || merge_to[size_t(comp[t])] <= 0) continue;
            lab_[t] = merge_to[size_t(comp[t])];
            touch(t);
            ++stats_.pocket_tets;
            any = true;
        }
        return any;
    }

    // Drops the tets without region, in order.
    void drop_unlabelled() {
        size_t kept = 0;
        while (kept < nt_ && labels_[kept] > 0) ++kept;
        for (size_t t = kept; t < nt_; ++t) {
            if (labels_[t] <= 0) continue;
            std::copy(tets_.begin() + long(4 * t), tets_.begin() + long(4 * t + 4), tets_.begin() + long(4 * kept));
            labels_[kept++] = labels_[t];
        }
        tets_.resize(4 * kept);
        labels_.resize(kept);
    }

    std::vector<int32_t>& tets_;
    std::vector<int32_t>& labels_;
    const std::vector<T>& xyz_;
    const std::vector<int32_t>& nest_;
    ManifoldStats& stats_;
    Cells cells_;
    size_t nt_ = 0, nodes_ = 0;
    const int32_t* tet_ = nullptr;  // the tets
    int32_t* lab_ = nullptr;        // the labels, changed by the repair
    LowLists lists_;
    std::unique_ptr<NodeScratch> scratch_;
    Shells shells_;  // the tets around the edges of this round's pinches
    FaceNeighbours nb_;  // with a nest list only
    HugeArray<uint8_t> changed_, queued_;  // #T flags
    std::vector<uint8_t> dirty_;
    // every_: the pinches of the whole mesh when touched_ was last emptied;
    // touched_: the corners of every tet relabelled since.
    std::vector<Pinch> every_;
    bool have_every_ = false, any_touched_ = false;
    std::vector<uint8_t> touched_, flag_;  // flag_: scratch, all zero between uses
    std::vector<int32_t> around_, shell_;
    std::vector<EdgeFace> edge_faces_;
    std::vector<std::pair<size_t, int32_t>> queue_;
};

}  // namespace

template <class T>
void make_manifold(std::vector<int32_t>& tets, std::vector<int32_t>& labels, const std::vector<T>& xyz,
                   const std::vector<int32_t>& nest, ManifoldStats& stats) {
    const auto t0 = timing::Clock::now();
    stats = ManifoldStats{};
    Repair<T>(tets, labels, xyz, nest, stats).run();
    stats.ms = timing::ms_since(t0);
}

template void make_manifold<float>(std::vector<int32_t>&, std::vector<int32_t>&, const std::vector<float>&,
                                   const std::vector<int32_t>&, ManifoldStats&);
template void make_manifold<double>(std::vector<int32_t>&, std::vector<int32_t>&,
                                    const std::vector<double>&, const std::vector<int32_t>&,
                                    ManifoldStats&);

uint64_t count_pinched_edges(const std::vector<int32_t>& tets, const std::vector<int32_t>& labels) {
    const Cells c = cells_of(tets, labels);
    const size_t nodes = node_count(c);
    NodeScratch ns(nodes);
    return all_pinches(c, low_lists(c, nodes), ns).size();
}

}  // namespace tn
