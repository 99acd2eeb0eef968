// Edge refinement: nodes are binned in cubic cells of the mean edge length;
// an edge looks for the nodes lying on it in the cells of its box, or,
// when that box is large, in the cells along the edge (or among all nodes
// when that is cheaper), so a long diagonal edge still finds every node on
// it. The counts of the equal splits are worked out for every edge before
// any node is added, so a tiny cap fails before it allocates.
//
// Facet triangulation: the polygons projected along the dominant axis of
// the Newell normal, distinct projected points, a staggered lattice for
// facets lying exactly in an axis plane (rows swept with their sorted edge
// crossings; the points near an edge marked from the edges), the framed
// constrained triangulation, then floods from the frame and from the hole
// points across the edges that are no polygon edge.
#include "surface/detail/plc_facets.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "planar/kor_delaunay2d.h"
#include "pool/cell_key.h"
#include "pool/key_positions.h"
#include "surface/detail/facet_cdt.h"

namespace tn {
namespace {

[[noreturn]] void fail_node_limit(const std::string& path) {
    throw std::runtime_error(path + ": --size is too small for this PLC (more than 2^31 nodes)");
}

const double* node_at(const std::vector<double>& nodes, int32_t j) { return &nodes[3 * size_t(j)]; }

// ---------------------------------------------------------------- edges

// Cell index of a coordinate, saturated far beyond any reachable cell.
int64_t bin_cell_of(double x, double c) {
    const double q = std::floor(x / c);
    if (!(q > -4e18)) return int64_t(-4e18);
    if (!(q < 4e18)) return int64_t(4e18);
    return int64_t(q);
}

constexpr double kBoxCells = 100000;

// The nodes filed by the key of their cell: the distinct keys, and per key
// its nodes in ids[start[i] .. start[i + 1]), in index order.
struct FiledNodes {
    std::vector<uint64_t> keys;
    std::vector<uint32_t> start;
    std::vector<int32_t> ids;
};

class NodeBins {
public:
    NodeBins(const std::vector<double>& nodes, double c)
        : nodes_(nodes), c_(c), count_(int32_t(nodes.size() / 3)), filed_(file_nodes()), bins_(filed_.keys) {}

    // Calls f(j) for every binned node within tol of the segment A-B (and
    // some others; a node may come more than once).
    template <class F>
    void visit_near(const double* A, const double* B, double L, double tol, F f) const {
        std::array<int64_t, 3> lo{}, hi{};
        double cells = 1;
        for (int k = 0; k < 3; ++k) {
            lo[size_t(k)] = bin_cell_of(std::min(A[k], B[k]) - tol, c_);
            hi[size_t(k)] = bin_cell_of(std::max(A[k], B[k]) + tol, c_);
            cells *= double(hi[size_t(k)] - lo[size_t(k)]) + 1;
        }
        if (cells <= kBoxCells) {
            for (int64_t x = lo[0]; x <= hi[0]; ++x)
                for (int64_t y = lo[1]; y <= hi[1]; ++y)
                    for (int64_t z = lo[2]; z <= hi[2]; ++z) visit_bin(cell_key(x, y, z), f);
            return;
        }
        // Samples every c / 2 along the edge: a node within tol <= c / 4 of
        // the edge lies within c / 2 of a sample on every axis, so in the
        // sample's cell or a neighbour of it.
        const double samples = std::ceil(2 * L / c_) + 1;
        if (tol <= c_ / 4 && 27 * samples < double(count_)) {
            std::unordered_set<uint64_t> seen;
            const int64_t n = int64_t(samples);
            for (int64_t i = 0; i <= n; ++i) {
                const double t = double(i) / double(n);
                int64_t q[3];
                for (int k = 0; k < 3; ++k) q[k] = bin_cell_of(A[k] + t * (B[k] - A[k]), c_);
                for (int64_t dx = -1; dx <= 1; ++dx)
                    for (int64_t dy = -1; dy <= 1; ++dy)
                        for (int64_t dz = -1; dz <= 1; ++dz) {
                            const uint64_t k = cell_key(q[0] + dx, q[1] + dy, q[2] + dz);
                            if (seen.insert(k).second) visit_bin(k, f);
                        }
            }
            return;
        }
        for (int32_t j = 0; j < count_; ++j) f(j);
    }

private:
    uint64_t key(double x, double y, double z) const { return cell_key(bin_cell_of(x, c_), bin_cell_of(y, c_), bin_cell_of(z, c_)); }

    FiledNodes file_nodes() const {
        std::vector<std::pair<uint64_t, int32_t>> by_key(static_cast<size_t>(count_));
        for (int32_t j = 0; j < count_; ++j) {
            const double* p = node_at(nodes_, j);
            by_key[size_t(j)] = {key(p[0], p[1], p[2]), j};
        }
        std::sort(by_key.begin(), by_key.end());
        FiledNodes filed;
        filed.ids.reserve(by_key.size());
        for (size_t i = 0; i < by_key.size(); ++i) {
            if (i == 0 || by_key[i].first != by_key[i - 1].first) {
                filed.keys.push_back(by_key[i].first);
                filed.start.push_back(uint32_t(i));
            }
            filed.ids.push_back(by_key[i].second);
        }
        filed.start.push_back(uint32_t(by_key.size()));
        return filed;
    }

    template <class F>
    void visit_bin(uint64_t k, F& f) const {
        const int64_t at = bins_.find(k);
        if (at < 0) return;
        for (uint32_t i = filed_.start[size_t(at)]; i < filed_.start[size_t(at) + 1]; ++i) f(filed_.ids[i]);
    }

    const std::vector<double>& nodes_;
    double c_;
    int32_t count_;
    FiledNodes filed_;
    KeyPositions<uint64_t, EdgeKeyHash> bins_;  // the hash mixes any 64-bit key
};

// Mean closed-loop edge length of the polygons of at least 2 corners.
double mean_edge_length(const std::vector<PlcFacet>& facets, const std::vector<double>& nodes) {
    double sum = 0;
    uint64_t count = 0;
    for (const PlcFacet& f : facets)
        for (const auto& poly : f.polygons) {
            const size_t n = poly.size();
            if (n < 2) continue;
            for (size_t i = 0; i < n; ++i) {
                const double *p = node_at(nodes, poly[i]), *q = node_at(nodes, poly[(i + 1) % n]);
                sum += std::sqrt((q[0] - p[0]) * (q[0] - p[0]) + (q[1] - p[1]) * (q[1] - p[1]) +
                                 (q[2] - p[2]) * (q[2] - p[2]));
            }
            count += n;
        }
    if (count == 0) return 1;
    return std::max(sum / double(count), 1e-12);
}

// One edge a < b: the nodes found on it (t, node) in order of t, and its
// new and found nodes from a to b once worked out.
struct EdgeNodes {
    std::vector<std::pair<double, int32_t>> on;
    std::vector<int32_t> inside;
    bool done = false;
};

class EdgeRefiner {
public:
    // keys: the edge_key of every edge to be planned (repeats allowed).
    EdgeRefiner(std::vector<double>& nodes, double h, double c, const std::vector<uint64_t>& keys)
        : nodes_(nodes), h_(h), bins_(nodes, c), positions_(keys), entry_(keys.size(), kNoEntry) {}

    // Works out the nodes on the edge a < b on first use; returns the
    // number of split nodes it asks for.
    double plan(int32_t a, int32_t b) {
        uint32_t& entry = entry_[size_t(positions_.find(edge_key(a, b)))];
        if (entry != kNoEntry) return 0;
        entry = uint32_t(edges_.size());
        EdgeNodes& e = edges_.emplace_back();
        e.on = find_on(a, b);
        if (!e.on.empty()) nodes_on_edges_ = true;
        if (!(h_ > 0)) return 0;
        double splits = 0;
        const double L = length(a, b);
        for (size_t i = 0; i <= e.on.size(); ++i) {
            const double m = pieces(L, chain_t(e, i), chain_t(e, i + 1));
            if (m > 1) splits += m - 1;
        }
        return splits;
    }

    // Whether some edge has a node on it or is split: else every polygon
    // stays as it is.
    bool changes_polygons() const { return nodes_on_edges_ || h_ > 0; }

    // The nodes inside the edge a < b, new split nodes appended on first use.
    const std::vector<int32_t>& inside(int32_t a, int32_t b) {
        EdgeNodes& e = edges_[entry_[size_t(positions_.find(edge_key(a, b)))]];
        if (e.done) return e.inside;
        e.done = true;
        const double* A = node_at(nodes_, a);
        const double D[3] = {node_at(nodes_, b)[0] - A[0], node_at(nodes_, b)[1] - A[1], node_at(nodes_, b)[2] - A[2]};
        const double L = length(a, b);
        const std::array<double, 3> base{A[0], A[1], A[2]};
        for (size_t i = 0; i <= e.on.size(); ++i) {
            const double t0 = chain_t(e, i), t1 = chain_t(e, i + 1);
            const double m = pieces(L, t0, t1);
            if (m > 1) {
                const int64_t count = int64_t(m);
                for (int64_t k = 1; k < count; ++k) {
                    const double t = t0 + double(k) * (t1 - t0) / double(count);
                    e.inside.push_back(int32_t(nodes_.size() / 3));
                    for (int d = 0; d < 3; ++d) nodes_.push_back(base[size_t(d)] + t * D[d]);
                }
            }
            if (i < e.on.size()) e.inside.push_back(e.on[i].second);
        }
        return e.inside;
    }

private:
    // t of entry i of the chain a, the nodes on the edge, b.
    static double chain_t(const EdgeNodes& e, size_t i) {
        return i == 0 ? 0.0 : i > e.on.size() ? 1.0 : e.on[i - 1].first;
    }

    double length(int32_t a, int32_t b) const {
        const double *A = node_at(nodes_, a), *B = node_at(nodes_, b);
        return std::sqrt((B[0] - A[0]) * (B[0] - A[0]) + (B[1] - A[1]) * (B[1] - A[1]) + (B[2] - A[2]) * (B[2] - A[2]));
    }

    double pieces(double L, double t0, double t1) const { return h_ > 0 ? std::ceil(L * (t1 - t0) / h_) : 0; }

    std::vector<std::pair<double, int32_t>> find_on(int32_t a, int32_t b) const {
        const double *A = node_at(nodes_, a), *B = node_at(nodes_, b);
        const double D[3] = {B[0] - A[0], B[1] - A[1], B[2] - A[2]};
        const double R = D[0] * D[0] + D[1] * D[1] + D[2] * D[2];
        const double L = std::sqrt(R);
        const double tol = std::max(1.0, L) * 1e-9;
        std::vector<std::pair<double, int32_t>> kept;
        if (R > 0)
            bins_.visit_near(A, B, L, tol, [&](int32_t j) {
                if (j == a || j == b) return;
                const double* P = node_at(nodes_, j);
                const double w[3] = {P[0] - A[0], P[1] - A[1], P[2] - A[2]};
                const double t = (w[0] * D[0] + w[1] * D[1] + w[2] * D[2]) / R;
                if (!(t > 1e-9 && t < 0.999999999)) return;
                const double e[3] = {w[0] - t * D[0], w[1] - t * D[1], w[2] - t * D[2]};
                if (std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]) <= tol) kept.emplace_back(t, j);
            });
        std::sort(kept.begin(), kept.end());
        kept.erase(std::unique(kept.begin(), kept.end(), [](const auto& p, const auto& q) { return p.second == q.second; }),
                   kept.end());
        return kept;
    }

    static constexpr uint32_t kNoEntry = UINT32_MAX;

    std::vector<double>& nodes_;
    double h_;
    NodeBins bins_;
    KeyPositions<uint64_t, EdgeKeyHash> positions_;  // of the keys given
    std::vector<uint32_t> entry_;                    // per key position: its edge in edges_ once planned
    std::vector<EdgeNodes> edges_;                   // planned edges, in order of first use
    bool nodes_on_edges_ = false;                    // some edge found a node on it
};

// Calls f(p, q) for the edges of a polygon that refine_edges rewrites.
template <class F>
void for_each_edge(const std::vector<int32_t>& poly, F f) {
    const size_t n = poly.size();
    if (n < 2) return;
    const size_t edges = n == 2 ? 1 : n;
    for (size_t i = 0; i < edges; ++i) f(poly[i], poly[(i + 1) % n]);
}

// ---------------------------------------------------------------- facets

// Projection of a facet: (u, v) from the two axes other than `axis`.
struct Projection {
    int axis = 2;
    int u = 0, v = 1;
};

Projection projection_of(const double N[3]) {
    const double ax = std::fabs(N[0]), ay = std::fabs(N[1]), az = std::fabs(N[2]);
    if (ax >= ay && ax >= az) return {0, 1, 2};
    if (ay >= az) return {1, 2, 0};
    return {2, 0, 1};
}

void newell_normal(const PlcFacet& f, const std::vector<double>& nodes, double N[3]) {
    N[0] = N[1] = N[2] = 0;
    for (const auto& poly : f.polygons) {
        const size_t n = poly.size();
        if (n < 3) continue;
        for (size_t i = 0; i < n; ++i) {
            const double *a = node_at(nodes, poly[i]), *b = node_at(nodes, poly[(i + 1) % n]);
            N[0] += (a[1] - b[1]) * (a[2] + b[2]);
            N[1] += (a[2] - b[2]) * (a[0] + b[0]);
            N[2] += (a[0] - b[0]) * (a[1] + b[1]);
        }
    }
}

struct PairHash {
    size_t operator()(const std::pair<double, double>& p) const {
        const std::hash<double> h;
        return h(p.first) * 1000003u ^ h(p.second);
    }
};

// The facet's distinct projected points: (u, v) interleaved, and per point
// its node_at (>= 0) or -1 for a lattice point.
struct LocalPoints {
    std::vector<double> uv;
    std::vector<int32_t> node;
    std::unordered_map<int32_t, int32_t> of_node;

    int32_t count() const { return int32_t(node.size()); }
};

LocalPoints local_points(const PlcFacet& f, const std::vector<double>& nodes, const Projection& pr) {
    LocalPoints lp;
    std::unordered_map<std::pair<double, double>, int32_t, PairHash> at;
    for (const auto& poly : f.polygons)
        for (int32_t j : poly) {
            if (lp.of_node.count(j)) continue;
            const double* p = node_at(nodes, j);
            const std::pair<double, double> uv{p[pr.u] + 0.0, p[pr.v] + 0.0};  // + 0.0: -0 and 0 are one place
            const auto [it, fresh] = at.try_emplace(uv, lp.count());
            lp.of_node[j] = it->second;
            if (!fresh) continue;
            lp.uv.push_back(uv.first);
            lp.uv.push_back(uv.second);
            lp.node.push_back(j);
        }
    return lp;
}

// Closed-loop edges of the polygons of at least 3 corners, in local points.
std::vector<std::pair<int32_t, int32_t>> loop_edges(const PlcFacet& f, const LocalPoints& lp) {
    std::vector<std::pair<int32_t, int32_t>> edges;
    for (const auto& poly : f.polygons) {
        const size_t n = poly.size();
        if (n < 3) continue;
        for (size_t i = 0; i < n; ++i) edges.emplace_back(lp.of_node.at(poly[i]), lp.of_node.at(poly[(i + 1) % n]));
    }
    return edges;
}

// The staggered lattice of spacing s inside the loops and farther than s / 2
// from every loop edge, appended to the local points row by row.
class Lattice {
public:
    Lattice(LocalPoints& lp, const std::vector<std::pair<int32_t, int32_t>>& edges, double s)
        : lp_(lp), edges_(edges), s_(s) {}

    void fill() {
        double umin = HUGE_VAL, umax = -HUGE_VAL, vmin = HUGE_VAL, vmax = -HUGE_VAL;
        for (int32_t i = 0; i < lp_.count(); ++i) {
            umin = std::min(umin, u(i)), umax = std::max(umax, u(i));
            vmin = std::min(vmin, v(i)), vmax = std::max(vmax, v(i));
        }
        const double fu = std::floor((umax - umin) / s_), fv = std::floor((vmax - vmin) / s_);
        if (!(fu > 0 && fv > 0 && fu * fv < 4000000)) return;
        nu_ = int64_t(fu), nv_ = int64_t(fv);
        u0_ = umin + ((umax - umin) - double(nu_) * s_) / 2;
        v0_ = vmin + ((vmax - vmin) - double(nv_) * s_) / 2;
        mark_near();
        sweep_rows();
    }

private:
    double u(int32_t i) const { return lp_.uv[2 * size_t(i)]; }
    double v(int32_t i) const { return lp_.uv[2 * size_t(i) + 1]; }
    double row_v(int64_t r) const { return v0_ + double(r) * s_ - s_ / 2; }
    double col_u(int64_t r, int64_t c) const { return u0_ + double(c) * s_ - double(r % 2) * s_ / 2; }
    size_t cell(int64_t r, int64_t c) const { return size_t((r - 1) * nu_ + (c - 1)); }

    int64_t row_floor(double v) const { return clamp_index(std::floor((v - v0_) / s_), nv_); }
    int64_t col_floor(double u, int64_t r) const { return clamp_index(std::floor((u - u0_) / s_ + double(r % 2) / 2), nu_); }
    static int64_t clamp_index(double x, int64_t n) { return int64_t(std::clamp(x, -1.0, double(n) + 1)); }

    // Exact test of the lattice point (u, v) against the edge a-b.
    bool near(double pu, double pv, int32_t a, int32_t b) const {
        const double du = u(b) - u(a), dv = v(b) - v(a);
        const double len2 = du * du + dv * dv;
        double t = len2 > 0 ? ((pu - u(a)) * du + (pv - v(a)) * dv) / len2 : 0;
        t = std::clamp(t, 0.0, 1.0);
        const double eu = pu - (u(a) + t * du), ev = pv - (v(a) + t * dv);
        return eu * eu + ev * ev < s_ * s_ / 4;
    }

    // Each edge tests the lattice points of the rows within s / 2 of it, in
    // the columns its piece in that row's band spans, grown by a spacing.
    void mark_near() {
        near_.assign(size_t(nu_ * nv_), 0);
        for (const auto& [a, b] : edges_) {
            const int64_t r_lo = std::max<int64_t>(1, row_floor(std::min(v(a), v(b)) - s_) - 1);
            const int64_t r_hi = std::min<int64_t>(nv_, row_floor(std::max(v(a), v(b)) + s_) + 2);
            for (int64_t r = r_lo; r <= r_hi; ++r) {
                const double pv = row_v(r);
                double t0 = 0, t1 = 1;
                const double dv = v(b) - v(a);
                if (dv != 0) {
                    t0 = (pv - s_ - v(a)) / dv, t1 = (pv + s_ - v(a)) / dv;
                    if (t0 > t1) std::swap(t0, t1);
                    t0 = std::max(t0, 0.0), t1 = std::min(t1, 1.0);
                    if (t0 > t1) continue;
                }
                const double ua = u(a) + t0 * (u(b) - u(a)), ub = u(a) + t1 * (u(b) - u(a));
                const int64_t c_lo = std::max<int64_t>(1, col_floor(std::min(ua, ub) - s_, r) - 1);
                const int64_t c_hi = std::min<int64_t>(nu_, col_floor(std::max(ua, ub) + s_, r) + 2);
                for (int64_t c = c_lo; c <= c_hi; ++c)
                    if (!near_[cell(r, c)] && near(col_u(r, c), pv, a, b)) near_[cell(r, c)] = 1;
            }
        }
    }

    // Row by row: the crossings of the edges that straddle the row, sorted;
    // a point is inside when an odd number of them lie right of it. The
    // points taken are counted first, so their room is made once.
    void sweep_rows() {
        std::vector<std::vector<size_t>> starts(size_t(nv_) + 2);
        std::vector<int64_t> last(edges_.size());
        for (size_t e = 0; e < edges_.size(); ++e) {
            const auto [a, b] = edges_[e];
            const int64_t r_lo = std::max<int64_t>(1, row_floor(std::min(v(a), v(b))) - 1);
            last[e] = std::min<int64_t>(nv_, row_floor(std::max(v(a), v(b))) + 2);
            if (r_lo <= last[e]) starts[size_t(r_lo)].push_back(e);
        }
        std::vector<size_t> active;
        std::vector<double> cross;
        size_t taken = 0;
        for (int64_t r = 1; r <= nv_; ++r) {
            active.erase(std::remove_if(active.begin(), active.end(), [&](size_t e) { return last[e] < r; }),
                         active.end());
            active.insert(active.end(), starts[size_t(r)].begin(), starts[size_t(r)].end());
            const double pv = row_v(r);
            cross.clear();
            for (size_t e : active) {
                const auto [a, b] = edges_[e];
                if ((v(a) > pv) != (v(b) > pv)) cross.push_back(u(a) + (pv - v(a)) * (u(b) - u(a)) / (v(b) - v(a)));
            }
            std::sort(cross.begin(), cross.end());
            for (int64_t c = 1; c <= nu_; ++c) {
                const size_t right = size_t(cross.end() - std::upper_bound(cross.begin(), cross.end(), col_u(r, c)));
                if (right % 2 == 1 && !near_[cell(r, c)]) {
                    near_[cell(r, c)] = kTaken;
                    ++taken;
                }
            }
        }
        lp_.uv.reserve(lp_.uv.size() + 2 * taken);
        lp_.node.reserve(lp_.node.size() + taken);
        for (int64_t r = 1; r <= nv_; ++r)
            for (int64_t c = 1; c <= nu_; ++c)
                if (near_[cell(r, c)] == kTaken) {
                    lp_.uv.push_back(col_u(r, c));
                    lp_.uv.push_back(row_v(r));
                    lp_.node.push_back(-1);
                }
    }

    LocalPoints& lp_;
    const std::vector<std::pair<int32_t, int32_t>>& edges_;
    double s_;
    int64_t nu_ = 0, nv_ = 0;
    double u0_ = 0, v0_ = 0;
    static constexpr char kTaken = 2;  // in near_: inside, near no edge
    std::vector<char> near_;           // #nu x nv: 1 near an edge, kTaken a new point, else 0
};

// The first corner of the first polygon that has corners.
int32_t first_corner(const PlcFacet& f) {
    for (const auto& poly : f.polygons)
        if (!poly.empty()) return poly[0];
    return -1;
}

bool in_axis_plane(const PlcFacet& f, const std::vector<double>& nodes, int axis) {
    const double level = node_at(nodes, first_corner(f))[axis];
    for (const auto& poly : f.polygons)
        for (int32_t j : poly)
            if (node_at(nodes, j)[axis] != level) return false;
    return true;
}

// Removes triangle t and every kept triangle reached from it across edges
// that are no recovered polygon edge.
void flood_remove(const FacetCDT& cdt, std::vector<char>& kept, int32_t t) {
    std::vector<int32_t> stack{t};
    kept[size_t(t)] = 0;
    while (!stack.empty()) {
        const int32_t s = stack.back();
        stack.pop_back();
        for (int k = 0; k < 3; ++k) {
            const int32_t o = cdt.adj[3 * size_t(s) + size_t(k)];
            if (o < 0 || !kept[size_t(o)] || cdt.constrained.count(cdt.opposite_key(size_t(s), k))) continue;
            kept[size_t(o)] = 0;
            stack.push_back(o);
        }
    }
}

void remove_outside(const FacetCDT& cdt, std::vector<char>& kept) {
    for (size_t t = 0; t < kept.size(); ++t) {
        const int32_t* c = &cdt.tri[3 * t];
        if (kept[t] && (c[0] >= cdt.npts || c[1] >= cdt.npts || c[2] >= cdt.npts)) flood_remove(cdt, kept, int32_t(t));
    }
}

// The triangles that may hold a point: those of the input points filed
// in a grid by their boxes (a triangle holding a point holds it in its
// box, and so is filed in the point's cell), and those with a frame corner,
// few and wide, in a list of their own; both lists in index order. When the
// boxes would fill more than a few cells per triangle (long thin triangles
// across a polygon of corners only), every triangle goes in one list.
class TriangleGrid {
public:
    explicit TriangleGrid(const FacetCDT& cdt) : cdt_(cdt) {
        const size_t count = cdt.tri.size() / 3;
        for (int32_t i = 0; i < cdt.npts; ++i) {
            lo_[0] = std::min(lo_[0], x(i)), hi_[0] = std::max(hi_[0], x(i));
            lo_[1] = std::min(lo_[1], y(i)), hi_[1] = std::max(hi_[1], y(i));
        }
        n_ = int64_t(std::clamp(std::ceil(std::sqrt(double(count))), 1.0, 2048.0));
        for (int k = 0; k < 2; ++k) step_[k] = (hi_[k] - lo_[k]) / double(n_);
        std::vector<std::array<int64_t, 4>> boxes(count);  // cells x0, x1, y0, y1; x0 -1: a frame triangle
        double filed = 0;
        for (size_t t = 0; t < count; ++t) {
            const int32_t* c = &cdt.tri[3 * t];
            if (c[0] >= cdt.npts || c[1] >= cdt.npts || c[2] >= cdt.npts) {
                boxes[t][0] = -1;
                framed_.push_back(int32_t(t));
                continue;
            }
            boxes[t] = {cell(std::min({x(c[0]), x(c[1]), x(c[2])}), 0), cell(std::max({x(c[0]), x(c[1]), x(c[2])}), 0),
                        cell(std::min({y(c[0]), y(c[1]), y(c[2])}), 1), cell(std::max({y(c[0]), y(c[1]), y(c[2])}), 1)};
            filed += double(boxes[t][1] - boxes[t][0] + 1) * double(boxes[t][3] - boxes[t][2] + 1);
        }
        if (filed > 16 * double(count) + double(n_ * n_)) {
            n_ = 0;  // one list of all triangles
            framed_.resize(count);
            for (size_t t = 0; t < count; ++t) framed_[t] = int32_t(t);
            return;
        }
        // Counts per cell, then the triangles in index order.
        start_.assign(size_t(n_ * n_) + 1, 0);
        for_each_cell(boxes, [&](size_t cell, int32_t) { ++start_[cell + 1]; });
        for (size_t i = 1; i < start_.size(); ++i) start_[i] += start_[i - 1];
        filed_.resize(start_.back());
        std::vector<size_t> fill(start_.begin(), start_.end() - 1);
        for_each_cell(boxes, [&](size_t cell, int32_t t) { filed_[fill[cell]++] = t; });
    }

    // The first triangle in index order holding P inside or on its
    // boundary, -1 for none.
    int32_t first_holding(const double* P) const {
        int32_t best = first_in(framed_.data(), framed_.data() + framed_.size(), P);
        if (n_ > 0 && P[0] >= lo_[0] && P[0] <= hi_[0] && P[1] >= lo_[1] && P[1] <= hi_[1]) {
            const size_t c = size_t(cell(P[1], 1) * n_ + cell(P[0], 0));
            const int32_t t = first_in(filed_.data() + start_[c], filed_.data() + start_[c + 1], P);
            if (t >= 0 && (best < 0 || t < best)) best = t;
        }
        return best;
    }

private:
    double x(int32_t i) const { return cdt_.pts[2 * size_t(i)]; }
    double y(int32_t i) const { return cdt_.pts[2 * size_t(i) + 1]; }
    int64_t cell(double v, int k) const {
        const double q = std::floor((v - lo_[k]) / step_[k]);
        if (!(q > 0)) return 0;  // also a flat range (0 / 0) and one past the double range
        return q < double(n_ - 1) ? int64_t(q) : n_ - 1;
    }

    template <class F>
    void for_each_cell(const std::vector<std::array<int64_t, 4>>& boxes, F f) const {
        for (size_t t = 0; t < boxes.size(); ++t) {
            if (boxes[t][0] < 0) continue;
            for (int64_t gy = boxes[t][2]; gy <= boxes[t][3]; ++gy)
                for (int64_t gx = boxes[t][0]; gx <= boxes[t][1]; ++gx) f(size_t(gy * n_ + gx), int32_t(t));
        }
    }

    int32_t first_in(const int32_t* begin, const int32_t* end, const double* P) const {
        for (const int32_t* it = begin; it != end; ++it) {
            const int32_t t = *it;
            const int32_t* c = &cdt_.tri[3 * size_t(t)];
            const double *a = &cdt_.pts[2 * size_t(c[0])], *b = &cdt_.pts[2 * size_t(c[1])],
                         *d = &cdt_.pts[2 * size_t(c[2])];
            if (orient2d_filtered(a, b, P) != -1 && orient2d_filtered(b, d, P) != -1 && orient2d_filtered(d, a, P) != -1)
                return t;
        }
        return -1;
    }

    const FacetCDT& cdt_;
    double lo_[2] = {HUGE_VAL, HUGE_VAL}, hi_[2] = {-HUGE_VAL, -HUGE_VAL}, step_[2] = {0, 0};
    int64_t n_ = 1;                // cells per axis; 0: every triangle in framed_
    std::vector<size_t> start_;    // cell i holds filed_[start_[i] .. start_[i + 1])
    std::vector<int32_t> filed_;
    std::vector<int32_t> framed_;  // the triangles with a frame corner
};

// Each hole point removes the region of the first triangle (frame ones
// included) that holds it, inside or on its boundary.
void remove_holes(const FacetCDT& cdt, const std::vector<double>& holes, const Projection& pr, std::vector<char>& kept) {
    if (holes.size() < 3) return;
    const TriangleGrid grid(cdt);
    for (size_t i = 0; i + 2 < holes.size(); i += 3) {
        const double P[2] = {holes[i + size_t(pr.u)], holes[i + size_t(pr.v)]};
        const int32_t t = grid.first_holding(P);
        if (t >= 0 && kept[size_t(t)]) flood_remove(cdt, kept, t);
    }
}

// Room for extra more entries in v, growing geometrically, so that the
// facets' appends one after the other stay linear.
template <class T>
void reserve_more(std::vector<T>& v, size_t extra) {
    if (v.size() + extra > v.capacity()) v.reserve(std::max(v.size() + extra, 2 * v.capacity()));
}

// A lone triangle: kept in its given corner order unless a corner repeats.
void quick_triangle(const PlcFacet& f, std::vector<int32_t>& triangles, bool& dropped) {
    const auto& p = f.polygons[0];
    if (p[0] == p[1] || p[1] == p[2] || p[0] == p[2]) {
        dropped = true;
        return;
    }
    triangles.insert(triangles.end(), p.begin(), p.end());
}

}  // namespace

void refine_edges(std::vector<PlcFacet>& facets, std::vector<double>& nodes, double h, const std::string& path) {
    std::vector<uint64_t> keys;
    for (const PlcFacet& f : facets)
        for (const auto& poly : f.polygons)
            for_each_edge(poly, [&](int32_t p, int32_t q) { keys.push_back(edge_key(p, q)); });
    EdgeRefiner refiner(nodes, h, mean_edge_length(facets, nodes), keys);
    double added = 0;
    for (const PlcFacet& f : facets)
        for (const auto& poly : f.polygons)
            for_each_edge(poly, [&](int32_t p, int32_t q) {
                added += refiner.plan(std::min(p, q), std::max(p, q));
                if (double(nodes.size() / 3) + added > double(kPlcNodeLimit)) fail_node_limit(path);
            });
    if (!refiner.changes_polygons()) return;
    for (PlcFacet& f : facets)
        for (auto& poly : f.polygons) {
            const size_t n = poly.size();
            if (n < 2) continue;
            std::vector<int32_t> out;
            for_each_edge(poly, [&](int32_t p, int32_t q) {
                out.push_back(p);
                const auto& inside = refiner.inside(std::min(p, q), std::max(p, q));
                if (p < q)
                    out.insert(out.end(), inside.begin(), inside.end());
                else
                    out.insert(out.end(), inside.rbegin(), inside.rend());
            });
            if (n == 2) out.push_back(poly[1]);
            poly = std::move(out);
        }
}

void triangulate_facet(const PlcFacet& f, std::vector<double>& nodes, std::vector<int32_t>& triangles,
                       bool& dropped, double h, const std::string& path) {
    dropped = false;
    if (f.polygons.size() == 1 && f.polygons[0].size() == 3 && f.holes.empty() && !(h > 0)) {
        quick_triangle(f, triangles, dropped);
        return;
    }
    if (f.polygons.empty()) {
        dropped = true;
        return;
    }
    double N[3];
    newell_normal(f, nodes, N);
    const Projection pr = projection_of(N);
    if (!(std::fabs(N[pr.axis]) > 0)) {
        dropped = true;
        return;
    }
    LocalPoints lp = local_points(f, nodes, pr);
    if (lp.count() < 3) {
        dropped = true;
        return;
    }
    const int32_t given = lp.count();
    if (h > 0 && in_axis_plane(f, nodes, pr.axis)) {
        const double s = std::fabs(N[pr.axis]) * h / std::sqrt(N[0] * N[0] + N[1] * N[1] + N[2] * N[2]);
        const auto edges = loop_edges(f, lp);
        Lattice(lp, edges, s).fill();
        if (nodes.size() / 3 + size_t(lp.count() - given) > kPlcNodeLimit) fail_node_limit(path);
    }

    FacetCDT cdt;
    try {
        cdt.init(f.name, lp.uv);
    } catch (const std::runtime_error& e) {  // a facet too wide for the frame triangle
        throw std::runtime_error(f.name + ": " + e.what());
    }
    for (const auto& poly : f.polygons) {
        const size_t n = poly.size();
        if (n == 2) cdt.insert(lp.of_node.at(poly[0]), lp.of_node.at(poly[1]));
        if (n >= 3)
            for (size_t i = 0; i < n; ++i) cdt.insert(lp.of_node.at(poly[i]), lp.of_node.at(poly[(i + 1) % n]));
    }
    std::vector<char> kept(cdt.tri.size() / 3, 1);
    remove_outside(cdt, kept);
    remove_holes(cdt, f.holes, pr, kept);

    const double level = node_at(nodes, first_corner(f))[pr.axis];
    size_t kept_count = 0;
    for (char k : kept) kept_count += size_t(k);
    reserve_more(triangles, 3 * kept_count);
    reserve_more(nodes, 3 * size_t(lp.count() - given));
    for (size_t t = 0; t < kept.size(); ++t) {
        if (!kept[t]) continue;
        for (int k = 0; k < 3; ++k) {
            const int32_t l = cdt.tri[3 * t + size_t(k)];
            if (lp.node[size_t(l)] < 0) {
                if (nodes.size() / 3 >= kPlcNodeLimit) fail_node_limit(path);
                lp.node[size_t(l)] = int32_t(nodes.size() / 3);
                double p[3];
                p[pr.u] = lp.uv[2 * size_t(l)], p[pr.v] = lp.uv[2 * size_t(l) + 1], p[pr.axis] = level;
                nodes.insert(nodes.end(), p, p + 3);
            }
            triangles.push_back(lp.node[size_t(l)]);
        }
    }
}

}  // namespace tn
