// The host relaxation: the seeded nodes repel each other as a truss of
// compressed bars sized by the local element size (kor_force), step along
// their force by Jacobi steps or by FIRE (Bitzek et al., "Structural
// relaxation made simple", PRL 97, 2006), and stay on their interfaces and
// junction curves through the trapping move (kor_move), until 99% of the
// nodes move less than the tolerance. The neighbour lists are Verlet lists
// over a multi-level spatial hash: a node past a full skin refreshes its own
// list, and the whole hash is rebuilt only when many nodes drift past half
// the skin. The per-node bodies are shared with the device relaxation.
//
// Every per-node pass runs on all cores over fixed ranges of nodes: a force
// reads positions that no pass running beside it writes, a move reads and
// writes only its own node, and a list refresh reads the hash of the last
// full build. The sums over nodes are taken in node order or are exact
// (counts, maxima), so nodes, iterations and every printed figure are those
// of one thread.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "particles/detail/fire_step.h"
#include "particles/detail/force_lanes.h"
#include "particles/detail/hash_build.h"
#include "particles/detail/move_pass.h"
#include "particles/detail/seed_stages.h"
#include "particles/kor_particles.h"
#include "pool/diagnostics.h"
#include "pool/stopwatch.h"
#include "volume/kor_volume.h"

namespace tn {

namespace {

using namespace tn::particle_host;
using relax_detail::RelaxHash;
using timing::Clock;
using timing::ms_since;

// Progress lines go through the particle stages' shared printer.

using relax_detail::for_nodes;
using relax_detail::kNodeGrain;

// for_nodes on the relaxation's team, the calling thread first running
// aside() (work no range touches) while the workers start on the ranges.
template <class Fn, class Aside>
void for_nodes_aside(int32_t n, Fn&& fn, Aside&& aside)
{
    relax_detail::active_team()->run_ranges_aside(
        (uint64_t)(n > 0 ? n : 0), kNodeGrain, [&](uint64_t b, uint64_t e) { fn((int32_t)b, (int32_t)e); }, aside);
}

// What one range of moves adds to the iteration's figures: the histogram of
// kor_move_bin and the largest move (exact, so the ranges join in any order).
struct MoveTally {
    int64_t bins[32] = {};
    float max_move = 0.0f;
};

}  // namespace

void relax_cpu(const Grid& grid, const RelaxParams& prm, Nodes& nodes, RelaxStats& stats)
{
    const unsigned long long sdf0 = kor_sdf_calls()[0], sdf0g = kor_sdf_calls()[1];
    const int32_t n = (int32_t)nodes.lab.size();
    const KorDims d = grid.dims;
    const uint16_t* L = grid.vol != nullptr ? grid.vol->labels.data() : nullptr;
    const float* gTW = grid.gTW.empty() ? nullptr : grid.gTW.data();
    const float* hvox = grid.hvox.data();
    const float* phib = grid_slot_bounds(grid);
    const bool fire = prm.fire && !prm.voxmode;
    const float t = prm.t, skin = prm.skin;

    relax_detail::TeamScope team;  // one set of worker threads for every pass of the call
    RelaxHash hash;
    hash.W = relax_detail::hash_layout(d, grid.hmin, grid.hmax, t, skin, hash.H);

    std::vector<float>& P = nodes.P;
    std::vector<float> hn(n), F((size_t)n * 4, 0.0f), mv(n, 0.0f);
    for_nodes(n, [&](int32_t b, int32_t e) {
        for (int32_t i = b; i < e; ++i) hn[i] = kor_h_at(d, hvox, P[3 * i], P[3 * i + 1], P[3 * i + 2]);
    });
    std::vector<float> P0 = P;
    std::vector<MoveTally> tally((n + kNodeGrain - 1) / kNodeGrain);
    // Each node's psi_ab cell record, kept from one move to its next (this
    // grid's fields only: made and cleared here).
    std::vector<KorPsiKeep> kept(prm.voxmode ? 0 : (size_t)n);
    for_nodes(kept.empty() ? 0 : n, [&](int32_t b, int32_t e) {
        for (int32_t i = b; i < e; ++i) kor_psi_cell_clear(&kept[i].pc);
    });

    // Each node's position and size side by side for the force lanes, written
    // by the pass that moves the node (a force pass reads every node's).
    const relax_detail::ForceLanes lanes = relax_detail::force_lanes();
    std::vector<float> Q(lanes == relax_detail::ForceLanes::kOne ? 0 : (size_t)n * 4);
    const auto pack = [&](int32_t b, int32_t e) {
        if (Q.empty()) return;
        for (int32_t i = b; i < e; ++i) {
            float* q = Q.data() + 4 * (size_t)i;
            q[0] = P[3 * i], q[1] = P[3 * i + 1], q[2] = P[3 * i + 2], q[3] = hn[i];
        }
    };
    for_nodes(n, pack);

    const auto forces_of = [&](int32_t b, int32_t e) {  // kor_force of b..e-1
        relax_detail::node_forces({hn.data(), P.data(), nodes.typ.data(), hash.nbr.data(), hash.nnb.data(), n,
                                   prm.fscale, prm.fsurf, Q.empty() ? nullptr : Q.data()}, b, e, F.data(), lanes);
    };
    // A full build; each range then keeps its positions as the build's and,
    // with `forces`, computes its forces in the same pass (node i's force
    // reads only its own list and the node arrays, which the build does not
    // write). Returns `forces`.
    auto full_build = [&](bool forces) {
        const auto t0 = Clock::now();
        relax_detail::hash_build(P, nodes.lab, nodes.typ, hn, t, skin, hash, [&](int32_t b, int32_t e) {
            std::copy(P.begin() + 3 * (size_t)b, P.begin() + 3 * (size_t)e, P0.begin() + 3 * (size_t)b);
            if (forces) forces_of(b, e);
        });
        stats.rebuilds += 1;
        stats.ms_hash += ms_since(t0);
        return forces;
    };

    relax_detail::FireStep fire_step(prm.dt, prm.fire_dtmax);
    std::vector<float> V, pw;
    if (fire) {
        V.assign((size_t)n * 3, 0.0f);
        pw.assign(n, 0.0f);
    }
    stats.fire_resets = 0;

    // Whether F holds the forces of the current positions and lists: the
    // list refreshes after a move compute the next forces in the same pass
    // (node i's force reads only its own list, which no other node's
    // refresh writes, and positions, sizes and types, which no refresh
    // writes), and so does a full build.
    bool forces_ready = full_build(prm.iters > 0);
    const bool move_debug = diagnostics().move_debug;
    std::vector<int64_t> drift(tally.size(), 0);

    for (int it = 0; it < prm.iters; ++it) {
        auto t0 = Clock::now();
        if (!forces_ready) {
            for_nodes(n, forces_of);
            stats.ms_force += ms_since(t0);
        }

        t0 = Clock::now();
        for_nodes(n, [&](int32_t b, int32_t e) {
            MoveTally mt;  // kept local: neighbouring ranges' tallies share cache lines
            const relax_detail::MoveInput in{d, L, grid.bl_cnt.data(), grid.bl_lab.data(), grid.bl_slot.data(),
                                             grid.phi.data(), grid.gI, gTW, grid.gm, hvox, phib, F.data(), prm.dt,
                                             prm.maxstep, prm.snap, prm.voxmode ? 1 : 0, P.data(),
                                             nodes.lab.data(), nodes.typ.data(), nodes.part.data(), hn.data(),
                                             fire ? 1 : 0, fire ? V.data() : nullptr, fire_step.dt, fire_step.alpha,
                                             fire ? pw.data() : nullptr, kept.empty() ? nullptr : kept.data()};
            relax_detail::move_nodes(in, b, e, mv.data());
            for (int32_t i = b; i < e; ++i) {
                const float m = mv[i];
                ++mt.bins[kor_move_bin(m)];
                mt.max_move = m > mt.max_move ? m : mt.max_move;
            }
            tally[b / kNodeGrain] = mt;
            pack(b, e);
        });
        stats.ms_move += ms_since(t0);
        stats.iterations = it + 1;

        if (move_debug && it >= prm.iters - 6 && n > 0) {
            int32_t w = 0;
            for (int32_t i = 1; i < n; ++i)
                if (mv[i] > mv[w]) w = i;
            log_fprintf(stderr, "[mvdbg] it %d node %d typ %d lab %d part %d %d mv %.3f P %.3f %.3f %.3f\n", it, w,
                      (int)nodes.typ[w], (int)nodes.lab[w], (int)nodes.part[2 * w], (int)nodes.part[2 * w + 1],
                      (double)mv[w], (double)P[3 * w], (double)P[3 * w + 1], (double)P[3 * w + 2]);
        }

        float maxm = 0.0f;
        int64_t bins[32] = {};
        for (const MoveTally& mt : tally) {
            maxm = mt.max_move > maxm ? mt.max_move : maxm;
            for (int k = 0; k < 32; ++k) bins[k] += mt.bins[k];
        }
        stats.max_move = maxm;
        const float B = relax_detail::p99_of_bins(bins, n);  // NaN moves in bin 0, never the largest
        stats.p99 = B;

        // The FIRE controller after the power of this iteration's moves
        // (summed in node order, as one thread sums it), the progress line
        // and the stop rule. Returns whether the relaxation stops.
        double power = 0.0;
        const auto sum_power = [&] {
            if (fire)
                for (int32_t i = 0; i < n; ++i) power += (double)pw[i];
        };
        const auto settle = [&] {
            if (fire && fire_step.settle(power)) std::fill(V.begin(), V.end(), 0.0f);
            stats.fire_resets = fire_step.resets;
            stats.fire_dt = fire ? fire_step.dt : 0.0f;
            if (prm.verbose && it % 50 == 0) relax_detail::log_relax_iteration(it, maxm, B, fire ? &fire_step : nullptr);
            return relax_detail::relax_converged(B, prm.dptol, fire ? &fire_step : nullptr);
        };
        // Only a bound under the tolerance can stop the relaxation: then the
        // controller settles before the list pass; otherwise the calling
        // thread sums the power while the workers start on the lists (which
        // read no velocity, step or power) and settles after them.
        const bool may_stop = B < prm.dptol;
        if (may_stop) {
            sum_power();
            if (settle()) break;
        }

        // Verlet bookkeeping against the hash of the last full build (hn[i]
        // is node i's size at its position: every move that changes P sets
        // it), and the next iteration's forces unless this is the last one
        t0 = Clock::now();
        const bool next_forces = it + 1 < prm.iters;
        for_nodes_aside(n, [&](int32_t b, int32_t e) {
            int64_t count = 0;
            for (int32_t i = b; i < e; ++i) {
                const float h = hn[i];
                const float dx = P[3 * i] - P0[3 * i], dy = P[3 * i + 1] - P0[3 * i + 1],
                            dz = P[3 * i + 2] - P0[3 * i + 2];
                const float d2 = dx * dx + dy * dy + dz * dz;
                if (d2 > skin * skin * h * h) {
                    relax_detail::hash_refresh(P, nodes.lab, nodes.typ, hn, t, skin, i, hash);
                    P0[3 * i] = P[3 * i];
                    P0[3 * i + 1] = P[3 * i + 1];
                    P0[3 * i + 2] = P[3 * i + 2];
                } else if (d2 > 0.25f * skin * skin * h * h) {
                    ++count;
                }
            }
            if (next_forces) forces_of(b, e);
            drift[b / kNodeGrain] = count;
        }, [&] {
            if (!may_stop) sum_power();
        });
        forces_ready = next_forces;
        stats.ms_force += ms_since(t0);
        if (!may_stop) settle();  // B is not under the tolerance: no stop
        int64_t drifting = 0;
        for (int64_t c : drift) drifting += c;
        if (relax_detail::rebuild_due(it, prm.iters, B, prm.dptol, n, drifting, prm.rebuild_div)) {
            forces_ready = full_build(next_forces);
        }
    }

    if (move_debug) {
        int moving[3] = {0, 0, 0}, count[3] = {0, 0, 0};
        for (int32_t i = 0; i < n; ++i) {
            const int ty = nodes.typ[i];
            if (ty > KOR_JUNCTION) continue;
            ++count[ty];
            if (mv[i] > 0.02f) ++moving[ty];
        }
        log_fprintf(stderr, "[relax] moving > 0.02 h at the end: interior %d/%d interface %d/%d junction %d/%d\n", moving[0],
                  count[0], moving[1], count[1], moving[2], count[2]);
    }
    if (kor_sdf_counting() && grid.gm < 0) {
        const unsigned long long e = kor_sdf_calls()[0] - sdf0, eg = kor_sdf_calls()[1] - sdf0g;
        const double per = (double)stats.iterations * (double)n;
        log_fprintf(stderr, "[sdf]   relaxation: %llu field evaluations (%llu with a gradient) = %.1f (%.1f) per node move\n", e,
                  eg, (double)e / per, (double)eg / per);
    }
    stats.n_interior = stats.n_interface = stats.n_junction = stats.n_corner = 0;
    for (int32_t i = 0; i < n; ++i) {
        switch (nodes.typ[i]) {
            case KOR_INTERIOR: ++stats.n_interior; break;
            case KOR_INTERFACE: ++stats.n_interface; break;
            case KOR_JUNCTION: ++stats.n_junction; break;
            default: ++stats.n_corner; break;
        }
    }
}

}  // namespace tn
