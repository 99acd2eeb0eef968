// Tet-mesh motion of a moving run: the interior solve against its
// weighted-mean property, tet repair and unfolding, on generated lattices.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "inflate/kor_inflate_steps.h"
#include "lattice.h"

using namespace tn::infl;
using TetRun = tn::infl::Run;  // testing::Test has a Run of its own

namespace {

// The tet-mesh part of a run: held = lattice boundary, no surface.
TetRun tet_run(const tn::Mesh& m, const std::vector<uint8_t>& held) {
    TetRun run;
    const size_t nn = m.nodes.size() / 3, nt = m.tets.size() / 4;
    run.held = held;
    run.on_surface.assign(nn, 0);
    run.tet_graph = build_csr(nn, m.tets, 4);
    run.free_index.assign(nn, -1);
    for (size_t v = 0; v < nn; ++v)
        if (!held[v]) {
            run.free_index[v] = int32_t(run.free_nodes.size());
            run.free_nodes.push_back(int32_t(v));
        }
    run.nt_row.assign(nn + 1, 0);
    for (int32_t v : m.tets) ++run.nt_row[size_t(v) + 1];
    for (size_t v = 0; v < nn; ++v) run.nt_row[v + 1] += run.nt_row[v];
    run.nt_col.resize(4 * nt);
    std::vector<int64_t> fill(run.nt_row.begin(), run.nt_row.end() - 1);
    for (size_t t = 0; t < nt; ++t)
        for (int c = 0; c < 4; ++c) run.nt_col[size_t(fill[size_t(m.tets[4 * t + size_t(c)])]++)] = int32_t(t);
    for (size_t t = 0; t < nt; ++t) run.tet_v0.push_back(tet_volume(m.nodes.data(), &m.tets[4 * t]));
    return run;
}

std::vector<uint8_t> lattice_boundary(const infl_test::Lattice& L) {
    std::vector<uint8_t> held;
    for (int k = 0; k <= L.nz; ++k)
        for (int j = 0; j <= L.ny; ++j)
            for (int i = 0; i <= L.nx; ++i)
                held.push_back(i == 0 || j == 0 || k == 0 || i == L.nx || j == L.ny || k == L.nz);
    return held;
}

}  // namespace

TEST(MoveInterior, FreeNodesLandOnTheInverseLengthWeightedMean) {
    auto L = infl_test::make_lattice(5, 4, 4, [](int, int, int, int) { return 1; });
    const auto held = lattice_boundary(L);
    const TetRun run = tet_run(L.mesh, held);
    ASSERT_EQ(run.free_nodes.size(), 4u * 3 * 3);
    // Move the boundary (a shear and a bulge) and jitter the free nodes.
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-0.3, 0.3);
    std::vector<double> P = L.mesh.nodes;
    for (size_t v = 0; v < held.size(); ++v) {
        if (held[v]) P[3 * v] += 0.4 * P[3 * v + 2] + 0.1 * P[3 * v + 1] * P[3 * v + 1];
        else
            for (int c = 0; c < 3; ++c) P[3 * v + size_t(c)] += u(rng);
    }
    const std::vector<double> before = P;
    move_interior(run, P);
    // Per free node: the weights on the positions passed in and the
    // weighted mean of the neighbours' new positions. The solver stops at
    // r . D^-1 r <= 1e-10 b . D^-1 b per coordinate, r_i = d_i (mean_i - P_i),
    // which leaves P within about 1e-5 of the mean.
    const Csr& g = run.tet_graph;
    double worst = 0, rho[3] = {0, 0, 0}, beta0[3] = {0, 0, 0};
    for (int32_t v : run.free_nodes) {
        double sw = 0, s[3] = {0, 0, 0}, b[3] = {0, 0, 0};
        for (int64_t e = g.row[size_t(v)]; e < g.row[size_t(v) + 1]; ++e) {
            const size_t w = size_t(g.col[size_t(e)]);
            const double d = std::sqrt(std::pow(before[3 * w] - before[3 * size_t(v)], 2) +
                                       std::pow(before[3 * w + 1] - before[3 * size_t(v) + 1], 2) +
                                       std::pow(before[3 * w + 2] - before[3 * size_t(v) + 2], 2));
            const double gw = 1 / std::max(1e-6, d);
            sw += gw;
            for (int c = 0; c < 3; ++c) {
                s[c] += gw * P[3 * w + size_t(c)];
                if (held[w]) b[c] += gw * P[3 * w + size_t(c)];
            }
        }
        for (int c = 0; c < 3; ++c) {
            const double r = s[c] - sw * P[3 * size_t(v) + size_t(c)];
            rho[c] += r * r / sw;
            beta0[c] += b[c] * b[c] / sw;
            worst = std::max(worst, std::abs(P[3 * size_t(v) + size_t(c)] - s[c] / sw));
        }
    }
    for (int c = 0; c < 3; ++c) EXPECT_LE(rho[c], 2e-10 * beta0[c]) << c;
    EXPECT_LT(worst, 1e-4);
    for (size_t v = 0; v < held.size(); ++v)
        if (held[v])
            for (int c = 0; c < 3; ++c) EXPECT_EQ(P[3 * v + size_t(c)], before[3 * v + size_t(c)]);
}

TEST(MoveInterior, EdgeCases) {
    auto L = infl_test::make_lattice(2, 2, 2, [](int, int, int, int) { return 1; });
    // No free node: nothing moves.
    {
        const TetRun run = tet_run(L.mesh, std::vector<uint8_t>(L.mesh.nodes.size() / 3, 1));
        std::vector<double> P = L.mesh.nodes;
        P[0] = 0.25;
        const std::vector<double> before = P;
        move_interior(run, P);
        EXPECT_EQ(P, before);
    }
    // The centre node on top of a corner-neighbour: weight 1e6 for that edge.
    {
        const auto held = lattice_boundary(L);
        const TetRun run = tet_run(L.mesh, held);
        ASSERT_EQ(run.free_nodes.size(), 1u);
        const size_t c = size_t(run.free_nodes[0]), n0 = size_t(L.node(0, 0, 0));
        ASSERT_GE(run.tet_graph.find(int32_t(c), int32_t(n0)), 0);
        std::vector<double> P = L.mesh.nodes;
        for (int k = 0; k < 3; ++k) P[3 * c + size_t(k)] = P[3 * n0 + size_t(k)];
        const std::vector<double> before = P;
        move_interior(run, P);
        double sw = 0, s[3] = {0, 0, 0};
        for (int64_t e = run.tet_graph.row[c]; e < run.tet_graph.row[c + 1]; ++e) {
            const size_t w = size_t(run.tet_graph.col[size_t(e)]);
            double d2 = 0;
            for (int k = 0; k < 3; ++k) d2 += std::pow(before[3 * w + size_t(k)] - before[3 * c + size_t(k)], 2);
            const double gw = w == n0 ? 1e6 : 1 / std::sqrt(d2);
            sw += gw;
            for (int k = 0; k < 3; ++k) s[k] += gw * before[3 * w + size_t(k)];
        }
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(P[3 * c + size_t(k)], s[k] / sw, 1e-8);
        EXPECT_LT(std::abs(P[3 * c]), 1e-4);  // held close to the node it sits on
    }
}

TEST(RepairTets, Cases) {
    auto L = infl_test::make_lattice(3, 3, 3, [](int, int, int, int) { return 1; });
    const auto held = lattice_boundary(L);
    const size_t c = size_t(L.node(1, 1, 1));
    ASSERT_FALSE(held[c]);
    // No bad tet: 0 and nothing moves.
    {
        const TetRun run = tet_run(L.mesh, held);
        std::vector<double> P = L.mesh.nodes;
        EXPECT_EQ(repair_tets(run, L.mesh.tets, P), 0u);
        EXPECT_EQ(P, L.mesh.nodes);
    }
    // An interior node pushed through its neighbours: repaired.
    {
        const TetRun run = tet_run(L.mesh, held);
        std::vector<double> P = L.mesh.nodes;
        P[3 * c] = -0.5;  // past the held face x = 0
        size_t inverted = 0;
        for (size_t t = 0; t < run.tet_v0.size(); ++t)
            inverted += tet_volume(P.data(), &L.mesh.tets[4 * t]) <= 0;
        ASSERT_GT(inverted, 0u);
        EXPECT_EQ(repair_tets(run, L.mesh.tets, P), 0u);
        for (size_t t = 0; t < run.tet_v0.size(); ++t)
            EXPECT_GT(tet_volume(P.data(), &L.mesh.tets[4 * t]) / run.tet_v0[t], 0) << t;
    }
    // A bad tet whose four nodes are held stays and counts when inverted.
    {
        const TetRun run = tet_run(L.mesh, std::vector<uint8_t>(held.size(), 1));
        std::vector<double> P = L.mesh.nodes;
        P[3 * c] = -0.5;
        const std::vector<double> before = P;
        size_t inverted = 0;
        for (size_t t = 0; t < run.tet_v0.size(); ++t)
            inverted += tet_volume(P.data(), &L.mesh.tets[4 * t]) <= 0;
        EXPECT_EQ(repair_tets(run, L.mesh.tets, P), inverted);
        EXPECT_EQ(P, before);
    }
}

TEST(Unfold, NoFoldTakesNoPassAndAFoldIsSmoothedAway) {
    std::vector<double> xyz;
    std::vector<int32_t> faces;
    infl_test::icosphere(3, 10, {0, 0, 0}, xyz, faces);
    TetRun run = infl_test::surface_run(xyz, faces);
    run.verbose = true;
    std::vector<double> X = xyz;
    testing::internal::CaptureStderr();
    EXPECT_EQ(unfold(run, X), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[infl]    unfold 0 passes, 0 folded\n");
    EXPECT_EQ(X, xyz);
    // Reflect node 0 through one of its neighbours: its fan folds over.
    const size_t nb = size_t(run.graph.col[0]);
    for (int c = 0; c < 3; ++c) X[size_t(c)] = 2 * X[3 * nb + size_t(c)] - X[size_t(c)];
    testing::internal::CaptureStderr();
    EXPECT_EQ(unfold(run, X), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("[infl]    unfold ", 0), 0u) << err;
    EXPECT_EQ(err.find(" passes, 0 folded\n"), err.size() - 18) << err;
    EXPECT_NE(err, "[infl]    unfold 0 passes, 0 folded\n");
}
