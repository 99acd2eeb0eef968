// Octant bounds of the stored fields on real atlases (Debian's mricron-data):
// no trilinear read of a slot's label over a cell of its brick (or across
// its faces) exceeds its octant's bound, and the
// move's label searches (owner and runner-up, third label, validity) and a
// whole relaxation give the same bits with the bounds as without them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "particles/detail/relax_host.h"
#include "particles/grid_fixture.h"
#include "particles/kor_grid.h"
#include "particles/kor_particles.h"
#include "support/kor_test_support.h"
#include "volume/kor_volume.h"

namespace {

namespace ph = tn::particle_host;

#define KOR_BOUNDS_FIELD(g)                                                                               \
    (g).dims, (g).vol->labels.data(), (g).bl_cnt.data(), (g).bl_lab.data(), (g).bl_slot.data(),          \
        (g).phi.data(), (g).gI, (g).gTW.data(), (g).gm
#define KOR_BOUNDS_PHI(g) \
    (g).dims, (g).vol->labels.data(), (g).bl_cnt.data(), (g).bl_lab.data(), (g).bl_slot.data(), (g).phi.data()

struct Atlas {
    const char* name;
    const char* file;
    int box[6];  // crop x0 y0 z0 nx ny nz; nx 0 = the whole volume
};

class GridBounds : public ::testing::TestWithParam<Atlas> {
protected:
    // The grid of the case's atlas, built once per case; null when the atlas is missing.
    const tn::Grid* grid()
    {
        const Atlas& c = GetParam();
        static std::map<std::string, tn::LabelVolume> vols;
        static std::map<std::string, tn::Grid> grids;
        if (grids.count(c.name) == 0) {
            const auto path = kor_test::system_file(std::string("/usr/share/mricron/templates/") + c.file);
            if (path.empty()) return nullptr;
            const tn::LabelVolume whole = tn::load_label_volume(path.string(), false);
            vols[c.name] = c.box[3] > 0 ? grid_test::crop(whole, c.box[0], c.box[1], c.box[2], c.box[3], c.box[4],
                                                          c.box[5])
                                        : whole;
            tn::build_grid_cpu(vols[c.name], tn::GridParams{}, grids[c.name]);
        }
        return &grids[c.name];
    }
};

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST_P(GridBounds, NoReadExceedsItsOctantBound)
{
    const tn::Grid* g = grid();
    if (g == nullptr) KOR_SKIP_MISSING("atlas not on this machine");
    ASSERT_NE(tn::grid_slot_bounds(*g), nullptr);
    ASSERT_GT(g->slot_brick.size(), 50u);
    // the fractions include the ends, where a + f (b - a) rounds the most
    const float fr[] = {0.0f, 0.25f, 0.5f, 0.999f, 0x1.fffffep-1f, 0.3333333f};
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> pick(0, 5);
    const tn::KorDims& d = g->dims;
    size_t reads = 0, tight = 0;
    for (size_t slot = 0; slot < g->slot_brick.size(); ++slot) {
        const int b = g->slot_brick[slot], l = g->slot_label[slot];
        const int bi = 8 * (b % d.nbx), bj = 8 * (b / d.nbx % d.nby), bk = 8 * (b / d.nbx / d.nby);
        float top[8] = {-1, -1, -1, -1, -1, -1, -1, -1};  // per octant: the largest corner of its cells
        // cells whose lowest corner is voxel -1..7 of the brick: those that
        // straddle its faces too
        for (int k = -1; k < 8; ++k)
            for (int j = -1; j < 8; ++j)
                for (int i = -1; i < 8; ++i) {
                    float c[8];
                    ph::kor_phi_cell(KOR_BOUNDS_PHI(*g), l, bi + i, bj + j, bk + k, c);
                    const int o = (i >= 4) | ((j >= 4) << 1) | ((k >= 4) << 2);
                    for (float v : c) top[o] = v > top[o] ? v : top[o];
                    const float bound = g->phib[slot * 8 + o];
                    for (int r = 0; r < 4; ++r) {
                        const float v = ph::kor_trilinear(c, fr[pick(rng)], fr[pick(rng)], fr[pick(rng)]);
                        ASSERT_LE(v, bound) << "slot " << slot << " cell " << i << " " << j << " " << k;
                        ++reads;
                    }
                }
        for (int o = 0; o < 8; ++o) tight += g->phib[slot * 8 + o] - top[o] < 1e-5f;  // a rounding margin only
    }
    EXPECT_EQ(reads, g->slot_brick.size() * 729 * 4);
    EXPECT_EQ(tight, g->slot_brick.size() * 8);
}

TEST_P(GridBounds, SearchesGiveTheSameAnswers)
{
    const tn::Grid* g = grid();
    if (g == nullptr) KOR_SKIP_MISSING("atlas not on this machine");
    const float* phib = tn::grid_slot_bounds(*g);
    ASSERT_NE(phib, nullptr);
    // the seeded nodes sit on interfaces and junctions, as the move's points do;
    // each is also tried a little off its place
    tn::RelaxParams rp;
    tn::Nodes nodes;
    tn::seed_cpu(*g, rp, nodes);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> off(-0.6f, 0.6f);
    size_t owners = 0, pairs = 0, bounded = 0, served = 0;
    for (size_t i = 0; i < nodes.lab.size(); ++i)
        for (int t = 0; t < 3; ++t) {
            const float sc = t == 0 ? 0.0f : g->dims.vx;
            const float q[3] = {nodes.P[3 * i] + sc * off(rng), nodes.P[3 * i + 1] + sc * off(rng),
                                nodes.P[3 * i + 2] + sc * off(rng)};
            const ph::KorSite st = ph::kor_site_of(g->dims, g->bl_cnt.data(), g->bl_slot.data(), q[0], q[1], q[2]);
            if (st.n < 3) continue;
            bounded += ph::kor_site_bounds(g->bl_slot.data(), phib, g->gm, st) != nullptr;
            int s0 = 0, s1 = 0;
            float m0 = 0.0f, m1 = 0.0f;
            const int w0 = ph::kor_site_owner(KOR_BOUNDS_FIELD(*g), st, q[0], q[1], q[2], &s0, &m0);
            const int w1 = ph::kor_site_owner_b(KOR_BOUNDS_FIELD(*g), phib, st, q[0], q[1], q[2], &s1, &m1);
            ASSERT_EQ(w0, w1) << "node " << i;
            ASSERT_EQ(s0, s1) << "node " << i;
            ASSERT_TRUE(same_bits(m0, m1)) << "node " << i;
            ++owners;
            // the node's own pair, the owner and runner-up, and the first two listed
            const int la = nodes.lab[i], lb = nodes.part[2 * i], lc = nodes.part[2 * i + 1];
            const int first = ph::kor_site_label(g->bl_lab.data(), st, 0);
            const int second = ph::kor_site_label(g->bl_lab.data(), st, 1);
            const int ab[4][3] = {{la, lb, lc}, {w0, s0, tn::kNoLabel}, {first, second, w0}, {second, first, lc}};
            for (const auto& p : ab) {
                if (p[0] == tn::kNoLabel || p[1] == tn::kNoLabel || p[0] == p[1]) continue;
                int v0 = 0, v1 = 0;
                const int t0 = ph::kor_third_and_valid(KOR_BOUNDS_FIELD(*g), p[0], p[1], q[0], q[1], q[2], &v0);
                const int t1 = ph::kor_third_and_valid_b(KOR_BOUNDS_FIELD(*g), phib, p[0], p[1], q[0], q[1], q[2], &v1);
                ASSERT_EQ(t0, t1) << "node " << i << " labels " << p[0] << " " << p[1];
                ASSERT_EQ(v0, v1) << "node " << i << " labels " << p[0] << " " << p[1];
                ASSERT_EQ(ph::kor_third_label(KOR_BOUNDS_FIELD(*g), p[0], p[1], q[0], q[1], q[2]),
                          ph::kor_third_label_b(KOR_BOUNDS_FIELD(*g), phib, p[0], p[1], q[0], q[1], q[2]));
                // psi records of (a, b) and (a, c) over q's cell, as a projection
                // ending at q leaves them, and over the cell a voxel away (not
                // to be used at q): the memberships they serve change nothing
                ph::KorPsiCell rab[2], rac[2];
                for (int r = 0; r < 2; ++r) {
                    const float x = q[0] + (float)r * g->dims.vx;
                    ph::kor_psi_cell_clear(&rab[r]);
                    ph::kor_psi_cell_clear(&rac[r]);
                    ph::kor_psi_at_cell(KOR_BOUNDS_FIELD(*g), &rab[r], p[0], p[1], x, q[1], q[2], nullptr);
                    if (p[2] != tn::kNoLabel && p[2] != p[0] && p[2] != p[1])
                        ph::kor_psi_at_cell(KOR_BOUNDS_FIELD(*g), &rac[r], p[0], p[2], x, q[1], q[2], nullptr);
                    int vr = 0;
                    ASSERT_EQ(ph::kor_third_and_valid_rec(KOR_BOUNDS_FIELD(*g), phib, &rab[r], p[0], p[1], q[0], q[1],
                                                          q[2], &vr),
                              t0)
                        << "node " << i << " labels " << p[0] << " " << p[1] << " record " << r;
                    ASSERT_EQ(vr, v0) << "node " << i << " labels " << p[0] << " " << p[1] << " record " << r;
                }
                served += ph::kor_site_bounds(g->bl_slot.data(), phib, g->gm, st) != nullptr &&
                          ph::kor_site_rec(&rab[0], g->gm, st, p[0], p[1]);
                for (int c : {(int)tn::kNoLabel, p[2]}) {
                    if (c == p[0] || c == p[1]) continue;
                    const int want = ph::kor_valid_on(KOR_BOUNDS_FIELD(*g), p[0], p[1], c, q[0], q[1], q[2]);
                    ASSERT_EQ(want, ph::kor_valid_on_b(KOR_BOUNDS_FIELD(*g), phib, p[0], p[1], c, q[0], q[1], q[2]))
                        << "node " << i << " labels " << p[0] << " " << p[1] << " " << c;
                    for (int r = 0; r < 2; ++r)
                        ASSERT_EQ(want, ph::kor_valid_on_rec(KOR_BOUNDS_FIELD(*g), phib, &rab[r], &rac[r], p[0], p[1], c,
                                                             q[0], q[1], q[2]))
                            << "node " << i << " labels " << p[0] << " " << p[1] << " " << c << " record " << r;
                }
                ++pairs;
            }
        }
    EXPECT_GT(owners, 1000u);
    EXPECT_GT(pairs, 3 * owners);
    EXPECT_GT(bounded, owners / 2) << "most sites lie in bricks with slots";
    EXPECT_GT(served, pairs / 2) << "most pairs' memberships came from a record";
}

// The owner search with bounds reads the entries of the highest bounds
// first; in a brick whose fields are set to one value per label, with each
// bound equal to its value (or as given), the owner and runner-up stay those
// of the search in list order: the first largest wins, the first largest of
// the rest is the runner-up, and a NaN or a value of -1 or below is passed
// over (with a single other value the runner-up is the list's first entry).
TEST_P(GridBounds, OwnerSearchKeepsListOrderAmongEquals)
{
    const tn::Grid* g = grid();
    if (g == nullptr) KOR_SKIP_MISSING("atlas not on this machine");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        float v[4], u[4];  // values of entries 0..3 (the others read -5); bounds, NaN = the value
        int win, run;      // expected entries
    };
    const Row rows[] = {
        {{0.2f, 0.7f, 0.7f, 0.1f}, {nan, nan, nan, nan}, 1, 2},
        {{0.5f, 0.5f, 0.5f, 0.5f}, {nan, nan, nan, nan}, 0, 1},
        {{0.0f, 0.0f, 0.0f, 1.0f}, {nan, nan, nan, nan}, 3, 0},
        {{0.3f, 0.9f, 0.3f, 0.3f}, {nan, nan, nan, nan}, 1, 0},
        {{0.3f, 0.9f, 0.3f, 0.3f}, {0.3f, 1.0f, 0.9f, 0.9f}, 1, 0},  // the highest bounds are not the winners
        {{0.4f, nan, 0.6f, 0.1f}, {nan, 1.0f, nan, nan}, 2, 0},      // NaN of the highest bound
        {{0.4f, nan, 0.6f, 0.1f}, {nan, 0.0f, nan, nan}, 2, 0},      // NaN below the runner-up, never read
        {{-2.0f, 0.3f, -1.0f, 0.2f}, {nan, nan, nan, nan}, 1, 3},
        {{-2.0f, -2.0f, 0.5f, -3.0f}, {nan, nan, nan, nan}, 2, 0},
        {{0.6f, 0.2f, 0.6f, 0.2f}, {0.6f, 0.6f, 0.6f, 0.6f}, 0, 2},
    };
    tn::Grid m = *g;
    const tn::KorDims& d = m.dims;
    int brick = -1;
    for (int b = 0; b < (int)m.bl_slot.size() && brick < 0; ++b)
        if (m.bl_slot[(size_t)b] >= 0 && m.bl_cnt[(size_t)b] >= 5) brick = b;
    ASSERT_GE(brick, 0);
    const int n = m.bl_cnt[(size_t)brick], first = m.bl_slot[(size_t)brick];
    const int bi = 8 * (brick % d.nbx), bj = 8 * (brick / d.nbx % d.nby), bk = 8 * (brick / d.nbx / d.nby);
    const float q[3] = {(bi + 3.25f) * d.vx, (bj + 3.5f) * d.vy, (bk + 3.75f) * d.vz};
    int compared = 0;
    for (const Row& r : rows) {
        for (int s = 0; s < n; ++s) {
            const float v = s < 4 ? r.v[s] : -5.0f, u = s < 4 && r.u[s] == r.u[s] ? r.u[s] : v;
            std::fill_n(m.phi.begin() + (ptrdiff_t)(first + s) * 512, 512, v);
            std::fill_n(m.phib.begin() + (ptrdiff_t)(first + s) * 8, 8, u == u ? u : 1.0f);
        }
        const ph::KorSite st = ph::kor_site_of(d, m.bl_cnt.data(), m.bl_slot.data(), q[0], q[1], q[2]);
        ASSERT_TRUE(st.direct);
        ASSERT_EQ(st.b, brick);
        const float* phib = tn::grid_slot_bounds(m);
        ASSERT_NE(ph::kor_site_bounds(m.bl_slot.data(), phib, m.gm, st), nullptr);
        int s0 = 0, s1 = 0;
        float m0 = 0.0f, m1 = 0.0f;
        const int w0 = ph::kor_site_owner(KOR_BOUNDS_FIELD(m), st, q[0], q[1], q[2], &s0, &m0);
        const int w1 = ph::kor_site_owner_b(KOR_BOUNDS_FIELD(m), phib, st, q[0], q[1], q[2], &s1, &m1);
        const int row = (int)(&r - rows);
        EXPECT_EQ(w0, m.bl_lab[(size_t)brick * tn::kBrickLabels + (size_t)r.win]) << "row " << row;
        EXPECT_EQ(s0, m.bl_lab[(size_t)brick * tn::kBrickLabels + (size_t)r.run]) << "row " << row;
        EXPECT_EQ(w1, w0) << "row " << row;
        EXPECT_EQ(s1, s0) << "row " << row;
        EXPECT_TRUE(same_bits(m1, m0)) << "row " << row;
        ++compared;
    }
    EXPECT_EQ(compared, 10);
}

TEST_P(GridBounds, RelaxationIsTheSameWithoutBounds)
{
    const tn::Grid* g = grid();
    if (g == nullptr) KOR_SKIP_MISSING("atlas not on this machine");
    tn::Grid plain = *g;
    plain.phib.clear();
    ASSERT_EQ(tn::grid_slot_bounds(plain), nullptr);
    for (bool fire : {true, false}) {
        tn::RelaxParams rp;
        rp.fire = fire;
        rp.iters = 25;
        tn::Nodes a, b;
        tn::seed_cpu(*g, rp, a);
        b = a;
        tn::RelaxStats sa, sb;
        tn::relax_cpu(*g, rp, a, sa);
        tn::relax_cpu(plain, rp, b, sb);
        EXPECT_EQ(a.P.size(), b.P.size());
        EXPECT_EQ(0, std::memcmp(a.P.data(), b.P.data(), a.P.size() * sizeof(float))) << "fire " << fire;
        EXPECT_EQ(a.typ, b.typ);
        EXPECT_EQ(a.part, b.part);
        EXPECT_EQ(sa.iterations, sb.iterations);
    }
}

INSTANTIATE_TEST_SUITE_P(Atlases, GridBounds,
                         ::testing::Values(Atlas{"Jhu2mm", "JHU-WhiteMatter-labels-2mm.nii.gz", {0, 0, 0, 0, 0, 0}},
                                           Atlas{"AalCrop", "aal.nii.gz", {60, 70, 50, 44, 48, 40}}),
                         [](const ::testing::TestParamInfo<Atlas>& i) { return std::string(i.param.name); });

}  // namespace
