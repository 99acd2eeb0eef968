// Self-intersection test. Broad phase: a bounding-volume tree over the
// triangles' boxes (median splits on the longest axis of the box centres,
// at most kLeaf triangles a leaf), walked against itself: the pairs within
// a node are those within each child and those across the two, and a pair
// of nodes whose closed boxes are apart holds no candidate. Each pair of
// triangles is thus met exactly once, at the lowest node holding both, and
// the work follows the number of box overlaps also when tiny and huge
// triangles mix; the tree's arrays are in leaf order, so a walk reads
// memory in runs. Pairs are decided as they are met; the smallest crossing
// pairs are kept for the caller's list. The walk's top levels are cut into
// tasks, fixed by the tree alone, which run on every core, each with its
// own count and smallest pairs; the counts add up and the smallest pairs of
// all are those of the union, so the result is the same on any number of
// threads.
// Triangles marked as known to be free of crossings among themselves (a
// checked surface, part of which a result keeps) meet no pair of their own:
// nodes below which no triangle may cross are skipped.
// Narrow phase: the kit's exact orientations (filtered there), with shared
// corners handled so that the neighbours of a proper surface never count
// (Moller-style edge/triangle tests; coplanar pairs by separating edges in
// 2-D). A triangle whose unshared corners lie strictly on one side of the
// other's plane is decided at once, before any edge test. Most pairs are
// neighbours on a surface, and on its flat parts every orientation there is
// an exact zero, which only exact arithmetic certifies: so neighbours are
// first tried against a plane through their shared edge, or through their
// shared corner and an edge of one of them, that holds one triangle on its
// closed side and the other's unshared corners strictly beyond, decided in
// plain doubles with a proven error bound. Such a pair meets only in what
// it shares and never counts, coplanar or not. Pairs sharing no corner
// whose side of the other's plane the filter cannot tell (coplanar
// triangles near each other on a flat part) are tried likewise against a
// plane through an edge of either, holding all three corners of the other
// strictly beyond.
#include "surface/kor_selfx.h"

#include <algorithm>
#include <cmath>

#include "kit/predicates.h"
#include "pool/parallel_for.h"

namespace tn {
namespace {

struct Box {
    double lo[3], hi[3];
};

bool boxes_apart(const Box& a, const Box& b) {
    for (int k = 0; k < 3; ++k)
        if (a.hi[k] < b.lo[k] || b.hi[k] < a.lo[k]) return true;
    return false;
}

Box box_of(const std::vector<double>& nodes, const int32_t* v) {
    Box b;
    const double* p[3] = {&nodes[3 * size_t(v[0])], &nodes[3 * size_t(v[1])], &nodes[3 * size_t(v[2])]};
    for (int k = 0; k < 3; ++k) {
        b.lo[k] = std::min({p[0][k], p[1][k], p[2][k]});
        b.hi[k] = std::max({p[0][k], p[1][k], p[2][k]});
    }
    return b;
}

bool corners_finite(const std::vector<double>& nodes, const int32_t* v) {
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k)
            if (!std::isfinite(nodes[3 * size_t(v[c]) + size_t(k)])) return false;
    return true;
}

// A triangle with three distinct corners, all finite (the readers refuse
// other nodes; there is no geometry to test).
bool testable(const std::vector<double>& nodes, const int32_t* v) {
    return v[0] != v[1] && v[1] != v[2] && v[0] != v[2] && corners_finite(nodes, v);
}

void grow(Box& into, const Box& b) {
    for (int k = 0; k < 3; ++k) {
        into.lo[k] = std::min(into.lo[k], b.lo[k]);
        into.hi[k] = std::max(into.hi[k], b.hi[k]);
    }
}

inline double cross2(const double* o, const double* a, const double* b, int u, int v) {
    return (a[u] - o[u]) * (b[v] - o[v]) - (a[v] - o[v]) * (b[u] - o[u]);
}

inline int sign_of(double x) { return (x > 0) - (x < 0); }

// Two coplanar triangles cross when they overlap with positive area: no edge
// of either separates the other's corners (plain doubles, on the two
// coordinates where the common plane projects largest).
bool coplanar_cross(const double* const A[3], const double* const B[3]) {
    double e1[3], e2[3];
    for (int k = 0; k < 3; ++k) {
        e1[k] = A[1][k] - A[0][k];
        e2[k] = A[2][k] - A[0][k];
    }
    const double nx = std::fabs(e1[1] * e2[2] - e1[2] * e2[1]);
    const double ny = std::fabs(e1[2] * e2[0] - e1[0] * e2[2]);
    const double nz = std::fabs(e1[0] * e2[1] - e1[1] * e2[0]);
    int u, v;
    if (nz > std::max(nx, ny)) {
        u = 0, v = 1;
    } else if (ny > nx) {
        u = 2, v = 0;
    } else {
        u = 1, v = 2;
    }
    const int sa = sign_of(cross2(A[0], A[1], A[2], u, v));
    const int sb = sign_of(cross2(B[0], B[1], B[2], u, v));
    if (sa == 0 || sb == 0) return false;
    auto separated = [&](const double* const E[3], int se, const double* const P[3]) {
        for (int e = 0; e < 3; ++e) {
            bool any_inside = false;
            for (int k = 0; k < 3 && !any_inside; ++k)
                any_inside = sign_of(cross2(E[e], E[(e + 1) % 3], P[k], u, v)) == se;
            if (!any_inside) return true;
        }
        return false;
    };
    return !separated(A, sa, B) && !separated(B, sb, A);
}

// Whether g points strictly to the other side than f of the line along e
// (all three from one point): (e x f) . (e x g) = (e.e)(f.g) - (e.f)(e.g)
// is negative beyond its rounding error. Then the plane through the line
// with normal (e x f) x e holds f on its closed positive side and g
// strictly on its negative one. The products of the magnitudes bound the
// error (ten roundings at most, each 2^-53 relative, from the coordinates'
// differences on); 1e-14 of them is nine times that. Tiny or huge sums,
// where the bound would not hold, certify nothing.
bool beyond_line(const double* o, const double* e_end, const double* f_end, const double* g_end) {
    double e[3], f[3], g[3];
    for (int k = 0; k < 3; ++k) {
        e[k] = e_end[k] - o[k];
        f[k] = f_end[k] - o[k];
        g[k] = g_end[k] - o[k];
    }
    const double ee = e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
    const double fg = f[0] * g[0] + f[1] * g[1] + f[2] * g[2];
    const double ef = e[0] * f[0] + e[1] * f[1] + e[2] * f[2];
    const double eg = e[0] * g[0] + e[1] * g[1] + e[2] * g[2];
    const double afg = std::fabs(f[0] * g[0]) + std::fabs(f[1] * g[1]) + std::fabs(f[2] * g[2]);
    const double aef = std::fabs(e[0] * f[0]) + std::fabs(e[1] * f[1]) + std::fabs(e[2] * f[2]);
    const double aeg = std::fabs(e[0] * g[0]) + std::fabs(e[1] * g[1]) + std::fabs(e[2] * g[2]);
    const double magnitude = ee * afg + aef * aeg;
    if (!(magnitude > 1e-250 && magnitude < 1e250)) return false;
    return ee * fg - ef * eg < -1e-14 * magnitude;
}

// Triangles (s, a0, a1) and (s, b0, b1) meeting only in s: a plane through
// s and an edge s x of either holds that triangle and has the other's two
// far corners strictly beyond.
bool apart_at_corner(const double* s, const double* const a[2], const double* const b[2]) {
    auto split_by = [s](const double* edge, const double* other, const double* const far[2]) {
        return beyond_line(s, edge, other, far[0]) && beyond_line(s, edge, other, far[1]);
    };
    return split_by(a[0], a[1], b) || split_by(a[1], a[0], b) || split_by(b[0], b[1], a) ||
           split_by(b[1], b[0], a);
}

// Triangles with no corner in common: a plane through an edge of either
// holds that triangle and has the other's three corners strictly beyond.
bool apart_at_edge(const double* const A[3], const double* const B[3]) {
    auto split_by = [](const double* const T[3], const double* const other[3]) {
        for (int e = 0; e < 3; ++e) {
            const double* o = T[e];
            const double* end = T[(e + 1) % 3];
            const double* f = T[(e + 2) % 3];
            if (beyond_line(o, end, f, other[0]) && beyond_line(o, end, f, other[1]) &&
                beyond_line(o, end, f, other[2]))
                return true;
        }
        return false;
    };
    return split_by(A, B) || split_by(B, A);
}

// Decides one candidate pair, whose closed boxes meet; both triangles have
// three distinct corners.
bool pair_crosses(const std::vector<double>& nodes, const int32_t* ta, const int32_t* tb) {
    int shared = 0, ia = -1, ib = -1;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (ta[i] == tb[j]) {
                ++shared;
                ia = i;
                ib = j;
            }
    if (shared == 3) return true;  // a repeated face, in any corner order
    const double* A[3] = {&nodes[3 * size_t(ta[0])], &nodes[3 * size_t(ta[1])],
                          &nodes[3 * size_t(ta[2])]};
    const double* B[3] = {&nodes[3 * size_t(tb[0])], &nodes[3 * size_t(tb[1])],
                          &nodes[3 * size_t(tb[2])]};
    if (shared == 2) {
        int ja = 0, jb = 0;
        while (ta[ja] == tb[0] || ta[ja] == tb[1] || ta[ja] == tb[2]) ++ja;
        while (tb[jb] == ta[0] || tb[jb] == ta[1] || tb[jb] == ta[2]) ++jb;
        // Unshared corners on either side of the shared edge: they meet in it only.
        if (beyond_line(A[(ja + 1) % 3], A[(ja + 2) % 3], A[ja], B[jb])) return false;
    } else if (shared == 1) {
        // B's far corners certified strictly on one side of A's plane by the
        // filter alone: B meets it only in the shared corner.
        const int s1 = detail::orient3d_filter(A[0], A[1], A[2], B[(ib + 1) % 3]);
        if (s1 != 0 && detail::orient3d_filter(A[0], A[1], A[2], B[(ib + 2) % 3]) == s1) return false;
        const double* a[2] = {A[(ia + 1) % 3], A[(ia + 2) % 3]};
        const double* b[2] = {B[(ib + 1) % 3], B[(ib + 2) % 3]};
        if (apart_at_corner(A[ia], a, b)) return false;
    } else {
        // B's corners certified strictly on one side of A's plane by the
        // filter alone (what the exact signs below would find); where the
        // filter cannot tell (often exact zeros, on flat parts), a plane
        // through an edge may still hold the two apart.
        const int s0 = detail::orient3d_filter(A[0], A[1], A[2], B[0]);
        if (s0 != 0 && detail::orient3d_filter(A[0], A[1], A[2], B[1]) == s0 &&
            detail::orient3d_filter(A[0], A[1], A[2], B[2]) == s0)
            return false;
        if (apart_at_edge(A, B)) return false;
    }
    int side[3];  // of B's corners against A's plane
    bool coplanar = true;
    for (int k = 0; k < 3; ++k) {
        side[k] = orient3d_sign(A[0], A[1], A[2], B[k]);
        coplanar = coplanar && side[k] == 0;
        if (!coplanar && shared == 2) return false;  // neighbours across an edge, not folded flat
    }
    if (coplanar) return coplanar_cross(A, B);
    // B's corners other than the shared one strictly on one side of A's
    // plane: B meets that plane at most in the shared corner, which A's
    // proper triangle holds on no edge it could cross with.
    int first = 0, same_side = 1;
    for (int k = 0; k < 3; ++k) {
        if (shared == 1 && k == ib) continue;
        if (side[k] == 0) same_side = 0;
        else if (first == 0) first = side[k];
        else if (side[k] != first) same_side = 0;
    }
    if (same_side) return false;
    // With one shared corner only the edges opposite it can cross the other
    // triangle; with none all six edges are tried.
    for (int e = 0; e < 3; ++e) {
        const int e1 = (e + 1) % 3;
        if ((shared == 0 || (e != ia && e1 != ia)) && seg_tri(A[e], A[e1], B[0], B[1], B[2]))
            return true;
        if ((shared == 0 || (e != ib && e1 != ib)) && seg_tri(B[e], B[e1], A[0], A[1], A[2]))
            return true;
    }
    return false;
}


// Bounding-volume tree over the boxes of the triangles taken, built by
// median splits, with the triangles' boxes and corners copied in leaf order.
constexpr int32_t kLeaf = 4;  // most triangles a leaf holds

class BoxTree {
public:
    struct Node {
        Box box;          // of every triangle below
        int32_t first;    // first item below
        int32_t count;    // items below; a leaf when at most kLeaf
        int32_t child;    // inner nodes: the first child, the second follows
        bool fresh;       // some item below may cross
    };

    // Builds the tree over the triangles with three distinct corners, all
    // finite (the readers refuse other nodes; there is no geometry to test),
    // marking the items of `fresh` triangles (all when null); with
    // `fresh_only`, over the fresh triangles alone.
    BoxTree(const std::vector<double>& nodes, const std::vector<int32_t>& tris, const std::vector<uint8_t>* fresh,
            bool fresh_only = false) {
        std::vector<Item> items;
        items.reserve(tris.size() / 3);
        for (size_t t = 0; t + 3 <= tris.size(); t += 3) {
            const int32_t* v = &tris[t];
            if (fresh_only && (*fresh)[t / 3] == 0) continue;
            if (!testable(nodes, v)) continue;
            const Box b = box_of(nodes, v);
            Item item;
            for (int k = 0; k < 3; ++k) item.centre[k] = float(0.5 * b.lo[k] + 0.5 * b.hi[k]);
            item.tri = int32_t(t / 3);
            items.push_back(item);
        }
        const size_t n = items.size();
        if (n < (fresh_only ? 1u : 2u)) return;
        build_nodes(items);
        tri_.resize(n);
        box_.resize(n);
        corners_.resize(3 * n);
        fresh_.resize(n);
        pool::parallel_for_ranges(n, kItemsPerTask, 0, [&](uint64_t begin, uint64_t end) {
            for (size_t i = begin; i < end; ++i) {
                const size_t t = size_t(items[i].tri);
                tri_[i] = items[i].tri;
                fresh_[i] = fresh == nullptr || (*fresh)[t] != 0;
                for (size_t k = 0; k < 3; ++k) corners_[3 * i + k] = tris[3 * t + k];
                box_[i] = box_of(nodes, &corners_[3 * i]);
            }
        });
        pool::parallel_for_ranges(nodes_.size(), kItemsPerTask, 0, [&](uint64_t begin, uint64_t end) {
            for (size_t v = begin; v < end; ++v) {
                Node& node = nodes_[v];
                if (node.count > kLeaf) continue;
                node.box = box_[size_t(node.first)];
                node.fresh = fresh_[size_t(node.first)];
                for (int32_t i = 1; i < node.count; ++i) {
                    grow(node.box, box_[size_t(node.first + i)]);
                    node.fresh = node.fresh || fresh_[size_t(node.first + i)];
                }
            }
        });
        // Children follow their parent in the array: inner boxes bottom up.
        for (size_t v = nodes_.size(); v-- > 0;) {
            Node& node = nodes_[v];
            if (node.count <= kLeaf) continue;
            node.box = nodes_[size_t(node.child)].box;
            grow(node.box, nodes_[size_t(node.child) + 1].box);
            node.fresh = nodes_[size_t(node.child)].fresh || nodes_[size_t(node.child) + 1].fresh;
        }
    }

    size_t items() const { return tri_.size(); }
    const Node& node(int32_t v) const { return nodes_[size_t(v)]; }
    static bool leaf(const Node& node) { return node.count <= kLeaf; }
    int32_t tri(int32_t i) const { return tri_[size_t(i)]; }
    const Box& box(int32_t i) const { return box_[size_t(i)]; }
    const int32_t* corners(int32_t i) const { return &corners_[3 * size_t(i)]; }
    bool fresh(int32_t i) const { return fresh_[size_t(i)] != 0; }

private:
    struct Item {
        float centre[3];  // of the box, rounded (it only steers the splits)
        int32_t tri;
    };

    static constexpr uint64_t kItemsPerTask = 4096;

    // Nodes below a node of m items.
    static size_t nodes_below(size_t m) { return m <= size_t(kLeaf) ? 0 : 2 + nodes_below(m / 2) + nodes_below(m - m / 2); }

    // The nodes over the items, laid out as a depth-first build makes them
    // (a node's two children side by side, then the first one's subtree,
    // then the second one's): the top levels split here, the subtrees below
    // them on every core, each at the place this layout gives it.
    void build_nodes(std::vector<Item>& items) {
        const size_t n = items.size();
        nodes_.assign(1 + nodes_below(n), Node{});
        std::vector<Subtree> subtrees;
        plan(Subtree{0, 0, int32_t(n), 1}, items, n > kItemsPerTask ? 6 : 0, subtrees);
        pool::parallel_for(subtrees.size(), 0, [&](uint64_t k) {
            const Subtree& s = subtrees[k];
            size_t next = s.next;
            build(s.root, items, s.lo, s.hi, next);
        });
    }

    // A node over items [lo, hi) whose descendants go from `next` on.
    struct Subtree {
        size_t root;
        int32_t lo, hi;
        size_t next;
    };

    void plan(const Subtree& s, std::vector<Item>& items, int levels, std::vector<Subtree>& out) {
        if (levels == 0 || s.hi - s.lo <= kLeaf) {
            out.push_back(s);
            return;
        }
        const int32_t mid = split(s.root, items, s.lo, s.hi, s.next);
        const size_t child = s.next;
        plan(Subtree{child, s.lo, mid, child + 2}, items, levels - 1, out);
        plan(Subtree{child + 1, mid, s.hi, child + 2 + nodes_below(size_t(mid - s.lo))}, items, levels - 1, out);
    }

    // Node v over items [lo, hi), its descendants from `next` on.
    void build(size_t v, std::vector<Item>& items, int32_t lo, int32_t hi, size_t& next) {
        if (hi - lo <= kLeaf) {
            set_leaf(v, lo, hi);
            return;
        }
        const size_t child = next;
        next += 2;
        const int32_t mid = split(v, items, lo, hi, child);
        build(child, items, lo, mid, next);
        build(child + 1, items, mid, hi, next);
    }

    void set_leaf(size_t v, int32_t lo, int32_t hi) {
        nodes_[v].first = lo;
        nodes_[v].count = hi - lo;
        nodes_[v].child = -1;
    }

    // Makes node v over items [lo, hi) an inner node with its children at
    // `child` and `child` + 1: the items split at the median of the box
    // centres along the axis where they spread most. Returns the split.
    int32_t split(size_t v, std::vector<Item>& items, int32_t lo, int32_t hi, size_t child) {
        nodes_[v].first = lo;
        nodes_[v].count = hi - lo;
        nodes_[v].child = int32_t(child);
        float clo[3] = {HUGE_VALF, HUGE_VALF, HUGE_VALF}, chi[3] = {-HUGE_VALF, -HUGE_VALF, -HUGE_VALF};
        for (int32_t i = lo; i < hi; ++i)
            for (int k = 0; k < 3; ++k) {
                clo[k] = std::min(clo[k], items[size_t(i)].centre[k]);
                chi[k] = std::max(chi[k], items[size_t(i)].centre[k]);
            }
        int axis = 0;
        for (int k = 1; k < 3; ++k)
            if (0.5 * double(chi[k]) - 0.5 * double(clo[k]) > 0.5 * double(chi[axis]) - 0.5 * double(clo[axis])) axis = k;
        const int32_t mid = lo + (hi - lo) / 2;
        std::nth_element(items.begin() + lo, items.begin() + mid, items.begin() + hi,
                         [axis](const Item& a, const Item& b) { return a.centre[axis] < b.centre[axis]; });
        return mid;
    }

    std::vector<Node> nodes_;     // the root first
    std::vector<int32_t> tri_;    // item -> triangle id
    std::vector<Box> box_;        // item -> the triangle's box
    std::vector<int32_t> corners_;  // item -> the triangle's three node ids
    std::vector<uint8_t> fresh_;    // item -> whether it may cross
};

// A piece of the walk: the pairs within node a (a == b) or across a and b.
struct WalkTask {
    int32_t a, b;
};

// What one task found: its crossing count and smallest crossing pairs.
struct TaskCrossings {
    uint64_t count = 0;
    std::vector<uint64_t> smallest;  // packed (a << 32 | b), a max-heap of at most `room`
};

// Counts the crossing pair of triangles t and u, and keeps it while it is
// among the `room` smallest the task found.
void record(TaskCrossings& found, size_t room, int32_t t, int32_t u) {
    ++found.count;
    const uint64_t key = uint64_t(std::min(t, u)) << 32 | uint64_t(std::max(t, u));
    std::vector<uint64_t>& smallest = found.smallest;
    if (smallest.size() < room) {
        smallest.push_back(key);
        std::push_heap(smallest.begin(), smallest.end());
    } else if (room > 0 && key < smallest.front()) {
        std::pop_heap(smallest.begin(), smallest.end());
        smallest.back() = key;
        std::push_heap(smallest.begin(), smallest.end());
    }
}

// The tasks one level further down the walk: a leaf's own pairs stay one
// task, pairs of nodes whose boxes are apart none. False when the task
// stays as it was.
bool split_task(const BoxTree& tree, const WalkTask& task, std::vector<WalkTask>& out) {
    const BoxTree::Node& a = tree.node(task.a);
    if (task.a == task.b) {
        if (BoxTree::leaf(a)) {
            out.push_back(task);
            return false;
        }
        out.push_back({a.child, a.child});
        out.push_back({a.child + 1, a.child + 1});
        out.push_back({a.child, a.child + 1});
        return true;
    }
    const BoxTree::Node& b = tree.node(task.b);
    if (boxes_apart(a.box, b.box)) return true;
    if (BoxTree::leaf(a) && BoxTree::leaf(b)) {
        out.push_back(task);
        return false;
    }
    if (BoxTree::leaf(b) || (!BoxTree::leaf(a) && a.count >= b.count)) {
        out.push_back({a.child, task.b});
        out.push_back({a.child + 1, task.b});
    } else {
        out.push_back({task.a, b.child});
        out.push_back({task.a, b.child + 1});
    }
    return true;
}

// The walk of one task: every pair of items below it whose boxes meet is
// decided, and the crossing ones counted and kept.
class PairWalk {
public:
    PairWalk(const BoxTree& tree, const std::vector<double>& nodes, size_t room, TaskCrossings& found)
        : tree_(tree), nodes_(nodes), room_(room), found_(found) {}

    void run(const WalkTask& task) {
        if (task.a == task.b) within(task.a);
        else across(task.a, task.b);
    }

private:
    void within(int32_t v) {
        const BoxTree::Node& node = tree_.node(v);
        if (!node.fresh) return;
        if (BoxTree::leaf(node)) {
            const int32_t end = node.first + node.count;
            for (int32_t i = node.first; i < end; ++i)
                for (int32_t j = i + 1; j < end; ++j) decide(i, j);
            return;
        }
        within(node.child);
        within(node.child + 1);
        across(node.child, node.child + 1);
    }

    void across(int32_t va, int32_t vb) {
        const BoxTree::Node& a = tree_.node(va);
        const BoxTree::Node& b = tree_.node(vb);
        if ((!a.fresh && !b.fresh) || boxes_apart(a.box, b.box)) return;
        const bool a_leaf = BoxTree::leaf(a), b_leaf = BoxTree::leaf(b);
        if (a_leaf && b_leaf) {
            for (int32_t i = a.first; i < a.first + a.count; ++i)
                for (int32_t j = b.first; j < b.first + b.count; ++j) decide(i, j);
        } else if (b_leaf || (!a_leaf && a.count >= b.count)) {
            across(a.child, vb);
            across(a.child + 1, vb);
        } else {
            across(va, b.child);
            across(va, b.child + 1);
        }
    }

    void decide(int32_t i, int32_t j) {
        if ((!tree_.fresh(i) && !tree_.fresh(j)) || boxes_apart(tree_.box(i), tree_.box(j))) return;
        if (pair_crosses(nodes_, tree_.corners(i), tree_.corners(j))) record(found_, room_, tree_.tri(i), tree_.tri(j));
    }

    const BoxTree& tree_;
    const std::vector<double>& nodes_;
    size_t room_;
    TaskCrossings& found_;
};

// The pairs within the tree, decided on every core: the walk's top levels
// cut into tasks (by the tree alone); small trees are one task.
std::vector<TaskCrossings> walk_crossings(const BoxTree& tree, const std::vector<double>& nodes, size_t room) {
    constexpr size_t kTaskItems = 4096, kTasks = 1024;
    std::vector<WalkTask> tasks = {{0, 0}}, next;
    for (int level = 0; tree.items() > kTaskItems && level < 24 && tasks.size() < kTasks; ++level) {
        next.clear();
        bool split = false;
        for (const WalkTask& task : tasks) split = split_task(tree, task, next) || split;
        tasks.swap(next);
        if (!split) break;  // only pairs of leaves left
    }
    std::vector<TaskCrossings> found(tasks.size());
    pool::parallel_for(tasks.size(), 0, [&](uint64_t k) { PairWalk(tree, nodes, room, found[k]).run(tasks[k]); });
    return found;
}

// Whether so few triangles may cross that a tree over them alone, met by
// each of the others, beats a tree over all.
bool few_fresh(const std::vector<uint8_t>& fresh) {
    const size_t marked = size_t(std::count_if(fresh.begin(), fresh.end(), [](uint8_t f) { return f != 0; }));
    return 4 * marked <= fresh.size();
}

// The cells of a grid over a box that entered boxes touch: a box whose
// cells are all unmarked meets none of them. A cell index grows with the
// coordinate (a difference and a product by a positive number, each
// rounded monotonically, then clamped), so closed boxes that meet share a
// cell. A box over many cells is not looked at: it is taken as touching.
class CellMarks {
public:
    explicit CellMarks(const Box& over) {
        for (int k = 0; k < 3; ++k) {
            lo_[k] = over.lo[k];
            const double extent = over.hi[k] - over.lo[k];
            scale_[k] = extent > 0 && extent < HUGE_VAL ? kSide / extent : 0;
        }
    }

    void mark(const Box& b) {
        int from[3], to[3];
        if (!cells(b, from, to, kMostMarked)) {
            all_ = true;
            return;
        }
        for (int z = from[2]; z <= to[2]; ++z)
            for (int y = from[1]; y <= to[1]; ++y)
                for (int x = from[0]; x <= to[0]; ++x) {
                    const size_t c = cell(x, y, z);
                    bits_[c / 64] |= uint64_t(1) << (c % 64);
                }
    }

    bool touched(const Box& b) const {
        int from[3], to[3];
        if (all_ || !cells(b, from, to, kMostLooked)) return true;
        for (int z = from[2]; z <= to[2]; ++z)
            for (int y = from[1]; y <= to[1]; ++y)
                for (int x = from[0]; x <= to[0]; ++x) {
                    const size_t c = cell(x, y, z);
                    if (bits_[c / 64] >> (c % 64) & 1) return true;
                }
        return false;
    }

private:
    static constexpr int kSide = 32;
    static constexpr int kMostMarked = 4096, kMostLooked = 64;

    static size_t cell(int x, int y, int z) { return (size_t(z) * kSide + size_t(y)) * kSide + size_t(x); }

    int index(double x, int k) const {
        if (scale_[k] == 0) return 0;
        const double c = std::floor((x - lo_[k]) * scale_[k]);
        return c >= kSide - 1 ? kSide - 1 : c > 0 ? int(c) : 0;
    }

    // The box's cell range; false when it holds more than `most` cells.
    bool cells(const Box& b, int from[3], int to[3], int most) const {
        int count = 1;
        for (int k = 0; k < 3; ++k) {
            from[k] = index(b.lo[k], k);
            to[k] = index(b.hi[k], k);
            count *= to[k] - from[k] + 1;
        }
        return count <= most;
    }

    double lo_[3], scale_[3];
    bool all_ = false;
    std::vector<uint64_t> bits_ = std::vector<uint64_t>(size_t(kSide) * kSide * kSide / 64, 0);
};

// The fresh triangles of the tree that known triangle t (corners v) meets:
// the tree is descended along the nodes whose boxes meet t's.
void cross_known(const BoxTree& tree, const CellMarks& marks, const std::vector<double>& nodes, const int32_t* v,
                 int32_t t, size_t room, TaskCrossings& found, std::vector<int32_t>& stack) {
    const Box box = box_of(nodes, v);
    if (!marks.touched(box)) return;
    stack.assign(1, 0);
    while (!stack.empty()) {
        const BoxTree::Node& node = tree.node(stack.back());
        stack.pop_back();
        if (boxes_apart(node.box, box)) continue;
        if (!BoxTree::leaf(node)) {
            stack.push_back(node.child + 1);
            stack.push_back(node.child);
            continue;
        }
        for (int32_t i = node.first; i < node.first + node.count; ++i) {
            if (boxes_apart(tree.box(i), box)) continue;
            const int32_t u = tree.tri(i);
            const bool crosses = t < u ? pair_crosses(nodes, v, tree.corners(i)) : pair_crosses(nodes, tree.corners(i), v);
            if (crosses) record(found, room, t, u);
        }
    }
}

// The crossing pairs with a fresh triangle in them: those among the fresh
// ones by a walk of a tree over them alone, and those of each known
// triangle with the fresh ones by the same tree, on every core in ranges
// of the triangles that do not depend on the thread count.
std::vector<TaskCrossings> fresh_crossings(const std::vector<double>& nodes, const std::vector<int32_t>& tris,
                                           const std::vector<uint8_t>& fresh, size_t room) {
    const BoxTree tree(nodes, tris, &fresh, true);
    if (tree.items() == 0) return {};
    std::vector<TaskCrossings> found;
    if (tree.items() >= 2) found = walk_crossings(tree, nodes, room);
    // Known triangles far from every fresh one skip the tree.
    CellMarks marks(tree.node(0).box);
    for (size_t i = 0; i < tree.items(); ++i) marks.mark(tree.box(int32_t(i)));
    constexpr uint64_t kTrianglesPerTask = 4096;
    const size_t n = tris.size() / 3, first = found.size();
    found.resize(first + (n + kTrianglesPerTask - 1) / kTrianglesPerTask);
    pool::parallel_for_ranges(n, kTrianglesPerTask, 0, [&](uint64_t begin, uint64_t end) {
        TaskCrossings& mine = found[first + begin / kTrianglesPerTask];
        std::vector<int32_t> stack;
        for (uint64_t t = begin; t < end; ++t) {
            const int32_t* v = &tris[3 * t];
            if (fresh[t] == 0 && testable(nodes, v)) cross_known(tree, marks, nodes, v, int32_t(t), room, mine, stack);
        }
    });
    return found;
}

}  // namespace

int orient3d_sign(const double* a, const double* b, const double* c, const double* d) {
    // Infinite or NaN coordinates have no sign.
    for (const double* p : {a, b, c, d})
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return 0;
    // Exact zeros known without arithmetic, frequent here (the shared
    // corners of neighbouring triangles; four points on one axis-aligned
    // plane in CAD surfaces), which a floating-point filter cannot certify.
    auto same = [](const double* p, const double* q) { return p[0] == q[0] && p[1] == q[1] && p[2] == q[2]; };
    if (same(a, b) || same(a, c) || same(a, d) || same(b, c) || same(b, d) || same(c, d)) return 0;
    for (int k = 0; k < 3; ++k)
        if (a[k] == b[k] && a[k] == c[k] && a[k] == d[k]) return 0;
    return orient3d(a, b, c, d);
}

bool seg_tri(const double* p, const double* q, const double* a, const double* b, const double* c) {
    const int s1 = orient3d_sign(a, b, c, p);
    const int s2 = orient3d_sign(a, b, c, q);
    if (s1 == s2) return false;  // both ends on one side, or both in the plane
    const int u = orient3d_sign(p, q, a, b);
    const int v = orient3d_sign(p, q, b, c);
    const int w = orient3d_sign(p, q, c, a);
    const bool pos = u > 0 || v > 0 || w > 0;
    const bool neg = u < 0 || v < 0 || w < 0;
    return !(pos && neg);
}

uint64_t repeated_corner_triangles(const std::vector<int32_t>& tris) {
    uint64_t n = 0;
    for (size_t t = 0; t + 3 <= tris.size(); t += 3)
        if (tris[t] == tris[t + 1] || tris[t + 1] == tris[t + 2] || tris[t] == tris[t + 2]) ++n;
    return n;
}

uint64_t self_intersections(const std::vector<double>& nodes, const std::vector<int32_t>& tris,
                            std::vector<std::pair<int32_t, int32_t>>* pairs, uint64_t max_pairs,
                            const std::vector<uint8_t>* fresh) {
    if (tris.size() < 6) return 0;
    // Only the smallest crossing pairs that the list has room for are kept
    // (a max-heap per task), so memory does not grow with the crossings.
    const size_t room = pairs && pairs->size() < max_pairs ? size_t(max_pairs - pairs->size()) : 0;
    std::vector<TaskCrossings> found;
    if (fresh != nullptr && few_fresh(*fresh)) {
        found = fresh_crossings(nodes, tris, *fresh, room);
    } else {
        const BoxTree tree(nodes, tris, fresh);
        if (tree.items() < 2) return 0;
        found = walk_crossings(tree, nodes, room);
    }
    uint64_t count = 0;
    std::vector<uint64_t> smallest;
    for (const TaskCrossings& f : found) {
        count += f.count;
        smallest.insert(smallest.end(), f.smallest.begin(), f.smallest.end());
    }
    std::sort(smallest.begin(), smallest.end());
    if (smallest.size() > room) smallest.resize(room);
    for (uint64_t key : smallest) pairs->emplace_back(int32_t(key >> 32), int32_t(key & 0xffffffffu));
    return count;
}

}  // namespace tn
