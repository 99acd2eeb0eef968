// The interface fit: one normal offset per pair of regions, from the volume
// deficits of the regions, applied node by node under a quality guard.
//
// Offsets: moving node i of the surface between regions a > b by t along
// the unit direction of g_i, the gradient of a's volume with respect to the
// node, changes a's volume by t |g_i| to first order and b's by -t |g_i|.
// With t_ab = phi_a - phi_b for all nodes of the pair (phi_0 = 0 for the
// outside), the volume balance of every region l,
//     sum over its pairs (l, m) of w_lm (phi_l - phi_m) = deficit_l,
// w_lm the sum of |g_i| over the pair's movable nodes, is a weighted graph
// Laplacian grounded at the outside; a small multiple of the identity keeps
// it definite for groups of regions that never touch the outside (whose
// total volume the offsets cannot change). Conjugate gradients solve it.
#include "tetra/kor_interface_fit.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "tetra/detail/node_pass.h"
#include "tetra/kor_fidelity.h"
#include "tetra/kor_quality.h"

namespace tn {

namespace {

using Vec3 = std::array<double, 3>;

Vec3 sub(const Vec3& u, const Vec3& v) { return {u[0] - v[0], u[1] - v[1], u[2] - v[2]}; }
Vec3 cross(const Vec3& u, const Vec3& v) {
    return {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
}
double dot(const Vec3& u, const Vec3& v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; }
double norm(const Vec3& u) { return std::sqrt(dot(u, u)); }

Vec3 position(const std::vector<float>& P, size_t v) {
    return {double(P[3 * v]), double(P[3 * v + 1]), double(P[3 * v + 2])};
}

double signed_volume(const Vec3 p[4]) { return dot(sub(p[1], p[0]), cross(sub(p[2], p[0]), sub(p[3], p[0]))) / 6.0; }

// Gradients of a tet's unsigned volume with respect to its four corners.
void volume_gradients(const Vec3 p[4], Vec3 g[4]) {
    const Vec3 e1 = sub(p[1], p[0]), e2 = sub(p[2], p[0]), e3 = sub(p[3], p[0]);
    const double s = signed_volume(p) < 0 ? -1.0 / 6.0 : 1.0 / 6.0;
    g[1] = cross(e2, e3);
    g[2] = cross(e3, e1);
    g[3] = cross(e1, e2);
    for (int a = 0; a < 3; ++a) g[0][a] = -(g[1][a] + g[2][a] + g[3][a]);
    for (int k = 0; k < 4; ++k)
        for (int a = 0; a < 3; ++a) g[k][a] *= s;
}

// What one node's tets say about it: up to two labels with the gradient of
// each label's volume, and the sum of the gradients' lengths (a scale).
struct NodeSides {
    int32_t label[2] = {0, 0};
    Vec3 grad[2] = {};
    double scale = 0;
    bool more = false;  // a third label
};

// A surface node the fit may move: pair (a, b), a > b >= 0, and the
// gradient of a's volume.
struct Movable {
    uint32_t node;
    uint32_t pair;
    Vec3 grad;
};

struct Pair {
    int32_t a, b;
};

std::vector<NodeSides> node_sides(const TetOut& mesh, size_t n) {
    std::vector<NodeSides> sides(n);
    for (size_t t = 0; t < mesh.labels.size(); ++t) {
        const int32_t l = mesh.labels[t];
        Vec3 p[4], g[4];
        for (int k = 0; k < 4; ++k) p[k] = position(mesh.P, size_t(mesh.tets[4 * t + size_t(k)]));
        volume_gradients(p, g);
        for (int k = 0; k < 4; ++k) {
            NodeSides& s = sides[size_t(mesh.tets[4 * t + size_t(k)])];
            int slot = -1;
            for (int j = 0; j < 2; ++j)
                if (s.label[j] == l || s.label[j] == 0) {
                    slot = j;
                    break;
                }
            if (slot < 0) {
                s.more = true;
                continue;
            }
            s.label[slot] = l;
            for (int a = 0; a < 3; ++a) s.grad[slot][a] += g[k][a];
            s.scale += norm(g[k]);
        }
    }
    return sides;
}

// The movable nodes and their pairs. A node with one label moves when its
// star is open (a boundary node: the gradients do not cancel); one with two
// labels when its star is closed (the two gradients cancel: no outside).
void movable_nodes(const Nodes& nodes, const std::vector<NodeSides>& sides, std::vector<Movable>& movable,
                   std::vector<Pair>& pairs) {
    std::vector<uint64_t> keys;
    struct Pending {
        uint32_t node;
        uint64_t key;
        Vec3 grad;
    };
    std::vector<Pending> pending;
    for (size_t i = 0; i < sides.size(); ++i) {
        const NodeSides& s = sides[i];
        if (s.more || s.label[0] <= 0 || !(s.scale > 0)) continue;
        if (i < nodes.typ.size() && nodes.typ[i] >= 2) continue;  // junction or corner
        int32_t a = s.label[0], b = s.label[1];
        Vec3 g = s.grad[0];
        if (b == 0) {
            if (norm(g) <= 1e-9 * s.scale) continue;  // interior node of one region
        } else {
            Vec3 sum;
            for (int k = 0; k < 3; ++k) sum[size_t(k)] = s.grad[0][size_t(k)] + s.grad[1][size_t(k)];
            if (norm(sum) > 1e-9 * s.scale) continue;  // two regions and the outside
            if (b > a) {
                std::swap(a, b);
                g = s.grad[1];
            }
        }
        if (!(norm(g) > 0)) continue;
        const uint64_t key = (uint64_t(uint32_t(a)) << 32) | uint32_t(b);
        pending.push_back({uint32_t(i), key, g});
        keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    pairs.clear();
    for (uint64_t k : keys) pairs.push_back({int32_t(k >> 32), int32_t(k & 0xffffffffu)});
    movable.clear();
    for (const Pending& p : pending) {
        const uint32_t pair = uint32_t(std::lower_bound(keys.begin(), keys.end(), p.key) - keys.begin());
        movable.push_back({p.node, pair, p.grad});
    }
}

// Solves (L + eps I) phi = deficit for the region graph (see the top of the
// file); phi has one entry per label, phi[0] stays 0.
std::vector<double> region_potentials(const std::vector<Pair>& pairs, const std::vector<double>& weight,
                                      const std::vector<double>& deficit) {
    const size_t L = deficit.size();
    std::vector<double> diag(L, 0.0);
    for (size_t p = 0; p < pairs.size(); ++p) {
        diag[size_t(pairs[p].a)] += weight[p];
        if (pairs[p].b > 0) diag[size_t(pairs[p].b)] += weight[p];
    }
    double largest = 0;
    for (double d : diag) largest = std::max(largest, d);
    const double eps = std::max(largest, 1e-300) * 1e-6;
    for (size_t l = 1; l < L; ++l) diag[l] += eps;
    auto apply = [&](const std::vector<double>& x, std::vector<double>& y) {
        for (size_t l = 0; l < L; ++l) y[l] = l == 0 ? 0.0 : diag[l] * x[l];
        for (size_t p = 0; p < pairs.size(); ++p) {
            const size_t a = size_t(pairs[p].a), b = size_t(pairs[p].b);
            if (b == 0) continue;
            y[a] -= weight[p] * x[b];
            y[b] -= weight[p] * x[a];
        }
    };
    std::vector<double> x(L, 0.0), r(deficit), d, q(L);
    r[0] = 0;
    d = r;
    double rr = 0, r0 = 0;
    for (double v : r) rr += v * v;
    r0 = rr;
    for (size_t it = 0; it < 4 * L + 100 && rr > 1e-24 * r0 && rr > 0; ++it) {
        apply(d, q);
        double dq = 0;
        for (size_t l = 0; l < L; ++l) dq += d[l] * q[l];
        if (!(dq > 0)) break;
        const double alpha = rr / dq;
        double next = 0;
        for (size_t l = 0; l < L; ++l) {
            x[l] += alpha * d[l];
            r[l] -= alpha * q[l];
            next += r[l] * r[l];
        }
        const double beta = next / rr;
        rr = next;
        for (size_t l = 0; l < L; ++l) d[l] = r[l] + beta * d[l];
    }
    x[0] = 0;
    return x;
}

// The smallest dihedral angle of node i's tets with i at p; 0 when a tet
// would turn over or go flat against its sign in `sign`.
double star_worst(const tess::NodeTets& nt, const TetOut& mesh, size_t i, const Vec3& p, const std::vector<int8_t>& sign) {
    double worst = 180.0;
    for (uint32_t s = nt.start[i]; s < nt.start[i + 1]; ++s) {
        const size_t t = nt.items[s];
        Vec3 c[4];
        for (int k = 0; k < 4; ++k) {
            const size_t v = size_t(mesh.tets[4 * t + size_t(k)]);
            c[k] = v == i ? p : position(mesh.P, v);
        }
        const double sv = signed_volume(c);
        if (!((sv < 0 && sign[t] < 0) || (sv > 0 && sign[t] > 0))) return 0.0;
        const double* corners[4] = {c[0].data(), c[1].data(), c[2].data(), c[3].data()};
        double dihedral, quality, volume;
        tet_quality(corners, dihedral, quality, volume);
        worst = std::min(worst, dihedral);
    }
    return worst;
}

double vmin(const Grid& grid) { return std::min({double(grid.dims.vx), double(grid.dims.vy), double(grid.dims.vz)}); }

// One round: the offsets from the current deficits, then the moves.
void fit_round(const Grid& grid, Nodes& nodes, TetOut& mesh, const InterfaceFitParams& params,
               const tess::NodeTets& nt, const Fidelity& f, InterfaceFitStats& stats) {
    const size_t n = std::min(nodes.P.size(), mesh.P.size()) / 3;
    std::vector<Movable> movable;
    std::vector<Pair> pairs;
    movable_nodes(nodes, node_sides(mesh, n), movable, pairs);
    size_t L = f.reference.size();
    for (const Pair& p : pairs) L = std::max(L, size_t(p.a) + 1);
    std::vector<double> deficit(L, 0.0), weight(pairs.size(), 0.0);
    for (size_t l = 1; l < L; ++l) {
        const double ref = l < f.reference.size() ? f.reference[l] : 0.0;
        const double vol = l < f.volume.size() ? f.volume[l] : 0.0;
        deficit[l] = ref > 0 ? ref - vol : 0.0;
    }
    for (const Movable& m : movable) weight[m.pair] += norm(m.grad);
    std::vector<uint8_t> touched(L, 0);  // a region with no movable node keeps its deficit out
    for (const Pair& p : pairs) touched[size_t(p.a)] = touched[size_t(p.b)] = 1;
    for (size_t l = 1; l < L; ++l)
        if (!touched[l]) deficit[l] = 0.0;
    const std::vector<double> phi = region_potentials(pairs, weight, deficit);
    const double cap = params.step_cap * vmin(grid);
    std::vector<double> offset(pairs.size());
    for (size_t p = 0; p < pairs.size(); ++p)
        offset[p] = std::clamp(phi[size_t(pairs[p].a)] - phi[size_t(pairs[p].b)], -cap, cap);

    std::vector<int8_t> sign(mesh.labels.size());
    for (size_t t = 0; t < sign.size(); ++t) {
        Vec3 c[4];
        for (int k = 0; k < 4; ++k) c[k] = position(mesh.P, size_t(mesh.tets[4 * t + size_t(k)]));
        const double sv = signed_volume(c);
        sign[t] = int8_t(sv < 0 ? -1 : sv > 0 ? 1 : 0);
    }
    for (const Movable& m : movable) {
        const double t = offset[m.pair];
        if (t == 0) continue;
        const size_t i = m.node;
        const Vec3 p = position(mesh.P, i);
        const double before = star_worst(nt, mesh, i, p, sign);
        const double floor = std::min(before, params.angle_floor);
        const double len = norm(m.grad);
        bool kept = false;
        for (int half = 0; half < 3 && !kept; ++half) {
            const double s = t / len / double(1 << half);
            const float q[3] = {float(p[0] + s * m.grad[0]), float(p[1] + s * m.grad[1]), float(p[2] + s * m.grad[2])};
            const Vec3 qd = {double(q[0]), double(q[1]), double(q[2])};
            if (!std::isfinite(qd[0]) || !std::isfinite(qd[1]) || !std::isfinite(qd[2])) break;
            if (star_worst(nt, mesh, i, qd, sign) < floor) continue;
            std::copy_n(q, 3, &mesh.P[3 * i]);
            std::copy_n(q, 3, &nodes.P[3 * i]);
            kept = true;
            ++stats.moves;
            stats.shortened += half > 0;
        }
        stats.refused += !kept;
    }
}

}  // namespace

InterfaceFitStats fit_interfaces(const Grid& grid, Nodes& nodes, TetOut& mesh, const InterfaceFitParams& params) {
    const auto t0 = std::chrono::steady_clock::now();
    InterfaceFitStats stats;
    if (grid.vol == nullptr || mesh.labels.empty()) return stats;
    const tess::NodeTets nt(std::min(nodes.P.size(), mesh.P.size()) / 3, mesh);
    Fidelity f = measure_fidelity(grid, mesh);
    stats.max_error_before = f.max_error;
    for (int r = 0; r < params.iterations && f.max_error > params.tolerance; ++r) {
        fit_round(grid, nodes, mesh, params, nt, f, stats);
        ++stats.rounds;
        f = measure_fidelity(grid, mesh);
    }
    stats.max_error_after = f.max_error;
    stats.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return stats;
}

bool interface_fit_enabled() {
    const char* v = std::getenv("KOR_INTERFACE_FIT");
    return v == nullptr || std::atoi(v) != 0;
}

}  // namespace tn
