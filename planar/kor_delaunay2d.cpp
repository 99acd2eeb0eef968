// Planar Delaunay triangulation by Bowyer-Watson insertion (Bowyer, Watson,
// The Computer Journal 24, 1981) into a frame triangle a thousand times the
// size of the points' bounding box.
//
// The points go in by Morton order (10 bits per axis), each location walk
// starting at the first triangle made by the previous insertion, so walks
// stay short. A cavity grows from the located triangle across adjacencies
// only; its k triangles give way to k + 2 new ones around the point, the k
// freed slots reused last-in first-out, so n insertions leave exactly
// 2n + 1 slots and the output (slots in ascending order) depends on the
// input alone.
//
// Every decision is exact. The orientation test is a filter with the kit's
// orient2d_exact behind it; the in-circle test tries a static bound, then
// interval arithmetic under upward rounding (detail/incircle_interval.cpp),
// then the kit's incircle_exact. A point on a circumcircle counts as
// outside; the located triangle always joins the cavity.
#include "planar/kor_delaunay2d.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <stdexcept>
#include <string>

#include "planar/detail/incircle2d.h"

namespace tn {

int planar_detail::incircle2d_undecided(const double* a, const double* b, const double* c, const double* p,
                                        double m) {
    if (m <= 1e70) {
        const int s = incircle_interval(a, b, c, p);
        if (s != 0) return s;
    }
    return incircle_exact(a[0], a[1], b[0], b[1], c[0], c[1], p[0], p[1]) > 0 ? 1 : -1;
}

namespace {

constexpr int kWalkLimit = 1000000;  // moves of one location walk

// Bits 0..15 of v spread to the even bits 0..30.
uint32_t spread16(uint32_t v) {
    v &= 0xffffu;
    v = (v | (v << 8)) & 0x00ff00ffu;
    v = (v | (v << 4)) & 0x0f0f0f0fu;
    v = (v | (v << 2)) & 0x33333333u;
    v = (v | (v << 1)) & 0x55555555u;
    return v;
}

// The cell 0 .. last of v on an axis from lo over width.
uint32_t morton_cell(double v, double lo, double width, double last) {
    const double q = std::trunc(last * (v - lo) / width);
    return uint32_t(std::clamp(q, 0.0, last));
}

struct Box {
    double xmin = 1e300, xmax = -1e300, ymin = 1e300, ymax = -1e300;
};

// The points' bounding box; refuses a coordinate that is not finite.
Box bounding_box(const double* xy, size_t n) {
    Box box;
    for (size_t i = 0; i < n; ++i) {
        const double x = xy[2 * i], y = xy[2 * i + 1];
        if (!std::isfinite(x) || !std::isfinite(y))
            throw std::runtime_error("delaunay2d: point " + std::to_string(i) +
                                     " has a coordinate that is not a finite number");
        box.xmin = std::min(box.xmin, x);
        box.xmax = std::max(box.xmax, x);
        box.ymin = std::min(box.ymin, y);
        box.ymax = std::max(box.ymax, y);
    }
    return box;
}

// The insertion order, and for each insertion a walk hint: a point
// inserted earlier close to it, or -1.
struct InsertionOrder {
    std::vector<int32_t> order;  // point ids, ascending by (Morton key, id)
    std::vector<int32_t> hint;   // #n: per insertion, an earlier point nearby, -1 none; empty: no hints
};

// Points that share a Morton cell go in by id, which is no spatial order:
// in a dense cluster the walk from the previous insertion would cross the
// cluster each time. For a long run of one cell, each point's hint is its
// nearest earlier-inserted neighbour of the run in a finer Morton order
// (16 bits per axis): the nearest smaller insertion position to the left
// and to the right in that order, by one monotonic stack each way.
void add_run_hints(const double* xy, const Box& box, const std::vector<int32_t>& order, size_t begin, size_t end,
                   std::vector<int32_t>& hint) {
    const double wx = std::max(box.xmax - box.xmin, 1e-30), wy = std::max(box.ymax - box.ymin, 1e-30);
    const auto fine = [&](int32_t id) {
        const double* p = &xy[2 * size_t(id)];
        return spread16(morton_cell(p[0], box.xmin, wx, 65535.0)) |
               (spread16(morton_cell(p[1], box.ymin, wy, 65535.0)) << 1);
    };
    std::vector<std::pair<uint32_t, uint32_t>> sorted;  // (fine key, insertion position)
    for (size_t pos = begin; pos < end; ++pos) sorted.emplace_back(fine(order[pos]), uint32_t(pos));
    std::sort(sorted.begin(), sorted.end());
    const size_t m = sorted.size();
    std::vector<int64_t> left(m, -1), right(m, -1);
    std::vector<size_t> stack;
    for (size_t j = 0; j < m; ++j) {
        while (!stack.empty() && sorted[stack.back()].second > sorted[j].second) stack.pop_back();
        if (!stack.empty()) left[j] = int64_t(stack.back());
        stack.push_back(j);
    }
    stack.clear();
    for (size_t j = m; j-- > 0;) {
        while (!stack.empty() && sorted[stack.back()].second > sorted[j].second) stack.pop_back();
        if (!stack.empty()) right[j] = int64_t(stack.back());
        stack.push_back(j);
    }
    for (size_t j = 0; j < m; ++j) {
        int64_t best = left[j];
        if (right[j] >= 0 && (best < 0 || sorted[size_t(right[j])].first - sorted[j].first <
                                              sorted[j].first - sorted[size_t(best)].first))
            best = right[j];
        if (best >= 0) hint[sorted[j].second] = order[sorted[size_t(best)].second];
    }
}

// Below this many points a stable insertion sort orders the keys for less
// than the two counting passes' 1024 buckets each (a facet of a PLC has a
// handful of corners).
constexpr size_t kFewPoints = 64;

// Sorts `order` by key[id], stable: ties keep their order.
void insertion_sort_by_key(const std::vector<uint32_t>& key, std::vector<int32_t>& order) {
    for (size_t i = 1; i < order.size(); ++i) {
        const int32_t id = order[i];
        size_t j = i;
        for (; j > 0 && key[size_t(order[j - 1])] > key[size_t(id)]; --j) order[j] = order[j - 1];
        order[j] = id;
    }
}

// The points sorted by their 20-bit Morton key, ties in index order: two
// stable counting passes over the key's 10-bit halves, or for few points
// one insertion sort.
InsertionOrder insertion_order(const double* xy, size_t n, const Box& box) {
    const double wx = std::max(box.xmax - box.xmin, 1e-30), wy = std::max(box.ymax - box.ymin, 1e-30);
    std::vector<uint32_t> key(n);
    for (size_t i = 0; i < n; ++i)
        key[i] = spread16(morton_cell(xy[2 * i], box.xmin, wx, 1023.0)) |
                 (spread16(morton_cell(xy[2 * i + 1], box.ymin, wy, 1023.0)) << 1);
    InsertionOrder io;
    std::vector<int32_t>& order = io.order;
    order.resize(n);
    for (size_t i = 0; i < n; ++i) order[i] = int32_t(i);
    if (n < kFewPoints) {
        insertion_sort_by_key(key, order);
    } else {
        std::vector<int32_t> next(n);
        for (int shift : {0, 10}) {
            std::vector<size_t> start(1025, 0);
            for (size_t i = 0; i < n; ++i) ++start[((key[i] >> shift) & 0x3ffu) + 1];
            for (size_t b = 0; b < 1024; ++b) start[b + 1] += start[b];
            for (int32_t id : order) next[start[(key[size_t(id)] >> shift) & 0x3ffu]++] = id;
            order.swap(next);
        }
    }
    constexpr size_t kLongRun = 16;
    for (size_t begin = 0, end = 0; begin < n; begin = end) {
        for (end = begin + 1; end < n && key[size_t(order[end])] == key[size_t(order[begin])];) ++end;
        if (end - begin < kLongRun) continue;
        if (io.hint.empty()) io.hint.assign(n, -1);
        add_run_hints(xy, box, order, begin, end, io.hint);
    }
    return io;
}

// One boundary edge of a cavity: a -> b counter-clockwise as seen from the
// cavity, and the slot outside it (-1 for none).
struct BoundaryEdge {
    int32_t a, b, outside;
};

// The working data of one build, reused from one insertion to the next.
class Inserter {
public:
    // xy: the coordinates of the point ids used in d's triangles; hints:
    // whether insertions will name a point to start from.
    Inserter(Delaunay& d, const double* xy, size_t npoints, bool hints)
        : d_(d), xy_(xy), starting_(npoints + 3, -1) {
        visited_.reserve(2 * npoints + 1);  // the slots n insertions leave
        if (hints) corner_slot_.assign(npoints + 3, -1);
    }

    // Inserts point i, starting the search near the point `hint` (-1: none);
    // returns false (and changes nothing) when it equals a corner of its
    // triangle, that is an earlier point.
    bool insert(int32_t i, int32_t hint) {
        const double* p = point(i);
        const int32_t located = locate(p, hint);
        if (equals_corner(located, p)) return false;
        grow_cavity(located, p);
        collect_boundary();
        free_cavity();
        fill_cavity(i);
        return true;
    }

private:
    const double* point(int32_t id) const { return &xy_[2 * size_t(id)]; }

    bool contains(int32_t t, const double* p) const {
        const int32_t* c = &d_.tri[3 * size_t(t)];
        const double *a = point(c[0]), *b = point(c[1]), *e = point(c[2]);
        return orient2d_filtered(b, e, p) >= 0 && orient2d_filtered(e, a, p) >= 0 && orient2d_filtered(a, b, p) >= 0;
    }

    struct Reached {
        int32_t slot;   // the triangle where the walk stopped
        bool holds;     // it holds p (false: the walk ran out of moves)
        bool inside;    // p lies strictly inside it
    };

    // The visibility walk: step across the first edge that has p strictly
    // on its far side. The edge just crossed has p on this side and is not
    // tested again. Stops after kWalkLimit moves.
    Reached walk(const double* p, int32_t t) const {
        int32_t from = -2;  // no slot
        for (int moves = 0; moves < kWalkLimit; ++moves) {
            const int32_t* c = &d_.tri[3 * size_t(t)];
            const int32_t* n = &d_.adj[3 * size_t(t)];
            const double *a = point(c[0]), *b = point(c[1]), *e = point(c[2]);
            int32_t next = -1;
            const int o0 = n[0] == from ? 1 : orient2d_filtered(b, e, p);
            int o1 = 1, o2 = 1;
            if (o0 < 0) next = n[0];
            else if ((o1 = n[1] == from ? 1 : orient2d_filtered(e, a, p)) < 0) next = n[1];
            else if ((o2 = n[2] == from ? 1 : orient2d_filtered(a, b, p)) < 0) next = n[2];
            if (next < 0) return {t, true, o0 > 0 && o1 > 0 && o2 > 0};  // the frame holds every point
            from = t;
            t = next;
        }
        return {t, false, false};
    }

    // The triangle that holds p, as the walk from the first triangle of the
    // previous insertion finds it. A walk from the hint's triangle gives the
    // same answer, faster, when it ends with p strictly inside (the only
    // triangle that holds p then); on an edge or a corner the first walk
    // decides which of the triangles there it is.
    int32_t locate(const double* p, int32_t hint) const {
        if (hint >= 0) {
            const int32_t s = corner_slot_[size_t(hint)];
            if (s >= 0 && d_.alive[size_t(s)] && has_corner(s, hint)) {
                const Reached r = walk(p, s);
                if (r.inside) return r.slot;
            }
        }
        int32_t t = walk_start_;
        if (t < 0 || size_t(t) >= d_.alive.size() || !d_.alive[size_t(t)]) t = lowest_alive();
        const Reached r = walk(p, t);
        if (r.holds || contains(r.slot, p)) return r.slot;
        // Not reached on a Delaunay triangulation; a scan keeps the result
        // valid should the walk ever run out of moves.
        for (size_t s = 0; s < d_.alive.size(); ++s)
            if (d_.alive[s] && contains(int32_t(s), p)) return int32_t(s);
        return r.slot;
    }

    bool has_corner(int32_t t, int32_t v) const {
        const int32_t* c = &d_.tri[3 * size_t(t)];
        return c[0] == v || c[1] == v || c[2] == v;
    }

    int32_t lowest_alive() const {
        for (size_t s = 0; s < d_.alive.size(); ++s)
            if (d_.alive[s]) return int32_t(s);
        return 0;
    }

    bool equals_corner(int32_t t, const double* p) const {
        for (int k = 0; k < 3; ++k) {
            const double* q = point(d_.tri[3 * size_t(t) + k]);
            if (q[0] == p[0] && q[1] == p[1]) return true;
        }
        return false;
    }

    void grow_cavity(int32_t located, const double* p) {
        cavity_.clear();
        outside_.clear();
        visited_[size_t(located)] = kInCavity;
        cavity_.push_back(located);
        for (size_t q = 0; q < cavity_.size(); ++q) {
            const int32_t t = cavity_[q];
            for (int k = 0; k < 3; ++k) {
                const int32_t u = d_.adj[3 * size_t(t) + k];
                if (u < 0 || visited_[size_t(u)]) continue;
                const int32_t* c = &d_.tri[3 * size_t(u)];
                if (planar_detail::incircle2d(point(c[0]), point(c[1]), point(c[2]), p) > 0) {
                    visited_[size_t(u)] = kInCavity;
                    cavity_.push_back(u);
                } else {
                    visited_[size_t(u)] = kOutside;  // tested once per insertion
                    outside_.push_back(u);
                }
            }
        }
    }

    void collect_boundary() {
        boundary_.clear();
        for (int32_t t : cavity_)
            for (int k = 0; k < 3; ++k) {
                const int32_t u = d_.adj[3 * size_t(t) + k];
                if (u < 0 || visited_[size_t(u)] != kInCavity)
                    boundary_.push_back({d_.tri[3 * size_t(t) + (k + 1) % 3], d_.tri[3 * size_t(t) + (k + 2) % 3], u});
            }
    }

    void free_cavity() {
        for (int32_t u : outside_) visited_[size_t(u)] = 0;
        for (int32_t t : cavity_) {
            visited_[size_t(t)] = 0;
            d_.alive[size_t(t)] = 0;
            free_.push_back(t);
        }
    }

    int32_t take_slot() {
        if (!free_.empty()) {
            const int32_t s = free_.back();
            free_.pop_back();
            return s;
        }
        const int32_t s = int32_t(d_.alive.size());
        d_.alive.push_back(0);
        visited_.push_back(0);
        for (int k = 0; k < 3; ++k) {
            d_.tri.push_back(-1);
            d_.adj.push_back(-1);
        }
        return s;
    }

    // The fan of new triangles (a, b, i) over the boundary edges, linked to
    // the triangles outside and to each other.
    void fill_cavity(int32_t i) {
        slots_.clear();
        for (const BoundaryEdge& e : boundary_) {
            const int32_t s = take_slot();
            slots_.push_back(s);
            d_.alive[size_t(s)] = 1;
            int32_t* c = &d_.tri[3 * size_t(s)];
            c[0] = e.a;
            c[1] = e.b;
            c[2] = i;
            if (!corner_slot_.empty()) corner_slot_[size_t(e.a)] = corner_slot_[size_t(e.b)] = s;
            d_.adj[3 * size_t(s) + 0] = d_.adj[3 * size_t(s) + 1] = -1;  // linked by link_fan
            d_.adj[3 * size_t(s) + 2] = e.outside;
            if (e.outside >= 0) {
                const int32_t* o = &d_.tri[3 * size_t(e.outside)];
                for (int k = 0; k < 3; ++k)
                    if (o[k] != e.a && o[k] != e.b) d_.adj[3 * size_t(e.outside) + k] = s;
            }
        }
        link_fan();
        walk_start_ = slots_.front();
        if (!corner_slot_.empty()) corner_slot_[size_t(i)] = walk_start_;
    }

    // Neighbours within the fan: the boundary is one closed chain, each
    // point the start of one edge and the end of another, so the triangle
    // of edge j meets, across b_j - i, the one whose edge starts at b_j,
    // which meets it back across i - b_j.
    void link_fan() {
        for (size_t j = 0; j < boundary_.size(); ++j) starting_[size_t(boundary_[j].a)] = slots_[j];
        for (size_t j = 0; j < boundary_.size(); ++j) {
            const int32_t next = starting_[size_t(boundary_[j].b)];
            d_.adj[3 * size_t(slots_[j]) + 0] = next;
            if (next >= 0) d_.adj[3 * size_t(next) + 1] = slots_[j];
        }
        for (const BoundaryEdge& e : boundary_) starting_[size_t(e.a)] = -1;
    }

    Delaunay& d_;
    const double* xy_;
    static constexpr uint8_t kInCavity = 1, kOutside = 2;
    std::vector<uint8_t> visited_ = std::vector<uint8_t>(1, 0);  // #slots: kInCavity, kOutside (tested), else 0
    std::vector<int32_t> cavity_;            // cavity slots in joining order
    std::vector<int32_t> outside_;           // slots tested and found outside
    std::vector<BoundaryEdge> boundary_;     // cavity boundary in collection order
    std::vector<int32_t> free_;              // freed slots, last freed on top
    std::vector<int32_t> slots_;             // slot of each boundary edge's new triangle
    std::vector<int32_t> starting_;          // #points: new triangle whose boundary edge starts there, else -1
    std::vector<int32_t> corner_slot_;       // #points, with hints: a live slot with that corner, -1 before insertion
    int32_t walk_start_ = 0;
};

}  // namespace

void Delaunay::build(const std::vector<double>& points, bool keep_frame) {
    const size_t n = points.size() / 2;
    if (n > size_t(std::numeric_limits<int32_t>::max() - 3) / 2)
        throw std::runtime_error("delaunay2d: too many points (" + std::to_string(n) + ")");
    const Box box = bounding_box(points.data(), n);
    const double dx = box.xmax - box.xmin, dy = box.ymax - box.ymin;
    const double cx = n ? (box.xmin + box.xmax) * 0.5 : 0.0, cy = n ? (box.ymin + box.ymax) * 0.5 : 0.0;
    const double extent = std::max(dx, dy);
    const double t = extent > 1 ? 1000 * extent : 1000;
    const double frame[6] = {cx - 2 * t, cy - t, cx + 2 * t, cy - t, cx, cy + 2 * t};
    for (double v : frame)
        if (!std::isfinite(v)) throw std::runtime_error("delaunay2d: the points span too wide a range for the frame triangle");

    const int32_t n32 = int32_t(n);
    pts.reserve(2 * n + 6);
    pts.assign(points.begin(), points.begin() + std::ptrdiff_t(2 * n));
    pts.insert(pts.end(), frame, frame + 6);
    tri.assign({n32, n32 + 1, n32 + 2});
    adj.assign({-1, -1, -1});
    alive.assign(1, 1);
    tri.reserve(3 * (2 * n + 1));
    adj.reserve(3 * (2 * n + 1));
    alive.reserve(2 * n + 1);

    // The triangulation runs on the points renumbered in insertion order,
    // so that neighbours in the plane are neighbours in memory; the
    // decisions depend on coordinates alone, so only the numbers change.
    const InsertionOrder io = insertion_order(pts.data(), n, box);
    std::vector<double> sorted(2 * n + 6);
    for (size_t k = 0; k < n; ++k) {
        const size_t id = size_t(io.order[k]);
        sorted[2 * k] = pts[2 * id];
        sorted[2 * k + 1] = pts[2 * id + 1];
    }
    std::copy(frame, frame + 6, sorted.begin() + std::ptrdiff_t(2 * n));
    {
        const bool hints = !io.hint.empty();
        std::vector<int32_t> rank(hints ? n : 0);
        for (size_t k = 0; k < rank.size(); ++k) rank[size_t(io.order[k])] = int32_t(k);
        Inserter inserter(*this, sorted.data(), n, hints);
        for (size_t k = 0; k < n; ++k)
            inserter.insert(int32_t(k), hints && io.hint[k] >= 0 ? rank[size_t(io.hint[k])] : -1);
    }
    for (int32_t& c : tri)
        if (c >= 0 && c < n32) c = io.order[size_t(c)];

    // Every slot is alive (each insertion reuses the slots it frees), so
    // with the frame the slots are the output as they stand, adj aligned.
    if (keep_frame) return;
    size_t kept = 0;
    for (size_t s = 0; s < alive.size(); ++s) {
        const int32_t* c = &tri[3 * s];
        if (alive[s] && c[0] < n32 && c[1] < n32 && c[2] < n32)
            for (int k = 0; k < 3; ++k) tri[kept++] = c[k];
    }
    tri.resize(kept);
}

void delaunay2d(std::vector<double>& points, std::vector<int>& triangles, bool keep_frame) {
    Delaunay d;
    d.build(points, keep_frame);
    triangles = std::move(d.tri);
    if (keep_frame) points = std::move(d.pts);
}

}  // namespace tn
