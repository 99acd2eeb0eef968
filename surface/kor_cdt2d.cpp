// Constrained planar triangulation by edge flips (Sloan, "A fast algorithm
// for generating constrained Delaunay triangulations", Computers &
// Structures 47, 1993), on the framed Delaunay triangulation of the points.
//
// A segment piece s-w that is no edge yet is traced from s through the
// triangles it crosses: the trace either meets a point on the segment (the
// piece splits there and both halves go back on the work list), a recovered
// piece that it crosses (an error), or w, collecting on the way every edge
// that the piece crosses. Those edges are then flipped away one by one from
// a queue: an edge whose quadrilateral is not strictly convex goes to the
// back, a new edge that still crosses goes to the back too, until the piece
// is an edge. The trace costs the number of triangles crossed, not a scan of
// all points and edges. Orientation decisions are exact
// (orient2d_filtered); the result is not made Delaunay again.
//
// Regions are flooded across the edges that are no recovered piece and
// numbered by their lowest triangle, frame triangles included.
#include "surface/kor_cdt2d.h"

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <string>
#include <utility>

#include "planar/kor_delaunay2d.h"
#include "surface/detail/facet_cdt.h"
#include "surface/detail/union_find.h"

namespace tn {
namespace {

// What the trace of a segment piece found.
enum class Trace {
    Crossed,      // reached w; the crossed edges are listed
    Split,        // met a point strictly inside the piece
    Constrained,  // crosses a recovered piece
    Blocked,      // an end is no corner of the triangulation
};

class Recovery {
public:
    explicit Recovery(FacetCDT& cdt) : c_(cdt) {}

    void insert(int32_t a, int32_t b);

private:
    const double* point(int32_t id) const { return &c_.pts[2 * size_t(id)]; }
    int32_t corner(int32_t t, int k) const { return c_.tri[3 * size_t(t) + size_t(k)]; }
    int orient(int32_t a, int32_t b, int32_t c) const { return orient2d_filtered(point(a), point(b), point(c)); }

    // p-q crosses s-w at a point inside both (touching does not count).
    bool crosses(int32_t p, int32_t q, int32_t s, int32_t w) const {
        return orient(s, w, p) * orient(s, w, q) == -1 && orient(p, q, s) * orient(p, q, w) == -1;
    }

    bool same_place(int32_t a, int32_t b) const {
        return point(a)[0] == point(b)[0] && point(a)[1] == point(b)[1];
    }

    // r, known to lie on the line s-w, lies strictly between s and w.
    bool strictly_between(int32_t s, int32_t r, int32_t w) const {
        const double *ps = point(s), *pr = point(r), *pw = point(w);
        for (int k = 0; k < 2; ++k)
            if (pr[k] < std::min(ps[k], pw[k]) || pr[k] > std::max(ps[k], pw[k])) return false;
        return !same_place(r, s) && !same_place(r, w);
    }

    // r on the ray from s through w, beyond s.
    bool on_ray(int32_t s, int32_t r, int32_t w) const {
        if (orient(s, w, r) != 0) return false;
        const double *ps = point(s), *pr = point(r), *pw = point(w);
        for (int k = 0; k < 2; ++k) {
            const int dr = (pr[k] > ps[k]) - (pr[k] < ps[k]), dw = (pw[k] > ps[k]) - (pw[k] < ps[k]);
            if (dr != dw) return false;
        }
        return !same_place(r, s);
    }

    int32_t across(int32_t t, int k) const { return c_.adj[3 * size_t(t) + size_t(k)]; }

    // The corner of t that is neither a nor b.
    int opposite(int32_t t, int32_t a, int32_t b) const {
        for (int k = 0; k < 3; ++k)
            if (corner(t, k) != a && corner(t, k) != b) return k;
        return -1;
    }

    // The triangle across the edge a-b of t, -1 for none.
    int32_t other_triangle(int32_t a, int32_t b, int32_t t) const { return across(t, opposite(t, a, b)); }

    int corner_index(int32_t t, int32_t v) const {
        for (int k = 0; k < 3; ++k)
            if (corner(t, k) == v) return k;
        return -1;
    }

    int32_t triangle_at(int32_t v);
    void rebuild_corners();
    bool find_edge(int32_t a, int32_t b, int32_t& t, int& k);
    void flip(int32_t t0, int32_t t1, int32_t u, int32_t v, int32_t c0, int32_t c1, int ou, int ov);
    Trace trace(int32_t s, int32_t w);
    Trace trace_from(int32_t s, int32_t w, int32_t t, int32_t p, int32_t q);
    bool flip_away(int32_t s, int32_t w);
    [[noreturn]] void fail_crossing() const { throw std::runtime_error(c_.name + ": two polygon edges cross"); }
    [[noreturn]] void fail_recovery() const {
        throw std::runtime_error(c_.name + ": a polygon edge could not be recovered");
    }

    FacetCDT& c_;
    std::deque<std::pair<int32_t, int32_t>> crossing_;  // edges crossed by the current piece
    int32_t split_ = -1;                                // the point met by a Split trace
};

void Recovery::rebuild_corners() {
    c_.corner_tri.assign(c_.pts.size() / 2, -1);
    for (size_t t = 0; t < c_.tri.size() / 3; ++t)
        for (int k = 0; k < 3; ++k) {
            const int32_t v = c_.tri[3 * t + size_t(k)];
            if (v >= 0 && size_t(v) < c_.corner_tri.size()) c_.corner_tri[size_t(v)] = int32_t(t);
        }
}

// A triangle with corner v, -1 when v is a corner of none.
int32_t Recovery::triangle_at(int32_t v) {
    if (v < 0 || size_t(v) >= c_.pts.size() / 2) return -1;
    const auto stale = [&] {
        if (c_.corner_tri.size() != c_.pts.size() / 2) return true;
        const int32_t t = c_.corner_tri[size_t(v)];
        return t >= 0 && (size_t(t) >= c_.tri.size() / 3 || corner_index(t, v) < 0);
    };
    if (stale()) rebuild_corners();
    return c_.corner_tri[size_t(v)];
}

// Turns around s to the triangle whose angle at s holds the direction to w,
// then walks along s-w.
Trace Recovery::trace(int32_t s, int32_t w) {
    crossing_.clear();
    const int32_t start = triangle_at(s);
    if (start < 0 || triangle_at(w) < 0) return Trace::Blocked;
    const size_t limit = c_.tri.size() / 3 + 1;
    for (int turn = 1; turn >= -1; turn -= 2) {  // counter-clockwise, then clockwise at the frame's rim
        int32_t t = start;
        for (size_t steps = 0; steps < limit; ++steps) {
            const int k = corner_index(t, s);
            const int32_t p = corner(t, (k + 1) % 3), q = corner(t, (k + 2) % 3);  // s, p, q counter-clockwise
            for (int32_t r : {p, q})
                if (on_ray(s, r, w)) {
                    if (!strictly_between(s, r, w)) return Trace::Blocked;
                    split_ = r;
                    return Trace::Split;
                }
            if (orient(s, w, p) < 0 && orient(s, w, q) > 0) return trace_from(s, w, t, p, q);
            t = other_triangle(s, turn > 0 ? q : p, t);
            if (t < 0 || t == start) break;
        }
    }
    return Trace::Blocked;
}

// From triangle t (corner s) across p-q, p right of s->w and q left of it.
Trace Recovery::trace_from(int32_t s, int32_t w, int32_t t, int32_t p, int32_t q) {
    const size_t limit = c_.tri.size() / 3 + 1;
    for (size_t steps = 0; steps < limit; ++steps) {
        if (c_.constrained.count(edge_key(p, q))) return Trace::Constrained;
        crossing_.emplace_back(p, q);
        const int32_t u = other_triangle(p, q, t);
        if (u < 0) return Trace::Blocked;
        int32_t r = -1;
        for (int k = 0; k < 3; ++k)
            if (corner(u, k) != p && corner(u, k) != q) r = corner(u, k);
        if (r == w) return Trace::Crossed;
        const int side = orient(s, w, r);
        if (side == 0) {
            if (!strictly_between(s, r, w)) return Trace::Blocked;
            split_ = r;
            return Trace::Split;
        }
        (side < 0 ? p : q) = r;
        t = u;
    }
    return Trace::Blocked;
}

// A triangle t on the edge a-b and its corner k opposite the edge, found
// by turning around a; false when a-b is no edge.
bool Recovery::find_edge(int32_t a, int32_t b, int32_t& t, int& k) {
    if (a >= c_.npts && b < c_.npts) std::swap(a, b);  // frame vertices have many triangles
    const int32_t start = triangle_at(a);
    if (start < 0) return false;
    const size_t limit = c_.tri.size() / 3 + 1;
    for (int turn = 0; turn < 2; ++turn) {  // clockwise, then counter-clockwise at the frame's rim
        int32_t s = start;
        for (size_t steps = 0; steps < limit; ++steps) {
            const int i = corner_index(s, a);
            const int32_t p = corner(s, (i + 1) % 3), q = corner(s, (i + 2) % 3);
            if (p == b || q == b) {
                t = s;
                k = (p == b ? i + 2 : i + 1) % 3;
                return true;
            }
            s = across(s, turn == 0 ? (i + 2) % 3 : (i + 1) % 3);
            if (s < 0) break;
            if (s == start) return false;
        }
    }
    return false;
}

// Rewrites t0 (first on the edge u-v, corner c0) and t1 (corner c1) as the
// two triangles on c0-c1, both starting with c0 and counter-clockwise, and
// relinks them. Each outer edge keeps its neighbour first; the new edge
// has t0 first.
void Recovery::flip(int32_t t0, int32_t t1, int32_t u, int32_t v, int32_t c0, int32_t c1, int ou, int ov) {
    struct Outer {
        int32_t a, b, outside;
        int at;  // the outside triangle's corner opposite the edge
    };
    Outer outer[4];
    int n = 0;
    for (int32_t t : {t0, t1})
        for (int j = 0; j < 3; ++j) {
            const int32_t a = corner(t, (j + 1) % 3), b = corner(t, (j + 2) % 3);
            if ((a == u && b == v) || (a == v && b == u)) continue;
            const int32_t o = across(t, j);
            outer[n++] = {a, b, o, o >= 0 ? opposite(o, a, b) : -1};
        }
    int32_t* a = &c_.tri[3 * size_t(t0)];
    int32_t* b = &c_.tri[3 * size_t(t1)];
    a[0] = c0, a[1] = ou < 0 ? u : c1, a[2] = ou < 0 ? c1 : u;
    b[0] = c0, b[1] = ov < 0 ? v : c1, b[2] = ov < 0 ? c1 : v;
    for (int32_t t : {t0, t1}) {
        uint8_t bits = 0;
        for (int j = 0; j < 3; ++j) {
            const int32_t p = corner(t, (j + 1) % 3), q = corner(t, (j + 2) % 3);
            int32_t& next = c_.adj[3 * size_t(t) + size_t(j)];
            if ((p == c0 && q == c1) || (p == c1 && q == c0)) {
                next = t == t0 ? t1 : t0;
                if (t == t0) bits |= uint8_t(1u << j);
                continue;
            }
            for (const Outer& e : outer)
                if ((e.a == p && e.b == q) || (e.a == q && e.b == p)) {
                    next = e.outside;
                    if (e.outside < 0) {
                        bits |= uint8_t(1u << j);
                    } else {
                        c_.adj[3 * size_t(e.outside) + size_t(e.at)] = t;
                        c_.first[size_t(e.outside)] |= uint8_t(1u << e.at);
                    }
                }
        }
        c_.first[size_t(t)] = bits;
        for (int j = 0; j < 3; ++j) c_.corner_tri[size_t(corner(t, j))] = t;
    }
}

// Flips the crossed edges away; true when s-w is an edge afterwards.
bool Recovery::flip_away(int32_t s, int32_t w) {
    const uint64_t k = crossing_.size();
    const uint64_t limit = 64 * (k + 16) * (k + 16);
    uint64_t handled = 0;
    while (!crossing_.empty()) {
        const auto [u, v] = crossing_.front();
        crossing_.pop_front();
        int32_t t0 = -1;
        int j0 = -1;
        if (find_edge(u, v, t0, j0) && crosses(u, v, s, w)) {
            int32_t t1 = across(t0, j0);
            if (t1 >= 0 && !(c_.first[size_t(t0)] >> j0 & 1)) std::swap(t0, t1);
            const int32_t c0 = t1 >= 0 ? corner(t0, opposite(t0, u, v)) : -1;
            const int32_t c1 = t1 >= 0 ? corner(t1, opposite(t1, u, v)) : -1;
            const int ou = t1 >= 0 ? orient(c0, c1, u) : 0, ov = t1 >= 0 ? orient(c0, c1, v) : 0;
            if (ou * ov != -1) {
                crossing_.emplace_back(u, v);  // no neighbour, or not strictly convex: later
            } else {
                flip(t0, t1, u, v, c0, c1, ou, ov);
                if (crosses(c0, c1, s, w)) crossing_.emplace_back(c0, c1);
            }
        }
        if (crossing_.empty()) break;
        if (++handled > limit) fail_recovery();
    }
    int32_t t = -1;
    int j = -1;
    return find_edge(s, w, t, j);
}

void Recovery::insert(int32_t a, int32_t b) {
    std::deque<std::pair<int32_t, int32_t>> work{{a, b}};
    while (!work.empty()) {
        const auto [s, w] = work.front();
        work.pop_front();
        if (s == w) continue;
        const uint64_t key = edge_key(s, w);
        int32_t t = -1;
        int j = -1;
        if (!find_edge(s, w, t, j)) {
            switch (trace(s, w)) {
            case Trace::Split:
                work.emplace_front(split_, w);
                work.emplace_front(s, split_);
                continue;
            case Trace::Constrained: fail_crossing();
            case Trace::Blocked: fail_recovery();
            case Trace::Crossed:
                if (!flip_away(s, w)) fail_recovery();
                break;
            }
        }
        c_.constrained.insert(key);
    }
}

// Region number of every triangle: the components of triangles joined
// across edges that are no recovered piece (union-find over the
// adjacency, each edge once),
// numbered in the order of their lowest triangle. Writes region_outer per
// region.
std::vector<int> flood_regions(const FacetCDT& c, std::vector<char>& region_outer) {
    const size_t count = c.tri.size() / 3;
    UnionFind sets(count);  // the root is the lowest triangle
    for (size_t t = 0; t < count; ++t)
        for (int k = 0; k < 3; ++k) {
            const int32_t o = c.adj[3 * t + size_t(k)];
            if (o <= int32_t(t) || c.constrained.count(c.opposite_key(t, k))) continue;
            sets.unite(uint32_t(t), uint32_t(o));
        }
    std::vector<int> region(count, -1);
    for (size_t t = 0; t < count; ++t) {
        const size_t r = sets.find(uint32_t(t));
        if (r == t) {
            region[t] = int(region_outer.size());
            region_outer.push_back(0);
        } else {
            region[t] = region[r];
        }
        const int32_t* corner = &c.tri[3 * t];
        if (corner[0] >= c.npts || corner[1] >= c.npts || corner[2] >= c.npts) region_outer[size_t(region[t])] = 1;
    }
    return region;
}

void check_segment_ids(const std::vector<int>& segments, size_t n) {
    for (size_t i = 0; i + 1 < segments.size(); i += 2)
        for (int id : {segments[i], segments[i + 1]})
            if (id < 0 || size_t(id) >= n)
                throw std::runtime_error("cdt2d: segment index " + std::to_string(id) + " is out of range");
}

}  // namespace

void FacetCDT::init(const std::string& record_name, const std::vector<double>& points) {
    name = record_name;
    npts = int32_t(points.size() / 2);
    constrained.clear();
    Delaunay d;
    d.build(points, true);  // every slot alive: tri and adj stay aligned
    pts = std::move(d.pts);
    tri = std::move(d.tri);
    adj = std::move(d.adj);
    const size_t count = tri.size() / 3;
    first.assign(count, 0);
    corner_tri.assign(pts.size() / 2, -1);
    for (size_t t = 0; t < count; ++t)
        for (int k = 0; k < 3; ++k) {
            const int32_t o = adj[3 * t + size_t(k)];
            if (o < 0 || size_t(o) > t) first[t] |= uint8_t(1u << k);
            corner_tri[size_t(tri[3 * t + size_t(k)])] = int32_t(t);
        }
}

void FacetCDT::insert(int a, int b) { Recovery(*this).insert(a, b); }

void cdt2d(const std::vector<double>& points, const std::vector<int>& segments, std::vector<int>& triangles,
           std::vector<int>& tri_region, std::vector<char>& region_outer) {
    triangles.clear();
    tri_region.clear();
    region_outer.clear();
    if (points.size() / 2 < 3) return;
    check_segment_ids(segments, points.size() / 2);
    FacetCDT cdt;
    cdt.init("cdt2d", points);
    const int32_t n = cdt.npts;
    for (size_t i = 0; i + 1 < segments.size(); i += 2) cdt.insert(segments[i], segments[i + 1]);

    std::vector<char> outer;
    const std::vector<int> region = flood_regions(cdt, outer);
    std::vector<int> out, out_region;
    out.reserve(cdt.tri.size());
    out_region.reserve(region.size());
    for (size_t t = 0; t < region.size(); ++t) {
        const int32_t* c = &cdt.tri[3 * t];
        if (c[0] < n && c[1] < n && c[2] < n) {
            for (int k = 0; k < 3; ++k) out.push_back(c[k]);
            out_region.push_back(region[t]);
        }
    }
    triangles = std::move(out);
    tri_region = std::move(out_region);
    region_outer = std::move(outer);
}

}  // namespace tn
