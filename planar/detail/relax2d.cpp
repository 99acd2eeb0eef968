// The planar relaxation loop and the interface capture (see relax2d.h).
// Forces are computed from the old positions of every node and applied at
// once (Jacobi steps); each step is capped at 0.2 of the local size.
#include "planar/detail/relax2d.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "particles/detail/seed_stages.h"
#include "pool/parallel_for.h"

namespace tn::planar_detail {

// The best and second-best planes at (x, y): a plane that beats the best
// hands the old best down to second place (ties keep the lower plane).
Moved capture(const Field& f, const SizeField& size, double snap, std::size_t i, double x, double y, Nodes2D& nodes) {
    // Deep inside its own plane: the best by a margin of at least 0.45.
    if (f.sole_plane(x, y) == nodes.lab[i]) return {true, x, y};
    int best = -1, second = -1;
    double best_value = -1e30, second_value = -1e30;
    f.each(x, y, [&](int l, double v) {
        if (best < 0 || v > best_value) {
            if (best >= 0) {
                second = best;
                second_value = best_value;
            }
            best = l;
            best_value = v;
        } else if (v > second_value) {
            second = l;
            second_value = v;
        }
    });
    const double margin = best_value - second_value;
    const int own = nodes.lab[i];
    if (best == own) {
        if (second >= 0 && margin < 0.45) {
            const double h = size_at(size, f, x, y);
            double gx = 0, gy = 0;
            const double psi = f.psi(best, second, x, y, &gx, &gy);
            const double g = std::hypot(gx, gy);
            double px = x, py = y;
            if (g > 1e-12 && std::fabs(psi) / g < snap * h && f.project(own, second, px, py, 1.5 * snap * h)) {
                nodes.type_next[i] = kInterface;
                nodes.part1_next[i] = second;
                return {true, px, py};
            }
        }
        return {true, x, y};
    }
    double px = x, py = y;
    if (!f.project(own, best, px, py, 0.6 * size_at(size, f, x, y))) return {false, x, y};
    nodes.type_next[i] = kInterface;
    nodes.part1_next[i] = best;
    return {true, px, py};
}

namespace {

// Nodes from which the loop runs on every core.
constexpr std::size_t kTeamNodes = 8192;

// The spring push on node u from its listed neighbours, dt times, capped
// at 0.2 h.
void spring_push(const RelaxSettings& s, const Nodes2D& nodes, const std::vector<double>& hs, std::size_t u,
                 double& dx, double& dy) {
    const double h = hs[u];
    const double* pos = nodes.pos.data();
    const double* sizes = hs.data();
    const uint8_t* type = nodes.type.data();
    const int32_t* nbr = nodes.nbr.data() + 16 * u;
    const double px = pos[2 * u], py = pos[2 * u + 1];
    const bool surface = type[u] == kInterface;
    const double factors[2] = {s.fscale, s.fsurf};  // picked without a branch
    double sx = 0, sy = 0;
    for (int k = 0, count = nodes.nbr_count[u]; k < count; ++k) {
        const std::size_t v = std::size_t(nbr[k]);
        const double qx = pos[2 * v], qy = pos[2 * v + 1];
        const double r2 = (px - qx) * (px - qx) + (py - qy) * (py - qy);
        const double factor = factors[int(surface) & int(type[v] != kInterior)];
        const double rest = factor * (h + sizes[v]) / 2;
        if (r2 > rest * rest * (1 + 1e-9)) continue;  // surely beyond the rest length
        const double r = std::sqrt(r2);
        if (r < rest && r > 1e-12) {
            sx += (px - qx) * (rest - r) / r;
            sy += (py - qy) * (rest - r) / r;
        }
    }
    sx *= s.dt;
    sy *= s.dt;
    dx = sx;
    dy = sy;
    const double cap = 0.2 * h;
    if (sx * sx + sy * sy < cap * cap * (1 - 1e-9)) return;  // surely within the cap
    const double len = std::hypot(sx, sy);
    if (len > cap) {
        dx = sx * (0.2 * h / len);
        dy = sy * (0.2 * h / len);
    }
}

// One Jacobi step of node u (not a junction) into next; raises `most` to
// its move over the local size when that is larger (a node that stays
// moves 0).
void step_node(const Field& f, const SizeField& size, const RelaxSettings& s, std::size_t u, Nodes2D& nodes,
               const std::vector<double>& hs, std::vector<double>& next, double& most) {
    const double px = nodes.pos[2 * u], py = nodes.pos[2 * u + 1];
    const double h = hs[u];
    double dx, dy;
    spring_push(s, nodes, hs, u, dx, dy);
    if (nodes.type[u] == kInterior) {
        const Moved m = capture(f, size, s.snap, u, px + dx, py + dy, nodes);
        if (m.accepted) {
            next[2 * u] = m.x;
            next[2 * u + 1] = m.y;
        }
    } else {
        double gx = 0, gy = 0;
        f.psi(nodes.lab[u], nodes.part1[u], px, py, &gx, &gy);
        const double g = std::hypot(gx, gy);
        if (g < 1e-12) return;
        const double tx = -gy / g, ty = gx / g, along = dx * tx + dy * ty;
        double x = px + along * tx, y = py + along * ty;
        if (f.project(nodes.lab[u], nodes.part1[u], x, y, 0.5 * h)) {
            next[2 * u] = x;
            next[2 * u + 1] = y;
        }
    }
    // The root is taken only for a move that may beat the largest so far.
    const double mx = next[2 * u] - px, my = next[2 * u + 1] - py;
    if (hypot_below(mx, my, most * h * (1 - 1e-9))) return;
    most = std::max(most, std::hypot(mx, my) / h);
}

}  // namespace

int relax(const Field& f, const SizeField& size, const RelaxSettings& s, Nodes2D& nodes) {
    if (s.iters <= 0) return 0;
    // One team for every pass of the loop: from several thousand nodes on the
    // passes are worth sharing, but not worth starting threads for each.
    std::unique_ptr<pool::Team> team;
    if (nodes.size() >= kTeamNodes) team = std::make_unique<pool::Team>(0);
    std::vector<double> next(nodes.pos.size()), hs, hs_next;  // hs: each node's size at its position
    std::vector<double> range_largest;
    const auto sizes = [&] {
        hs.resize(nodes.size());
        for_node_ranges(team.get(), nodes.size(), [&](uint64_t begin, uint64_t end) {
            for (std::size_t u = begin; u < end; ++u) hs[u] = size_at(size, f, nodes.pos[2 * u], nodes.pos[2 * u + 1]);
        });
    };
    sizes();
    int it = 0;
    double largest = 0;
    nodes.type_next = nodes.type;
    nodes.part1_next = nodes.part1;
    do {
        if (it % 5 == 0) build_neighbours(f, size, s.base, nodes, team.get());
        if (it % 20 == 10 && thin_interface(f, size, s.base, nodes, team.get()) != 0) sizes();
        // Each node writes only its own entries (its next position and its
        // size there); the largest move is a maximum per fixed range, then
        // over the ranges.
        const std::size_t n = nodes.size();
        next.resize(2 * n);
        hs_next.resize(n);
        range_largest.assign((n + kGrain - 1) / kGrain, 0.0);
        for_node_ranges(team.get(), n, [&](uint64_t begin, uint64_t end) {
            double& most = range_largest[begin / kGrain];
            for (std::size_t u = begin; u < end; ++u) {
                next[2 * u] = nodes.pos[2 * u];
                next[2 * u + 1] = nodes.pos[2 * u + 1];
                if (nodes.type[u] != kJunction) step_node(f, size, s, u, nodes, hs, next, most);
                hs_next[u] = size_at(size, f, next[2 * u], next[2 * u + 1]);
            }
        });
        largest = 0;
        for (double m : range_largest) largest = std::max(largest, m);
        nodes.pos.swap(next);
        hs.swap(hs_next);
        nodes.type = nodes.type_next;
        nodes.part1 = nodes.part1_next;
        if (s.verbose && it % 50 == 0) seed_detail::stage_log("[2d] iter %d: max move %.4g h\n", it, largest);
        ++it;
    } while (largest >= 0.001 && it < s.iters);
    return it;
}

}  // namespace tn::planar_detail
