// Seed thinning: the pair rules, its order (interface before interior,
// finer first, then index), fixed junction and corner nodes, and the hashed
// pass against a plain all-pairs reference on random sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "seed_fixture.h"

namespace {

using seed_test::add;
using seed_test::Fixture;
// Fills the partner slots a node's type leaves unused; the labels in these tests run from 0 to 3,
// so it never equals one.
constexpr uint16_t kNone = 0xFFFF;

// Built on the first call and shared by the tests after it. The size field is reset to 1 on every
// call, so no test depends on what an earlier one left there.
Fixture& cube()
{
    static Fixture fx(12, 12, 12, [](int, int, int) { return 1; });
    fx.uniform_size(1.0f);
    return fx;
}

struct PairCase {
    const char* name;
    float B;
    // two nodes: (x, lab, typ, part0, part1, part3) at y = z = 3
    float x0;
    // Type codes throughout: 0 interior, 1 interface, 2 junction, 3 corner.
    uint16_t l0, t0, a0, b0;
    float x1;
    uint16_t l1, t1, a1, b1;
    bool keep0, keep1;
};

class ThinPairs : public ::testing::TestWithParam<PairCase> {};

TEST_P(ThinPairs, KeepsWhatTheRuleKeeps)
{
    const PairCase& c = GetParam();
    Fixture& fx = cube();
    tn::Nodes n;
    add(n, c.x0, 3, 3, c.l0, (uint8_t)c.t0, c.a0, c.b0);
    add(n, c.x1, 3, 3, c.l1, (uint8_t)c.t1, c.a1, c.b1);
    tn::RelaxParams rp;
    rp.thin = c.B;
    const uint64_t removed = tn::thin_nodes(fx.grid, rp, n);
    // Each false keep flag counts as one removed node.
    EXPECT_EQ(removed, (uint64_t)(!c.keep0 + !c.keep1));
    ASSERT_TRUE(seed_test::consistent(n));
    // Counts the survivors checked so far. Survivors must close up in their original order, so
    // node 1 is expected in slot 0 when node 0 is gone, otherwise in slot 1.
    size_t at = 0;
    if (c.keep0) {
        EXPECT_EQ(n.P[3 * at++], c.x0);
    }
    if (c.keep1) {
        EXPECT_EQ(n.P[3 * at++], c.x1);
    }
    EXPECT_EQ(at, n.lab.size());
}

// With h = 1 the radius is B itself: 0.5 apart is inside 0.7, so the later of two equal nodes
// goes, while B = 0.5 at the same distance keeps both because the comparison is strict. An
// interface node goes only if the kept node carries both its labels, in whichever order: (2, 1)
// goes beside (1, 2), but (1, 3) stays beside it.
INSTANTIATE_TEST_SUITE_P(
    Rules, ThinPairs,
    ::testing::Values(
        PairCase{"same_label_interior_half_h", 0.7f, 3.0f, 1, 0, kNone, kNone, 3.5f, 1, 0, kNone, kNone, true, false},
        PairCase{"exactly_B_h_apart", 0.5f, 3.0f, 1, 0, kNone, kNone, 3.5f, 1, 0, kNone, kNone, true, true},
        PairCase{"different_labels_interior", 0.7f, 3.0f, 1, 0, kNone, kNone, 3.1f, 2, 0, kNone, kNone, true, true},
        PairCase{"interface_ab_near_ba", 0.7f, 3.0f, 2, 1, 1, kNone, 3.5f, 1, 1, 2, kNone, true, false},
        PairCase{"interface_ab_near_ac", 0.7f, 3.0f, 1, 1, 3, kNone, 3.5f, 1, 1, 2, kNone, true, true},
        PairCase{"interface_ab_near_junction_abc", 0.7f, 3.5f, 1, 1, 2, kNone, 3.0f, 3, 2, 2, 1, false, true},
        PairCase{"interior_a_near_interface_ca", 0.7f, 3.0f, 1, 0, kNone, kNone, 3.5f, 3, 1, 1, kNone, false, true},
        PairCase{"interior_near_interior_other", 0.7f, 3.0f, 1, 0, kNone, kNone, 3.5f, 3, 0, kNone, kNone, true, true},
        // an interior seed never removes an interface seed, whatever the index
        PairCase{"interface_survives_interior", 0.7f, 3.0f, 1, 0, kNone, kNone, 3.5f, 1, 1, 2, kNone, false, true},
        PairCase{"junctions_always_stay", 0.7f, 3.0f, 1, 2, 2, 3, 3.01f, 1, 2, 2, 3, true, true},
        PairCase{"corners_always_stay", 3.0f, 3.0f, 1, 3, 2, 3, 3.01f, 1, 3, 2, 3, true, true},
        PairCase{"off", 0.0f, 3.0f, 1, 0, kNone, kNone, 3.0f, 1, 0, kNone, kNone, true, true},
        PairCase{"negative", -1.0f, 3.0f, 1, 0, kNone, kNone, 3.0f, 1, 0, kNone, kNone, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ThinNodes, FinerSeedIsJudgedFirst)
{
    // node 0 in a voxel of h 1.2, node 1 in one of h 1.0, 0.5 apart: node 1
    // goes first and stays, node 0 lies within 0.7 x 1.2 of it and goes
    Fixture fx(12, 12, 12, [](int, int, int) { return 1; });
    fx.uniform_size(1.0f);
    // Voxel (3, 3, 3), the nearest one to x = 3.2; x = 3.7 rounds to voxel 4 and keeps h = 1.0.
    fx.grid.hvox[3 + 12 * (3 + 12 * 3)] = 1.2f;
    // Set by hand so that it remains the largest value in hvox after the direct write above.
    fx.grid.hmax = 1.2f;
    tn::Nodes n;
    add(n, 3.2f, 3, 3, 1, 0);
    add(n, 3.7f, 3, 3, 1, 0);
    tn::RelaxParams rp;
    rp.thin = 0.7f;
    // Either node would remove the other, as 0.5 is below both 0.84 and 0.7, so the survivor shows
    // which was judged first. Plain index order would leave 3.2.
    EXPECT_EQ(tn::thin_nodes(fx.grid, rp, n), 1u);
    ASSERT_EQ(n.lab.size(), 1u);
    EXPECT_FLOAT_EQ(n.P[0], 3.7f);
}

TEST(ThinNodes, EmptySetAndVerboseLine)
{
    tn::Nodes n;
    tn::RelaxParams rp;
    rp.thin = 0.7f;
    rp.verbose = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(tn::thin_nodes(cube().grid, rp, n), 0u);
    // An empty set prints nothing, even when verbose.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    add(n, 3.0f, 3, 3, 1, 1, 2);  // interface kept
    add(n, 3.3f, 3, 3, 2, 1, 1);  // interface (2, 1) removed
    add(n, 5.0f, 5, 5, 1, 0);     // interior kept
    add(n, 5.2f, 5, 5, 1, 0);     // interior removed
    add(n, 3.1f, 3, 3, 1, 0);     // interior removed by the interface node
    testing::internal::CaptureStderr();
    EXPECT_EQ(tn::thin_nodes(cube().grid, rp, n), 3u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[thin]  3 of 5 nodes removed (interface 1, interior 2; B = 0.70)\n");
    EXPECT_EQ(n.lab, (std::vector<uint16_t>{1, 1}));
}

// The rule applied literally: every candidate against every kept node.
std::vector<uint8_t> reference_thin(const tn::Grid& g, float B, const tn::Nodes& n)
{
    const size_t N = n.lab.size();
    // Size at the voxel nearest to node i. Nodes outside the grid take the border voxel: with v =
    // 1 and m = 12, x = -1 gives index 0 and x = 12 gives 11.
    auto h = [&](size_t i) {
        auto clampi = [](float x, float v, int m) { return std::clamp((int)std::floor(x / v + 0.5f), 0, m - 1); };
        const tn::KorDims d = g.dims;
        const int a = clampi(n.P[3 * i], d.vx, d.nx), b = clampi(n.P[3 * i + 1], d.vy, d.ny),
                  c = clampi(n.P[3 * i + 2], d.vz, d.nz);
        return g.hvox[a + (size_t)d.nx * (b + (size_t)d.ny * c)];
    };
    // Whether node j touches label x. Partner slots are read only as far as the type fills them.
    auto carries = [&](size_t j, int x) {
        const int t = n.typ[j];
        return n.lab[j] == x || (t >= 1 && n.part[2 * j] == x) || (t >= 2 && n.part[2 * j + 1] == x) ||
               (t == 3 && n.part3[j] == x);
    };
    std::vector<uint8_t> kept(N, 0);
    std::vector<size_t> order;
    for (size_t i = 0; i < N; ++i) {
        // Junctions and corners are kept before any candidate is judged, so they can remove others
        // but are never tested themselves.
        if (n.typ[i] >= 2)
            kept[i] = 1;
        else
            order.push_back(i);
    }
    // The indices were pushed in ascending order, so the stable sort settles equal type and size
    // by index.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if ((n.typ[a] == 1) != (n.typ[b] == 1)) return n.typ[a] == 1;
        return h(a) < h(b);
    });
    for (size_t i : order) {
        // The radius comes from the candidate's own size, not the kept node's. B must be positive
        // here, since squaring r would lose its sign.
        const float r = B * h(i);
        bool gone = false;
        for (size_t j = 0; j < N && !gone; ++j) {
            // Skips removed nodes, those not yet judged, and i itself, whose flag is still 0.
            if (!kept[j]) continue;
            const float dx = n.P[3 * j] - n.P[3 * i], dy = n.P[3 * j + 1] - n.P[3 * i + 1],
                        dz = n.P[3 * j + 2] - n.P[3 * i + 2];
            if (!(dx * dx + dy * dy + dz * dz < r * r)) continue;
            if (n.typ[i] == 1)
                gone = n.typ[j] != 0 && carries(j, n.lab[i]) && carries(j, n.part[2 * i]);
            else
                gone = n.lab[j] == n.lab[i] || (n.typ[j] != 0 && carries(j, n.lab[i]));
        }
        kept[i] = !gone;
    }
    return kept;
}

TEST(ThinNodes, MatchesAllPairsReference)
{
    for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        // Positions overshoot the 12-voxel grid on purpose of the clamping in h, so border sizes
        // are compared too.
        std::uniform_real_distribution<float> pos(-1.0f, 12.0f), size(0.4f, 2.5f);
        Fixture fx(12, 12, 12, [](int, int, int) { return 1; }, 1.0, 1.0, 1.0);
        float hmin = 1e9f, hmax = 0;
        for (float& h : fx.grid.hvox) {
            h = size(rng);
            hmin = std::min(hmin, h);
            hmax = std::max(hmax, h);
        }
        fx.grid.hmin = hmin;
        fx.grid.hmax = hmax;
        tn::Nodes n;
        for (int m = 0; m < 1500; ++m) {
            const int t = (int)(rng() % 10);
            // Half interior, three tenths interface, one tenth each junctions and corners.
            const uint8_t typ = t < 5 ? 0 : (t < 8 ? 1 : (t < 9 ? 2 : 3));
            const uint16_t a = (uint16_t)(1 + rng() % 3), b = (uint16_t)(rng() % 4), c = (uint16_t)(rng() % 4);
            // Argument evaluation order is unspecified, so the drawn set may vary between
            // compilers; both passes still see the same n.
            add(n, pos(rng), pos(rng), pos(rng), a, typ, typ >= 1 ? b : kNone, typ >= 2 ? c : kNone,
                typ == 3 ? (uint16_t)(rng() % 4) : kNone);
        }
        // Seeds 3 and 6 use 0.3, 1 and 4 use 0.7, 2 and 5 use 1.6, so the radius can reach about
        // 1.6 x 2.5 = 4.
        const float B = seed % 3 == 0 ? 0.3f : (seed % 3 == 1 ? 0.7f : 1.6f);
        const std::vector<uint8_t> keep = reference_thin(fx.grid, B, n);
        tn::Nodes expect = n;
        size_t m = 0;
        for (size_t i = 0; i < keep.size(); ++i)
            if (keep[i]) {
                // Only positions and labels are compacted in expect, so only these two are
                // compared below.
                for (int k = 0; k < 3; ++k) expect.P[3 * m + k] = n.P[3 * i + k];
                expect.lab[m++] = n.lab[i];
            }
        expect.P.resize(3 * m);
        expect.lab.resize(m);
        tn::RelaxParams rp;
        rp.thin = B;
        const uint64_t removed = tn::thin_nodes(fx.grid, rp, n);
        EXPECT_EQ(removed, keep.size() - m);
        // Keeps the comparison from passing on a set where nothing was thinned.
        EXPECT_GT(removed, 0u);
        EXPECT_EQ(n.P, expect.P);
        EXPECT_EQ(n.lab, expect.lab);
        EXPECT_TRUE(seed_test::consistent(n));
    }
}

}  // namespace
