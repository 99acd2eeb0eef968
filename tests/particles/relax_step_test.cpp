// The relaxation driver against an independent reference: Jacobi and FIRE
// iterations (forces, steps, the FIRE controller, the move bins) on a small
// cluster inside one label, and the runs without work.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "particles/detail/relax_host.h"
#include "particles/grid_fixture.h"
#include "particles/kor_grid.h"
#include "particles/kor_particles.h"
#include "support/diagnostics_scope.h"

namespace {

namespace ph = tn::particle_host;

struct UniformGrid {
    tn::LabelVolume vol = grid_test::make_volume(20, 20, 20, 1.0, [](int, int, int) { return 1; });
    tn::Grid grid;
    UniformGrid() { tn::build_grid_cpu(vol, tn::GridParams{}, grid); }
};

// Eight nodes on a slightly perturbed cube of side 1.5 mm in the middle of
// the block: every pair is within reach and compressed.
tn::Nodes cluster()
{
    tn::Nodes n;
    const float jit[8][3] = {{0.01f, 0.02f, 0.0f}, {0.0f, -0.03f, 0.02f}, {0.04f, 0.0f, 0.01f},
                             {-0.02f, 0.01f, 0.0f}, {0.0f, 0.0f, -0.05f}, {0.03f, 0.02f, 0.0f},
                             {0.0f, 0.05f, 0.01f}, {-0.01f, 0.0f, 0.03f}};
    for (int k = 0; k < 8; ++k) {
        n.P.push_back(9.0f + 1.5f * (k & 1) + jit[k][0]);
        n.P.push_back(9.0f + 1.5f * ((k >> 1) & 1) + jit[k][1]);
        n.P.push_back(9.0f + 1.5f * (k >> 2) + jit[k][2]);
        n.lab.push_back(1);
        n.typ.push_back(0);
        n.part.push_back(tn::kNoLabel);
        n.part.push_back(tn::kNoLabel);
    }
    return n;
}

struct RefResult {
    std::vector<double> P;
    double fdt = 0;
    int resets = 0;
    double max_move = 0;
    double p99 = 0;
};

// The rules written out in double precision for interior nodes of one label
// and corners whose bars are all listed (all pairs within reach; no bar joins
// two corners); sizes from the grid.
RefResult reference(const tn::Nodes& start, const tn::Grid& g, const tn::RelaxParams& rp, int iters)
{
    const int n = (int)start.lab.size();
    RefResult r;
    r.P.assign(start.P.begin(), start.P.end());
    std::vector<double> V(3 * n, 0.0), mv(n, 0.0);
    const bool fire = rp.fire && !rp.voxmode;
    const double fdt0 = std::sqrt((double)rp.dt);
    double fdt = fdt0, alpha = 0.1;
    int positive = 0;
    for (int it = 0; it < iters; ++it) {
        std::vector<double> F(4 * n, 0.0), hs(n);
        for (int i = 0; i < n; ++i)
            hs[i] = ph::kor_h_at(g.dims, g.hvox.data(), (float)r.P[3 * i], (float)r.P[3 * i + 1], (float)r.P[3 * i + 2]);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                if (j == i) continue;
                double e[3], l = 0;
                for (int c = 0; c < 3; ++c) {
                    e[c] = r.P[3 * i + c] - r.P[3 * j + c];
                    l += e[c] * e[c];
                }
                l = std::sqrt(l);
                const double l0 = rp.fscale * 0.5 * (hs[i] + hs[j]);
                if (l >= l0 || l <= 0) continue;
                for (int c = 0; c < 3; ++c) F[4 * i + c] += (l0 - l) / l * e[c];
                F[4 * i + 3] += 1;
            }
        double power = 0;
        for (int i = 0; i < n; ++i) {
            if (start.typ[i] == 3) {  // corners hold still
                mv[i] = 0;
                continue;
            }
            const double k = std::max(F[4 * i + 3], 1.0), h = hs[i];
            double a[3], s[3], v[3];
            for (int c = 0; c < 3; ++c) {
                a[c] = F[4 * i + c] / k;
                v[c] = V[3 * i + c];
            }
            if (!fire) {
                for (int c = 0; c < 3; ++c) s[c] = rp.dt * a[c];
            } else {
                const double pw = a[0] * v[0] + a[1] * v[1] + a[2] * v[2];
                power += pw;
                const double an = std::hypot(a[0], a[1], a[2]), vn = std::hypot(v[0], v[1], v[2]);
                for (int c = 0; c < 3; ++c) {
                    if (pw < 0) v[c] = 0;
                    else if (an > 0) v[c] = (1 - alpha) * v[c] + alpha * vn * a[c] / an;
                    v[c] += fdt * a[c];
                    s[c] = fdt * v[c];
                }
            }
            double sl = std::hypot(s[0], s[1], s[2]);
            if (sl < 5e-4 * h) {
                mv[i] = 0;
                for (int c = 0; c < 3; ++c) V[3 * i + c] = 0;
                continue;
            }
            if (sl > rp.maxstep * h) {
                for (int c = 0; c < 3; ++c) s[c] *= rp.maxstep * h / sl;
                sl = rp.maxstep * h;
            }
            for (int c = 0; c < 3; ++c) {
                r.P[3 * i + c] += s[c];
                V[3 * i + c] = s[c] / fdt;
            }
            mv[i] = sl / h;
        }
        if (fire) {
            if (power >= 0) {
                if (++positive >= 6) {
                    fdt = std::min(rp.fire_dtmax * fdt0, 1.1 * fdt);
                    alpha *= 0.99;
                }
            } else {
                ++r.resets;
                fdt = std::max(0.05 * fdt0, 0.5 * fdt);
                std::fill(V.begin(), V.end(), 0.0);
                positive = 0;
                alpha = 0.1;
            }
        }
        r.max_move = *std::max_element(mv.begin(), mv.end());
        // bins of width one octave; the bound is the upper edge of the bin
        // where the running count reaches 99%
        std::vector<int> bins(32, 0);
        for (double m : mv) bins[m > 0 ? std::clamp((int)std::floor(std::log2(m)) + 20, 0, 31) : 0]++;
        int run = 0, b = 0;
        for (; b < 31; ++b)
            if ((run += bins[b]) >= 0.99 * n) break;
        r.p99 = std::ldexp(1.0, b - 19);
    }
    r.fdt = fire ? fdt : 0.0;
    return r;
}

// An interior node between two corners on a line, off the middle: FIRE
// carries it past the balance point, the power turns negative and resets.
tn::Nodes line()
{
    tn::Nodes n;
    const float x[3] = {8.0f, 8.9f, 11.0f};
    for (int k = 0; k < 3; ++k) {
        n.P.insert(n.P.end(), {x[k], 10.0f, 10.0f});
        n.lab.push_back(1);
        n.typ.push_back(k == 1 ? 0 : 3);
        n.part.insert(n.part.end(), {tn::kNoLabel, tn::kNoLabel});
    }
    return n;
}

struct StepCase {
    bool fire;
    int iters;
    bool on_line = false;
};

class RelaxSteps : public ::testing::TestWithParam<StepCase> {};

TEST_P(RelaxSteps, MatchReference)
{
    UniformGrid g;
    const float h = g.grid.hmax;
    tn::RelaxParams rp;
    rp.fire = GetParam().fire;
    rp.iters = GetParam().iters;
    rp.dptol = 0;  // take every iteration
    tn::Nodes nodes = GetParam().on_line ? line() : cluster();
    const size_t n = nodes.lab.size();
    const RefResult ref = reference(nodes, g.grid, rp, rp.iters);
    if (GetParam().on_line && rp.fire) {
        EXPECT_GT(ref.resets, 0);
    }
    tn::RelaxStats st;
    tn::relax_cpu(g.grid, rp, nodes, st);
    EXPECT_EQ(st.iterations, rp.iters);
    EXPECT_GE(st.rebuilds, 1);
    EXPECT_EQ(st.n_interior + st.n_corner, n);
    for (size_t c = 0; c < ref.P.size(); ++c) EXPECT_NEAR(nodes.P[c], ref.P[c], 2e-5 * h * rp.iters) << c;
    EXPECT_NEAR(st.max_move, ref.max_move, 1e-4);
    EXPECT_EQ(st.p99, (float)ref.p99);
    EXPECT_EQ(st.fire_resets, ref.resets);
    EXPECT_NEAR(st.fire_dt, ref.fdt, 1e-5);
    if (!rp.fire) {
        EXPECT_EQ(st.fire_dt, 0.0f);
    }
}

// One iteration of each rule, then runs long enough for FIRE's time step to
// grow from the sixth non-negative step on (8) and to reach its cap (25);
// on the line, resets.
INSTANTIATE_TEST_SUITE_P(Rules, RelaxSteps,
                         ::testing::Values(StepCase{false, 1}, StepCase{true, 1}, StepCase{false, 12},
                                           StepCase{true, 8}, StepCase{true, 25}, StepCase{true, 20, true},
                                           StepCase{false, 20, true}));

TEST(RelaxSteps, FirstFireStepIsTheJacobiStep)
{
    UniformGrid g;
    tn::RelaxParams rp;
    rp.iters = 1;
    tn::Nodes a = cluster(), b = cluster();
    tn::RelaxStats sa, sb;
    rp.fire = true;
    tn::relax_cpu(g.grid, rp, a, sa);
    rp.fire = false;
    tn::relax_cpu(g.grid, rp, b, sb);
    for (size_t c = 0; c < a.P.size(); ++c) EXPECT_NEAR(a.P[c], b.P[c], 1e-6);
    EXPECT_EQ(sa.fire_resets, 0);
    EXPECT_FLOAT_EQ(sa.fire_dt, std::sqrt(rp.dt));
}

TEST(RelaxRuns, NoWork)
{
    UniformGrid g;
    tn::RelaxParams rp;
    {
        // no iteration: the first build only, counts filled
        rp.iters = 0;
        tn::Nodes nodes = cluster();
        const tn::Nodes before = nodes;
        tn::RelaxStats st;
        tn::relax_cpu(g.grid, rp, nodes, st);
        EXPECT_EQ(st.iterations, 0);
        EXPECT_EQ(st.rebuilds, 1);
        EXPECT_EQ(st.n_interior, 8u);
        EXPECT_EQ(nodes.P, before.P);
    }
    {
        // an empty node set runs one iteration and stops on the smallest bound
        rp.iters = 500;
        tn::Nodes nodes;
        tn::RelaxStats st;
        tn::relax_cpu(g.grid, rp, nodes, st);
        EXPECT_EQ(st.iterations, 1);
        EXPECT_EQ(st.p99, std::ldexp(1.0f, -19));
        EXPECT_EQ(st.n_interior + st.n_interface + st.n_junction + st.n_corner, 0u);
    }
    {
        // settled nodes (a lone node has no bar) stop after one iteration;
        // with dptol 0 the whole budget runs
        tn::Nodes one;
        one.P = {10, 10, 10};
        one.lab = {1};
        one.typ = {0};
        one.part = {tn::kNoLabel, tn::kNoLabel};
        tn::Nodes two = one;
        tn::RelaxStats s1, s2;
        rp.iters = 40;
        tn::relax_cpu(g.grid, rp, one, s1);
        EXPECT_EQ(s1.iterations, 1);
        rp.dptol = 0;
        tn::relax_cpu(g.grid, rp, two, s2);
        EXPECT_EQ(s2.iterations, 40);
        EXPECT_EQ(s2.max_move, 0.0f);
    }
}

}  // namespace

namespace {

TEST(RelaxRuns, ProgressAndMoveDebugLines)
{
    UniformGrid g;
    tn::RelaxParams rp;
    rp.iters = 8;
    rp.dptol = 0;
    rp.verbose = true;
    tn::Nodes nodes = cluster();
    tn::RelaxStats st;
    const kor_test::DiagnosticsScope move_debug([](tn::Diagnostics& d) { d.move_debug = true; });
    testing::internal::CaptureStderr();
    tn::relax_cpu(g.grid, rp, nodes, st);
    const std::string err = testing::internal::GetCapturedStderr();
    // progress at iteration 0 only; the move-debug line in the last six
    // iterations of the budget; the end summary
    EXPECT_EQ(err.find("[relax] iter 0: max move "), 0u) << err;
    EXPECT_NE(err.find("h; FIRE dt 0.707, 0 resets\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("[relax] iter 1"), std::string::npos);
    EXPECT_EQ(err.find("[mvdbg] it 1 "), std::string::npos);
    for (int it = 2; it < 8; ++it)
        EXPECT_NE(err.find("[mvdbg] it " + std::to_string(it) + " node "), std::string::npos) << it;
    EXPECT_NE(err.find(" typ 0 lab 1 part 65535 65535 mv "), std::string::npos);
    const size_t end = err.find("[relax] moving > 0.02 h at the end: interior ");
    ASSERT_NE(end, std::string::npos);
    EXPECT_NE(err.find("/8 interface 0/0 junction 0/0\n", end), std::string::npos) << err;
}

}  // namespace
