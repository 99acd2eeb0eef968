// The device relaxation against the host relaxation from identical seeds:
// both stop by the same rule with the same node counts per type, spacing
// and trapping; and the edge cases of the iteration loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "device/kor_gpu.h"
#include "device_fixture.h"
#include "kernels/particle_host.h"
#include "particles/detail/seed_stages.h"

namespace {

using namespace device_test;
namespace ph = tn::particle_host;

// One run's outcome: nodes enter as the seeds and are relaxed in place, while stats start zeroed
// and are filled by the same call.
struct Relaxed {
    tn::Nodes nodes;
    tn::RelaxStats stats;
};

Relaxed relax(const Scene& s, const tn::RelaxParams& p, bool on_device)
{
    // The seeds are copied, so the scene stays as it was and a host run and a device run can start
    // from the same bits.
    Relaxed r{s.seeds, {}};
    if (on_device)
        tn::relax_cl(s.grid, p, r.nodes, r.stats, 0);
    else
        tn::relax_cpu(s.grid, p, r.nodes, r.stats);
    return r;
}

// Nearest-neighbour distance over h of every node, by a bucket grid.
std::vector<float> nn_over_h(const Scene& s, const tn::Nodes& nd)
{
    const size_t n = nd.lab.size();
    // With cells hmax wide, two nodes closer than hmax lie in the same or in adjacent cells, so
    // the 27-cell search finds the exact nearest distance up to hmax. Beyond that a nearer node
    // may lie outside the searched cells.
    const float cell = s.grid.hmax;
    // The cast comes before the multiplications because in 32 bits x = 128 would already overflow
    // (128 * 4096 * 4096 = 2^31). Keys are unique as long as the y and z cells stay within
    // 0..4095.
    auto key = [&](int x, int y, int z) { return ((int64_t)x * 4096 + y) * 4096 + z; };
    std::unordered_map<int64_t, std::vector<size_t>> bins;
    // The shift by 8 keeps indices positive for nodes a few cells below zero: floor(v / cell) = -7
    // gives 1, and the neighbour at -1 is still 0.
    auto c = [&](float v) { return (int)std::floor(v / cell) + 8; };
    for (size_t i = 0; i < n; ++i) bins[key(c(nd.P[3 * i]), c(nd.P[3 * i + 1]), c(nd.P[3 * i + 2]))].push_back(i);
    std::vector<float> out;
    for (size_t i = 0; i < n; ++i) {
        float best = 1e30f;
        for (int dz = -1; dz <= 1; ++dz)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    auto it = bins.find(key(c(nd.P[3 * i]) + dx, c(nd.P[3 * i + 1]) + dy, c(nd.P[3 * i + 2]) + dz));
                    if (it == bins.end()) continue;
                    for (size_t j : it->second) {
                        if (j == i) continue;
                        const float ex = nd.P[3 * i] - nd.P[3 * j], ey = nd.P[3 * i + 1] - nd.P[3 * j + 1],
                                    ez = nd.P[3 * i + 2] - nd.P[3 * j + 2];
                        best = std::min(best, std::sqrt(ex * ex + ey * ey + ez * ez));
                    }
                }
        // A node with no other node in its 27 cells is left out, so the result can be shorter than
        // the node list and the quantiles describe the remaining nodes.
        if (best < 1e29f)
            out.push_back(best / ph::kor_h_at(s.grid.dims, s.grid.hvox.data(), nd.P[3 * i], nd.P[3 * i + 1],
                                              nd.P[3 * i + 2]));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Expects v in ascending order and rounds the rank down without interpolating: with 10 values q =
// 0.5 gives index (size_t)4.5 = 4. An empty list gives 0.
float quantile(const std::vector<float>& v, double q) { return v.empty() ? 0.0f : v[(size_t)(q * (v.size() - 1))]; }

// Distance (units of h) of an interface or junction node from its
// interface(s), by psi / |grad psi| on the smooth fields.
float off_interface(const Scene& s, const tn::Nodes& nd, size_t i)
{
    const tn::Grid& g = s.grid;
    const float* p = &nd.P[3 * i];
    const float h = ph::kor_h_at(g.dims, g.hvox.data(), p[0], p[1], p[2]);
    float worst = 0.0f;
    // A junction node (type 2) is measured against both of its part labels and the larger distance
    // counts; an interface node has just its first part entry tested.
    for (int k = 0; k < (nd.typ[i] == 2 ? 2 : 1); ++k) {
        float gr[3];
        const float psi = ph::kor_psi_grad(KOR_GRID_FIELD(g), nd.lab[i], nd.part[2 * i + k], p[0], p[1], p[2], gr);
        const float gn = std::sqrt(gr[0] * gr[0] + gr[1] * gr[1] + gr[2] * gr[2]);
        // A vanishing gradient gives no distance, so the node is reported as 1e30 and fails the
        // caller's bound instead of dividing by zero.
        worst = std::max(worst, gn > 0 ? std::fabs(psi) / gn / h : 1e30f);
    }
    return worst;
}

// The array order follows the node type codes, so t must be 0..3; t = 2, for example, returns
// n_junction.
uint64_t of_type(const tn::RelaxStats& s, int t)
{
    const uint64_t c[4] = {s.n_interior, s.n_interface, s.n_junction, s.n_corner};
    return c[t];
}

TEST(RelaxCl, MatchesTheHostRelaxationInEveryMode)
{
    KOR_REQUIRE_DEVICE(cx);
    const Scene s = ball_scene(10);
    // Enough nodes are needed for the 1% and 2% tolerances below to say something about the
    // distribution.
    ASSERT_GT(s.seeds.lab.size(), 500u);
    struct Mode {
        const char* what;
        // The voxel mode runs with fire set on purpose: the check on the FIRE statistics below
        // expects voxmode to switch FIRE off.
        bool fire, voxmode;
    } modes[] = {{"FIRE, smooth", true, false}, {"Jacobi, smooth", false, false}, {"voxel", true, true}};
    int compared = 0;
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.what);
        tn::RelaxParams p = s.prm;
        p.fire = m.fire;
        p.voxmode = m.voxmode;
        p.iters = 200;  // FIRE converges before; Jacobi steps stop here
        const Relaxed host = relax(s, p, false), dev = relax(s, p, true);
        // both stop by the rule: converged, or at the iteration limit
        for (const Relaxed* r : {&host, &dev})
            EXPECT_TRUE(r->stats.p99 < p.dptol || r->stats.iterations == p.iters) << r->stats.iterations;
        // The paths may drift apart over many steps, so the count has a margin of a quarter: 80
        // host iterations allow 60 to 100 on the device.
        EXPECT_NEAR(dev.stats.iterations, host.stats.iterations, 0.25 * host.stats.iterations);
        for (int t = 0; t < 4; ++t)
            EXPECT_NEAR((double)of_type(dev.stats, t), (double)of_type(host.stats, t),
                        std::max(1.0, 0.01 * (double)of_type(host.stats, t)))
                << "type " << t;
        // Spacing is compared as a sorted distribution, not node by node, so single nodes may
        // settle elsewhere. The median shows the typical spacing and the 5% quantile the crowded
        // end.
        const std::vector<float> a = nn_over_h(s, host.nodes), b = nn_over_h(s, dev.nodes);
        for (double q : {0.5, 0.05})
            EXPECT_NEAR(quantile(b, q), quantile(a, q), 0.02 * quantile(a, q)) << "quantile " << q;
        // An equality of two conditions, so it checks both directions: without effective FIRE both
        // statistics must be 0, and with it at least one must differ from 0.
        EXPECT_EQ(dev.stats.fire_resets == 0 && dev.stats.fire_dt == 0.0f, !p.fire || p.voxmode);
        size_t trapped = 0;
        for (size_t i = 0; i < dev.nodes.lab.size(); ++i) {
            if (dev.nodes.typ[i] == 3) {
                // corners never move
                ASSERT_EQ(std::memcmp(&dev.nodes.P[3 * i], &s.seeds.P[3 * i], 12), 0) << "corner " << i;
            } else if (dev.nodes.typ[i] != 0 && !p.voxmode) {
                // Interface and junction nodes must lie within 5% of the local spacing of their
                // interface. This is asked of the smooth modes, as off_interface measures on the
                // smooth fields.
                EXPECT_LT(off_interface(s, dev.nodes, i), 0.05f) << "node " << i;
                ++trapped;
            }
        }
        // Without a minimum count the distance check above could pass by never meeting a trapped
        // node.
        if (!p.voxmode) EXPECT_GT(trapped, 100u);
        ++compared;
    }
    EXPECT_EQ(compared, 3);
}

TEST(RelaxCl, NoIterationsGivesTheSeedsBack)
{
    KOR_REQUIRE_DEVICE(cx);
    const Scene s = ball_scene();
    tn::RelaxParams p = s.prm;
    p.iters = 0;
    Relaxed r{s.seeds, {}};
    // Marker values that no iteration overwrites: they must come back unchanged, which shows that
    // these fields are written inside the loop and not reset on entry.
    r.stats.iterations = 17;
    r.stats.max_move = 3.0f;
    r.stats.p99 = 4.0f;
    tn::relax_cl(s.grid, p, r.nodes, r.stats, 0);
    // The first neighbour build happens before the loop and is counted even when no iteration
    // follows.
    EXPECT_EQ(r.stats.rebuilds, 1);
    EXPECT_EQ(r.stats.iterations, 17);
    EXPECT_EQ(r.stats.max_move, 3.0f);
    EXPECT_EQ(r.stats.p99, 4.0f);
    // The FIRE step starts at the square root of dt, for example 0.2 for dt = 0.04, and is set
    // before the loop.
    EXPECT_EQ(r.stats.fire_dt, std::sqrt(p.dt));
    EXPECT_TRUE(same_bits(r.nodes.P, s.seeds.P));
    EXPECT_EQ(r.nodes.typ, s.seeds.typ);
    EXPECT_EQ(r.nodes.part, s.seeds.part);
}

TEST(RelaxCl, ZeroToleranceRunsEveryIteration)
{
    KOR_REQUIRE_DEVICE(cx);
    const Scene s = ball_scene();
    tn::RelaxParams p = s.prm;
    // The stop rule is p99 < dptol, strictly, and p99 is not negative, so a tolerance of 0 cannot
    // be met and the iteration limit alone ends the run.
    p.dptol = 0.0f;
    p.iters = 7;
    Relaxed r{s.seeds, {}};
    tn::relax_cl(s.grid, p, r.nodes, r.stats, 0);
    EXPECT_EQ(r.stats.iterations, 7);
}

// Nodes with nothing to push them: every move is 0, the bound 2^-19.
TEST(RelaxCl, SettledNodesGiveTheSmallestBound)
{
    KOR_REQUIRE_DEVICE(cx);
    Scene s = ball_scene();
    tn::Nodes lone;
    for (int k = 0; k < 3; ++k) {
        // The nodes sit at x = 6, 14 and 22 on one line, 8 apart, too far to push one another.
        lone.P.insert(lone.P.end(), {6.0f + 8.0f * k, 16.0f, 12.0f});
        lone.lab.push_back(k == 0 ? 1 : 2);
        lone.typ.push_back(0);
        lone.part.insert(lone.part.end(), {0xFFFF, 0xFFFF});
        lone.part3.push_back(0xFFFF);
    }
    s.seeds = lone;
    tn::RelaxParams p = s.prm;
    // Zero tolerance keeps the loop running for the 3 iterations although nothing moves.
    p.dptol = 0.0f;
    p.iters = 3;
    for (bool fire : {true, false}) {
        p.fire = fire;
        Relaxed dev = relax(s, p, true), host = relax(s, p, false);
        // p99 is the upper edge of a power-of-two bin, not a measured move. A move of 0 falls into
        // the lowest bin, whose upper edge is 2^-19, while max_move is the true maximum and stays
        // 0.
        EXPECT_EQ(dev.stats.p99, 0x1p-19f);
        EXPECT_EQ(dev.stats.max_move, 0.0f);
        EXPECT_EQ(dev.stats.iterations, 3);
        EXPECT_EQ(host.stats.p99, dev.stats.p99);
        EXPECT_TRUE(same_bits(dev.nodes.P, lone.P));
    }
}

TEST(RelaxCl, NoNodesGiveTheHostStatistics)
{
    KOR_REQUIRE_DEVICE(cx);
    Scene s = ball_scene();
    s.seeds = tn::Nodes{};
    for (bool fire : {true, false}) {
        tn::RelaxParams p = s.prm;
        p.fire = fire;
        // The expected values come from the host run and not from constants, so the two must agree
        // on the empty case whatever the host reports.
        const Relaxed dev = relax(s, p, true), host = relax(s, p, false);
        EXPECT_EQ(dev.stats.iterations, host.stats.iterations);
        EXPECT_EQ(dev.stats.rebuilds, host.stats.rebuilds);
        EXPECT_EQ(dev.stats.p99, host.stats.p99);
        EXPECT_EQ(dev.stats.max_move, host.stats.max_move);
        EXPECT_EQ(dev.stats.fire_resets, host.stats.fire_resets);
        EXPECT_TRUE(dev.nodes.P.empty());
    }
}

}  // namespace
