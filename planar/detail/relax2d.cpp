// The planar relaxation loop and the interface capture (see relax2d.h).
// Forces are computed from the old positions of every node and applied at
// once (Jacobi steps); each step is capped at 0.2 of the local size.
#include "planar/detail/relax2d.h"

#include <algorithm>
#include <cmath>
#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// dt (sx, sy), capped at 0.2 h.
inline void capped_push(const RelaxSettings& s, double h, double sx, double sy, double* push) {
    sx *= s.dt;
    sy *= s.dt;
    push[0] = sx;
    push[1] = sy;
    const double cap = 0.2 * h;
    if (sx * sx + sy * sy < cap * cap * (1 - 1e-9)) return;  // surely within the cap
    const double len = std::hypot(sx, sy);
    if (len > cap) {
        push[0] = sx * (0.2 * h / len);
        push[1] = sy * (0.2 * h / len);
    }
}

// One node at a time: the sum of (p - q) (rest - r) / r over the listed
// neighbours q at a distance r with 1e-12 < r < rest, in list order.
void push_one(const RelaxSettings& s, const Nodes2D& nodes, const double* hs, std::size_t u, double* push) {
    const double h = hs[u];
    const double* pos = nodes.pos.data();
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
        const double rest = factor * (h + hs[v]) / 2;
        if (r2 > rest * rest * (1 + 1e-9)) continue;  // surely beyond the rest length
        const double r = std::sqrt(r2);
        if (r < rest && r > 1e-12) {
            sx += (px - qx) * (rest - r) / r;
            sy += (py - qy) * (rest - r) / r;
        }
    }
    capped_push(s, h, sx, sy, push);
}

#if defined(__x86_64__)
// Four nodes side by side, one lane each: lane j adds its node's k-th term
// at step k, so each lane's sum has the terms of push_one in its order. A
// term that push_one leaves out is +0.0 here, which changes no sum (a sum
// that starts at +0.0 is never -0.0); a lane past its list reads its own
// node (r = 0, no term). Roots and divisions are the same correctly
// rounded operations in a lane as alone.
[[gnu::target("avx")]] void push_four(const RelaxSettings& s, const Nodes2D& nodes, const double* hs,
                                      const std::size_t* u, double* push) {
    const double* pos = nodes.pos.data();
    const uint8_t* type = nodes.type.data();
    double px[4], py[4], h[4], surface[4];
    int count[4], most = 0;
    for (int j = 0; j < 4; ++j) {
        px[j] = pos[2 * u[j]], py[j] = pos[2 * u[j] + 1], h[j] = hs[u[j]];
        surface[j] = type[u[j]] == kInterface ? 1 : 0;
        count[j] = nodes.nbr_count[u[j]];
        most = std::max(most, count[j]);
    }
    const __m256d vpx = _mm256_set_pd(px[3], px[2], px[1], px[0]), vpy = _mm256_set_pd(py[3], py[2], py[1], py[0]);
    const __m256d vh = _mm256_set_pd(h[3], h[2], h[1], h[0]);
    __m256d sx = _mm256_setzero_pd(), sy = _mm256_setzero_pd();
    const auto factor_of = [&](int j, std::size_t v) {
        return surface[j] != 0 && type[v] != kInterior ? s.fsurf : s.fscale;
    };
    for (int k = 0; k < most; ++k) {
        // built in registers (four narrow stores read back as one wide load stall)
        std::size_t v[4];
        for (int j = 0; j < 4; ++j) v[j] = k < count[j] ? std::size_t(nodes.nbr[16 * u[j] + std::size_t(k)]) : u[j];
        const __m256d xy02 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(pos + 2 * v[0])),
                                                  _mm_loadu_pd(pos + 2 * v[2]), 1);
        const __m256d xy13 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(pos + 2 * v[1])),
                                                  _mm_loadu_pd(pos + 2 * v[3]), 1);
        const __m256d dx = _mm256_sub_pd(vpx, _mm256_unpacklo_pd(xy02, xy13));
        const __m256d dy = _mm256_sub_pd(vpy, _mm256_unpackhi_pd(xy02, xy13));
        const __m256d hv = _mm256_set_pd(hs[v[3]], hs[v[2]], hs[v[1]], hs[v[0]]);
        const __m256d factor =
            _mm256_set_pd(factor_of(3, v[3]), factor_of(2, v[2]), factor_of(1, v[1]), factor_of(0, v[0]));
        const __m256d r = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)));
        const __m256d rest = _mm256_mul_pd(_mm256_mul_pd(factor, _mm256_add_pd(vh, hv)),
                                           _mm256_set1_pd(0.5));  // exactly / 2
        const __m256d pushes = _mm256_and_pd(_mm256_cmp_pd(r, rest, _CMP_LT_OQ),
                                             _mm256_cmp_pd(r, _mm256_set1_pd(1e-12), _CMP_GT_OQ));
        const __m256d gap = _mm256_sub_pd(rest, r);
        sx = _mm256_add_pd(sx, _mm256_and_pd(pushes, _mm256_div_pd(_mm256_mul_pd(dx, gap), r)));
        sy = _mm256_add_pd(sy, _mm256_and_pd(pushes, _mm256_div_pd(_mm256_mul_pd(dy, gap), r)));
    }
    alignas(32) double tx[4], ty[4];
    _mm256_store_pd(tx, sx);
    _mm256_store_pd(ty, sy);
    for (int j = 0; j < 4; ++j) capped_push(s, h[j], tx[j], ty[j], push + 2 * j);
}
#endif

}  // namespace

SpringLanes spring_lanes() { return wide_lanes() ? SpringLanes::kAvx : SpringLanes::kScalar; }

void spring_pushes(const RelaxSettings& s, const Nodes2D& nodes, const std::vector<double>& hs, std::size_t begin,
                   std::size_t end, double* push, SpringLanes lanes) {
    std::size_t u = begin;
#if defined(__x86_64__)
    if (lanes == SpringLanes::kAvx) {
        double spare[8];
        for (; u < end; u += 4) {
            const std::size_t last = end - 1;  // repeated past the end
            const std::size_t group[4] = {u, std::min(u + 1, last), std::min(u + 2, last), std::min(u + 3, last)};
            if (u + 4 <= end) {
                push_four(s, nodes, hs.data(), group, push + 2 * (u - begin));
            } else {
                push_four(s, nodes, hs.data(), group, spare);
                std::copy(spare, spare + 2 * (end - u), push + 2 * (u - begin));
            }
        }
    }
#endif
    for (; u < end; ++u) push_one(s, nodes, hs.data(), u, push + 2 * (u - begin));
}

namespace {

// One Jacobi step of node u (not a junction) into next; raises `most` to
// its move over the local size when that is larger (a node that stays
// moves 0).
void step_node(const Field& f, const SizeField& size, const RelaxSettings& s, std::size_t u, const double* push,
               Nodes2D& nodes, const std::vector<double>& hs, std::vector<double>& next, double& most) {
    const double px = nodes.pos[2 * u], py = nodes.pos[2 * u + 1];
    const double h = hs[u];
    const double dx = push[0], dy = push[1];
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
    const SpringLanes lanes = spring_lanes();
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
            double push[2 * kGrain];  // the spring pushes of the range, first
            spring_pushes(s, nodes, hs, begin, end, push, lanes);
            for (std::size_t u = begin; u < end; ++u) {
                next[2 * u] = nodes.pos[2 * u];
                next[2 * u + 1] = nodes.pos[2 * u + 1];
                if (nodes.type[u] != kJunction) step_node(f, size, s, u, push + 2 * (u - begin), nodes, hs, next, most);
                hs_next[u] = size_at(size, f, next[2 * u], next[2 * u + 1]);
            }
        });
        largest = 0;
        for (double m : range_largest) largest = std::max(largest, m);
        nodes.pos.swap(next);
        hs.swap(hs_next);
        nodes.type = nodes.type_next;
        nodes.part1 = nodes.part1_next;
        if (s.verbose && it % 50 == 0) log_fprintf(stderr, "[2d] iter %d: max move %.4g h\n", it, largest);
        ++it;
    } while (largest >= 0.001 && it < s.iters);
    return it;
}

}  // namespace tn::planar_detail
