// The node move: Jacobi and FIRE steps with their cap, trapping at a
// crossing, snapping, the staircase trap of the voxel mode, refused moves
// that leave the node exactly as it was, corners that never move, and the
// safety bound on every committed move.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "particles/detail/relax_host.h"
#include "particles/grid_fixture.h"
#include "particles/kor_grid.h"
#include "particles/kor_particles.h"

namespace {

namespace ph = tn::particle_host;

// Label 1 for x < 7.5 mm, label 2 beyond; 1 mm voxels.
struct SlabGrid {
    tn::LabelVolume vol;
    tn::Grid grid;
    explicit SlabGrid(int third = 0)
        : vol(grid_test::make_volume(16, 16, 16, 1.0, [third](int i, int j, int) {
              return third != 0 && j >= 8 ? third : (i < 8 ? 1 : 2);
          }))
    {
        tn::build_grid_cpu(vol, tn::GridParams{}, grid);
    }
};

// One node and its work arrays, moved by kor_move.
struct OneNode {
    std::vector<float> P, F, hn, V{0, 0, 0}, pw{0};
    std::vector<uint16_t> lab{1}, part{tn::kNoLabel, tn::kNoLabel};
    std::vector<uint8_t> typ{0};

    OneNode(const tn::Grid& g, float x, float y, float z, int type, int b, float fx, float fy, float fz, float bars)
        : P{x, y, z}, F{fx, fy, fz, bars}
    {
        typ[0] = (uint8_t)type;
        part[0] = (uint16_t)b;
        hn.push_back(ph::kor_h_at(g.dims, g.hvox.data(), x, y, z));
    }

    float move(const tn::Grid& g, const tn::RelaxParams& rp, bool fire, float fdt = 0.7071068f)
    {
        return ph::kor_move(g.dims, g.vol->labels.data(), g.bl_cnt.data(), g.bl_lab.data(), g.bl_slot.data(),
                            g.phi.data(), g.gI, g.gTW.data(), g.gm, g.hvox.data(), tn::grid_slot_bounds(g), F.data(), rp.dt,
                            rp.maxstep,
                            rp.snap, rp.voxmode ? 1 : 0, 0, P.data(), lab.data(), typ.data(), part.data(), hn.data(),
                            fire ? 1 : 0, V.data(), fdt, 0.1f, pw.data());
    }
};

float psi12(const tn::Grid& g, const float* p)
{
    return ph::kor_psi(g.dims, g.vol->labels.data(), g.bl_cnt.data(), g.bl_lab.data(), g.bl_slot.data(),
                       g.phi.data(), g.gI, g.gTW.data(), g.gm, 1, 2, p[0], p[1], p[2]);
}

TEST(RelaxMove, JacobiStepAndCap)
{
    SlabGrid s;
    tn::RelaxParams rp;
    // three compressed bars: the step is dt times a third of the force
    OneNode n(s.grid, 3.0f, 8.0f, 8.0f, 0, tn::kNoLabel, 0.3f, -0.6f, 0.15f, 3.0f);
    const float h = n.hn[0];
    const float m = n.move(s.grid, rp, false);
    const float sx = 0.5f * (0.3f / 3.0f), sy = 0.5f * (-0.6f / 3.0f), sz = 0.5f * (0.15f / 3.0f);
    EXPECT_FLOAT_EQ(n.P[0], 3.0f + sx);
    EXPECT_FLOAT_EQ(n.P[1], 8.0f + sy);
    EXPECT_FLOAT_EQ(n.P[2], 8.0f + sz);
    EXPECT_NEAR(m, std::sqrt(sx * sx + sy * sy + sz * sz) / h, 1e-6);
    EXPECT_EQ(n.typ[0], 0);
    // a step of 0.3 h is cut to maxstep h
    OneNode c(s.grid, 3.0f, 8.0f, 8.0f, 0, tn::kNoLabel, 0.0f, 0.6f * h, 0.0f, 1.0f);
    EXPECT_FLOAT_EQ(c.move(s.grid, rp, false), rp.maxstep);
    EXPECT_FLOAT_EQ(c.P[1], 8.0f + rp.maxstep * h);
    // no compressed bar: zero force, the node stays
    OneNode z(s.grid, 3.0f, 8.0f, 8.0f, 0, tn::kNoLabel, 0.0f, 0.0f, 0.0f, 0.0f);
    EXPECT_EQ(z.move(s.grid, rp, false), 0.0f);
    EXPECT_EQ(z.P[0], 3.0f);
}

TEST(RelaxMove, FireVelocityAndUphillStop)
{
    SlabGrid s;
    tn::RelaxParams rp;
    OneNode n(s.grid, 3.0f, 8.0f, 8.0f, 0, tn::kNoLabel, 0.2f, 0.0f, 0.0f, 1.0f);
    n.V = {-1.0f, 0.0f, 0.0f};  // against the force
    const float fdt = 0.5f;
    n.move(s.grid, rp, true, fdt);
    EXPECT_FLOAT_EQ(n.pw[0], -0.2f);  // the power is recorded ...
    // ... and the velocity dropped before the step: s = fdt (fdt a)
    EXPECT_FLOAT_EQ(n.P[0], 3.0f + fdt * (fdt * 0.2f));
    EXPECT_FLOAT_EQ(n.V[0], (n.P[0] - 3.0f) / fdt);
}

TEST(RelaxMove, CornerNeverMoves)
{
    SlabGrid s;
    tn::RelaxParams rp;
    for (bool vox : {false, true}) {
        rp.voxmode = vox;
        OneNode n(s.grid, 7.5f, 8.0f, 8.0f, 3, 2, 5.0f, 5.0f, 5.0f, 1.0f);
        n.V = {1, 2, 3};
        const std::vector<float> P0 = n.P;
        EXPECT_EQ(n.move(s.grid, rp, true), 0.0f);
        EXPECT_EQ(n.P, P0);
        EXPECT_EQ(n.typ[0], 3);
        EXPECT_EQ(n.V, (std::vector<float>{0, 0, 0}));
    }
}

TEST(RelaxMove, RefusedMoveLeavesNodeAsItWas)
{
    SlabGrid s;
    tn::RelaxParams rp;
    // an interface node far from its interface: no bracketed zero within h/2
    OneNode n(s.grid, 2.0f, 8.0f, 8.0f, 1, 2, 0.3f, 0.2f, 0.0f, 1.0f);
    n.V = {0.1f, 0.2f, 0.0f};
    const OneNode before = n;
    EXPECT_EQ(n.move(s.grid, rp, true), 0.0f);
    EXPECT_EQ(n.P, before.P);
    EXPECT_EQ(n.typ, before.typ);
    EXPECT_EQ(n.part, before.part);
    EXPECT_EQ(n.hn, before.hn);
    EXPECT_EQ(n.V, (std::vector<float>{0, 0, 0}));
}

TEST(RelaxMove, CrossingTrapsOnTheInterface)
{
    SlabGrid s;
    tn::RelaxParams rp;
    // an interior node of label 1 pushed across x = 7.5 into label 2
    OneNode n(s.grid, 7.3f, 8.2f, 8.0f, 0, tn::kNoLabel, 10.0f, 0.3f, 0.0f, 1.0f);
    const float h = n.hn[0];
    const float m = n.move(s.grid, rp, false);
    EXPECT_GT(m, 0.0f);
    EXPECT_EQ(n.typ[0], 1);
    EXPECT_EQ(n.part[0], 2);
    EXPECT_EQ(n.part[1], tn::kNoLabel);
    EXPECT_NEAR(n.P[0], 7.5f, 0.02f * h);
    EXPECT_NEAR(psi12(s.grid, n.P.data()), 0.0f, 1e-3f);
    EXPECT_LE(m, rp.maxstep + 0.5f);
}

TEST(RelaxMove, SnapOntoANearInterface)
{
    SlabGrid s;
    tn::RelaxParams rp;
    for (float snap : {0.5f, 0.0f}) {
        rp.snap = snap;
        // a small step that ends 0.35 mm from the interface
        OneNode n(s.grid, 7.1f, 8.0f, 8.0f, 0, tn::kNoLabel, 0.1f, 0.0f, 0.0f, 1.0f);
        n.move(s.grid, rp, false);
        if (snap > 0) {
            EXPECT_EQ(n.typ[0], 1);
            EXPECT_EQ(n.part[0], 2);
            EXPECT_NEAR(psi12(s.grid, n.P.data()), 0.0f, 1e-3f);
        } else {
            EXPECT_EQ(n.typ[0], 0);
            EXPECT_FLOAT_EQ(n.P[0], 7.1f + 0.05f);
        }
    }
}

TEST(RelaxMove, VoxelModeTrapsOnTheFace)
{
    SlabGrid s;
    tn::RelaxParams rp;
    rp.voxmode = true;
    rp.snap = 0;
    // inside the label the step is taken whole
    OneNode in(s.grid, 3.0f, 8.0f, 8.0f, 0, tn::kNoLabel, 0.4f, 0.0f, 0.0f, 1.0f);
    in.move(s.grid, rp, false);
    EXPECT_FLOAT_EQ(in.P[0], 3.2f);
    EXPECT_EQ(in.typ[0], 0);
    // a step through the face x = 7.5 ends on it, gliding with the rest
    OneNode n(s.grid, 7.2f, 8.1f, 8.0f, 0, tn::kNoLabel, 0.8f, 0.2f, 0.0f, 1.0f);
    n.move(s.grid, rp, false);
    EXPECT_EQ(n.typ[0], 1);
    EXPECT_EQ(n.part[0], 2);
    EXPECT_EQ(n.P[0], 7.5f);
    EXPECT_FLOAT_EQ(n.P[1], 8.1f + 0.1f);
    // a node of a non-zero label stepping out of the grid is trapped on the
    // border face with partner 0
    OneNode out(s.grid, -0.45f, 8.0f, 8.0f, 0, tn::kNoLabel, -2.0f, 0.0f, 0.0f, 1.0f);
    out.move(s.grid, rp, false);
    EXPECT_EQ(out.typ[0], 1);
    EXPECT_EQ(out.part[0], 0);
    EXPECT_EQ(out.P[0], -0.5f);
    // gliding interface node stays on its face, snapped mode finds it too
    rp.snap = 0.5f;
    OneNode sn(s.grid, 6.6f, 8.0f, 8.0f, 0, tn::kNoLabel, 0.2f, 0.0f, 0.0f, 1.0f);
    sn.move(s.grid, rp, false);
    EXPECT_EQ(sn.typ[0], 1);
    EXPECT_EQ(sn.P[0], 7.5f);
}

TEST(RelaxMove, VoxelModePinsAtAThirdLabelEdge)
{
    SlabGrid s(3);  // label 3 for y >= 7.5 mm
    tn::RelaxParams rp;
    rp.voxmode = true;
    // an interface node on the 1|2 face gliding up to the edge where 3 meets
    OneNode n(s.grid, 7.5f, 7.3f, 4.0f, 1, 2, 0.0f, 0.3f, 0.0f, 1.0f);
    n.move(s.grid, rp, false);
    EXPECT_EQ(n.typ[0], 2);
    EXPECT_EQ(n.part[0], 2);
    EXPECT_EQ(n.part[1], 3);
    EXPECT_EQ(n.P[0], 7.5f);
    EXPECT_EQ(n.P[1], 7.5f);
}

// Random forces on seeded nodes of a three-label block: every committed move
// stays within the safety bound (plus the junction fallback's h/2), every
// refused move leaves its node exactly as it was, types only move forward.
TEST(RelaxMove, SafetyBoundAndRefusals)
{
    SlabGrid s(3);
    tn::RelaxParams rp;
    tn::Nodes nodes;
    tn::seed_cpu(s.grid, rp, nodes);
    ASSERT_GT(nodes.lab.size(), 50u);
    const unsigned seed = 2024;
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uf(-3.0f, 3.0f);
    const size_t n = nodes.lab.size();
    // Sizes that differ from voxel to voxel, so that a node's size after a
    // move shows which voxel it was read from.
    for (size_t v = 0; v < s.grid.hvox.size(); ++v) s.grid.hvox[v] *= 1.0f + 1e-4f * (float)(v % 97);
    std::vector<float> F(4 * n), hn(n), V(3 * n, 0.0f), pw(n);
    const auto& g = s.grid;
    const auto h_at = [&](size_t i) {
        return ph::kor_h_at(g.dims, g.hvox.data(), nodes.P[3 * i], nodes.P[3 * i + 1], nodes.P[3 * i + 2]);
    };
    for (size_t i = 0; i < n; ++i) hn[i] = h_at(i);
    int committed = 0, new_voxel = 0;
    for (int round = 0; round < 4; ++round) {
        for (size_t i = 0; i < n; ++i) {
            F[4 * i] = uf(rng);
            F[4 * i + 1] = uf(rng);
            F[4 * i + 2] = uf(rng);
            F[4 * i + 3] = 1.0f;
        }
        for (size_t i = 0; i < n; ++i) {
            const float p[3] = {nodes.P[3 * i], nodes.P[3 * i + 1], nodes.P[3 * i + 2]};
            const uint8_t ty = nodes.typ[i];
            const uint16_t b = nodes.part[2 * i], c = nodes.part[2 * i + 1];
            const float m = ph::kor_move(g.dims, g.vol->labels.data(), g.bl_cnt.data(), g.bl_lab.data(),
                                         g.bl_slot.data(), g.phi.data(), g.gI, g.gTW.data(), g.gm, g.hvox.data(),
                                         tn::grid_slot_bounds(g), F.data(), rp.dt, rp.maxstep, rp.snap, 0, (int)i,
                                         nodes.P.data(),
                                         nodes.lab.data(), nodes.typ.data(), nodes.part.data(), hn.data(), 1, V.data(),
                                         0.7071068f, 0.1f, pw.data());
            ASSERT_GE(nodes.typ[i], ty);
            // the size the next move starts from is the one at the node's place
            ASSERT_EQ(hn[i], h_at(i)) << "node " << i << " round " << round;
            new_voxel += ph::kor_h_index(g.dims, p[0], p[1], p[2]) !=
                         ph::kor_h_index(g.dims, nodes.P[3 * i], nodes.P[3 * i + 1], nodes.P[3 * i + 2]);
            if (m == 0.0f) {
                ASSERT_EQ(nodes.P[3 * i], p[0]);
                ASSERT_EQ(nodes.P[3 * i + 1], p[1]);
                ASSERT_EQ(nodes.P[3 * i + 2], p[2]);
                ASSERT_EQ(nodes.typ[i], ty);
                ASSERT_EQ(nodes.part[2 * i], b);
                ASSERT_EQ(nodes.part[2 * i + 1], c);
                ASSERT_EQ(V[3 * i] + V[3 * i + 1] + V[3 * i + 2], 0.0f);
                continue;
            }
            ++committed;
            const float lim = rp.maxstep + std::max(rp.snap, 0.5f);
            const bool fallback = nodes.typ[i] == 2 && ty != 2;
            ASSERT_LE(m, lim + (fallback ? 0.5f : 0.0f) + 1e-5f) << "node " << i;
            if (ty >= 1) {
                ASSERT_EQ(nodes.part[2 * i], b);
            }
        }
    }
    EXPECT_GT(committed, (int)n);
    EXPECT_GT(new_voxel, (int)n / 4);
}

}  // namespace

namespace {

// Records kept from one move to the next spare field reads only: random
// forces on seeded nodes of a three-label block (nodes trap, glide and
// become junctions) move one copy through kept records and one
// without, node for node bit for bit, over rounds of moves.
TEST(RelaxMove, KeptCellRecordsChangeNoMove)
{
    SlabGrid s(3);
    tn::RelaxParams rp;
    tn::Nodes with;
    tn::seed_cpu(s.grid, rp, with);
    tn::Nodes without = with;
    const size_t n = with.lab.size();
    ASSERT_GT(n, 50u);
    const auto& g = s.grid;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> uf(-3.0f, 3.0f);
    std::vector<float> F(4 * n), hw(n), ho(n), Vw(3 * n, 0.0f), Vo(3 * n, 0.0f), pw(n);
    for (size_t i = 0; i < n; ++i)
        hw[i] = ho[i] = ph::kor_h_at(g.dims, g.hvox.data(), with.P[3 * i], with.P[3 * i + 1], with.P[3 * i + 2]);
    std::vector<ph::KorPsiKeep> keep(n);
    for (auto& k : keep) ph::kor_psi_cell_clear(&k.pc);
    const auto move = [&](tn::Nodes& nd, std::vector<float>& h, std::vector<float>& V, size_t i, int fire,
                          ph::KorPsiKeep* kp) {
        return ph::kor_move_rec(g.dims, g.vol->labels.data(), g.bl_cnt.data(), g.bl_lab.data(), g.bl_slot.data(),
                                g.phi.data(), g.gI, g.gTW.data(), g.gm, g.hvox.data(), tn::grid_slot_bounds(g),
                                F.data(), rp.dt, rp.maxstep, rp.snap, 0, (int)i, nd.P.data(), nd.lab.data(),
                                nd.typ.data(), nd.part.data(), h.data(), fire, V.data(), 0.7071068f, 0.1f, pw.data(),
                                kp);
    };
    int reused = 0, type_changes = 0, junctions = 0;
    for (int round = 0; round < 12; ++round) {
        const float scale = round < 6 ? 1.0f : 0.05f;  // large steps, then small ones that stay in a cell
        for (size_t i = 0; i < 4 * n; ++i) F[i] = (i % 4 == 3) ? 1.0f : scale * uf(rng);
        const int fire = round % 2;
        for (size_t i = 0; i < n; ++i) {
            const uint8_t ty0 = with.typ[i];
            reused += with.typ[i] != 0 && keep[i].pc.a >= 0;
            const float mw = move(with, hw, Vw, i, fire, keep.data());
            const float mo = move(without, ho, Vo, i, fire, nullptr);
            ASSERT_EQ(mw, mo) << "node " << i << " round " << round;
            for (int k = 0; k < 3; ++k) ASSERT_EQ(with.P[3 * i + k], without.P[3 * i + k]) << "node " << i;
            ASSERT_EQ(with.typ[i], without.typ[i]);
            ASSERT_EQ(with.part[2 * i], without.part[2 * i]);
            ASSERT_EQ(with.part[2 * i + 1], without.part[2 * i + 1]);
            ASSERT_EQ(hw[i], ho[i]);
            ASSERT_EQ(Vw[3 * i], Vo[3 * i]);
            type_changes += with.typ[i] != ty0;
        }
    }
    for (size_t i = 0; i < n; ++i) junctions += with.typ[i] == 2;
    std::printf("%zu nodes: %d moves from a kept record, %d type changes, %d junctions\n", n, reused,
                type_changes, junctions);
    EXPECT_GT(reused, (int)n);
    EXPECT_GT(type_changes, 0);
    EXPECT_GT(junctions, 0);
}

}  // namespace
