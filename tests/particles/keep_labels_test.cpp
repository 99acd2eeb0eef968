// Keeping small regions: which labels too few nodes carry, the size
// refinement around them against whole-grid limiting, and the seeding after
// it giving a one- and a two-voxel label the nodes a tet needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "particles/detail/grid_stages.h"
#include "particles/kor_keep_labels.h"
#include "seed_fixture.h"

namespace {

using seed_test::Fixture;

// Nodes whose own label is l.
size_t own_nodes(const tn::Nodes& n, int l)
{
    return (size_t)std::count(n.lab.begin(), n.lab.end(), (uint16_t)l);
}

TEST(KeepLabels, LabelsWithFewNodesCountOwnLabelsOfPresentLabels)
{
    // Volume labels 1, 2, 3 and 5 (4 absent from the voxels).
    Fixture fx(6, 1, 1, [](int i, int, int) { return std::vector<int>{1, 2, 3, 0, 5, 5}[(size_t)i]; }, 1, 1, 1);
    ASSERT_EQ(fx.vol->max_label, 5);
    ASSERT_EQ(fx.grid.nlab, 6);
    tn::Nodes n;
    // Own nodes: label 1 six (of every type), label 2 four, label 3 one,
    // label 4 none (not in the volume), label 5 none although interface,
    // junction and corner nodes name it as a partner.
    for (uint8_t typ : {0, 0, 0, 1, 2, 3}) seed_test::add(n, 0, 0, 0, 1, typ, 5, 5, 5);
    for (int q = 0; q < 4; ++q) seed_test::add(n, 0, 0, 0, 2, 1, 5);
    seed_test::add(n, 0, 0, 0, 3, 0);
    seed_test::add(n, 0, 0, 0, 0, 1, 5);
    seed_test::add(n, 0, 0, 0, 9, 0);  // past nlab: ignored
    const struct Case {
        size_t fewest;
        std::vector<uint16_t> want;
    } cases[] = {
        {0, {}},
        {1, {5}},
        {2, {3, 5}},
        {4, {3, 5}},
        {5, {2, 3, 5}},
        {7, {1, 2, 3, 5}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tn::labels_with_few_nodes(*fx.vol, fx.grid.nlab, n, c.fewest), c.want) << "fewest " << c.fewest;
    EXPECT_EQ(tn::labels_with_few_nodes(*fx.vol, fx.grid.nlab, tn::Nodes{}, 1), (std::vector<uint16_t>{1, 2, 3, 5}));
}

// A large region 1 with a plane of label 2 at z >= 20, and a small label 3
// of `cells` voxels at (12, 12, 10) (and (13, 12, 10)).
Fixture small_label(int cells, tn::GridParams params = {})
{
    return Fixture(
        26, 24, 28,
        [cells](int i, int j, int k) {
            if ((i == 12 || (cells > 1 && i == 13)) && j == 12 && k == 10) return 3;
            return k >= 20 ? 2 : 1;
        },
        1.0, 1.0, 1.0, params);
}

TEST(KeepLabels, RefinedSizesEqualWholeGridLimiting)
{
    // Sizes at and below the grid's hmin (1 mm here), at three gradients.
    for (const float grad : {0.3f, 0.15f, 0.0f})
        for (const float size : {1.0f, 0.5f})
            for (int cells : {1, 2}) {
                SCOPED_TRACE(testing::Message() << "grad " << grad << ", size " << size << ", " << cells << " voxels");
                tn::GridParams p;
                p.grad = grad;
                Fixture fx = small_label(cells, p);
                const std::vector<float> before = fx.grid.hvox;
                // Reference: the volume's sizes with the label's voxels at
                // `size`, limited by full sweeps over the whole grid.
                std::vector<float> ref = before;
                for (size_t v = 0; v < ref.size(); ++v)
                    if (fx.vol->labels[v] == 3) ref[v] = std::min(ref[v], size);
                tn::grid_detail::limit_sizes_full(fx.grid.dims, ref, grad);
                size_t want_dropped = 0;
                for (size_t v = 0; v < ref.size(); ++v) want_dropped += ref[v] < before[v] ? 1 : 0;
                if (size < fx.grid.hmin) ASSERT_GT(want_dropped, 0u);  // at hmin they may all be there already

                const float hmin = fx.grid.hmin, hmax = fx.grid.hmax;
                EXPECT_EQ(tn::refine_sizes_at_labels(fx.grid, {3}, size, grad), want_dropped);
                EXPECT_EQ(fx.grid.hmin, hmin);
                EXPECT_EQ(fx.grid.hmax, hmax);
                size_t differ = 0;
                for (size_t v = 0; v < ref.size(); ++v) {
                    differ += fx.grid.hvox[v] != ref[v] ? 1 : 0;
                    // every grade follows its size
                    differ += fx.grid.grade[v] != tn::grid_detail::grade_of(fx.grid.hvox[v], hmin, hmax) ? 1 : 0;
                }
                EXPECT_EQ(differ, 0u);
            }
}

TEST(KeepLabels, NothingToRefineLeavesTheGridAsItWas)
{
    Fixture fx = small_label(1);
    const std::vector<float> h = fx.grid.hvox;
    const std::vector<uint8_t> g = fx.grid.grade;
    EXPECT_EQ(tn::refine_sizes_at_labels(fx.grid, {}, 0.5f, 0.3f), 0u);
    EXPECT_EQ(tn::refine_sizes_at_labels(fx.grid, {9}, 0.5f, 0.3f), 0u);  // a label no voxel holds
    EXPECT_EQ(tn::refine_sizes_at_labels(fx.grid, {3}, 0.0f, 0.3f), 0u);  // no size
    EXPECT_EQ(fx.grid.hvox, h);
    EXPECT_EQ(fx.grid.grade, g);
}

TEST(KeepLabels, SeedsAtTheVoxelsOfAShortLabel)
{
    // The default element size (3 voxels) leaves the small label without
    // the own nodes of a tet; lowering the sizes and seeding again changes
    // only the nodes near it; the seeds at its voxels' centres (owned by
    // it) and corners come on top, and crowding nodes make way.
    for (int cells : {1, 2}) {
        SCOPED_TRACE(testing::Message() << cells << " voxels");
        Fixture fx = small_label(cells);
        tn::RelaxParams rp;
        tn::Nodes first;
        tn::seed_cpu(fx.grid, rp, first);
        ASSERT_LT(own_nodes(first, 3), tn::kNodesPerTet);
        const std::vector<uint16_t> few = tn::labels_with_few_nodes(*fx.vol, fx.grid.nlab, first);
        ASSERT_EQ(few, std::vector<uint16_t>{3});

        ASSERT_GT(tn::refine_sizes_at_labels(fx.grid, few, 0.5f, 0.3f), 0u);
        tn::Nodes again;
        tn::seed_cpu(fx.grid, rp, again);
        const size_t seeded = again.lab.size();
        const size_t want = cells == 1 ? 1 + 8 : 2 + 12;  // centres and distinct corners
        EXPECT_EQ(tn::seed_label_voxels(fx.grid, rp, few, again), want);
        ASSERT_TRUE(seed_test::consistent(again));
        ASSERT_GE(again.lab.size(), want);
        const size_t at = again.lab.size() - want;  // the seeds come last
        EXPECT_LE(at, seeded);
        for (int c = 0; c < cells; ++c) {
            const size_t centre = c == 0 ? at : at + 9;
            EXPECT_EQ(again.lab[centre], 3);
        }
        for (size_t s = at; s < again.lab.size(); ++s)
            for (size_t m = 0; m < at; ++m)
                if (again.typ[m] != 3) EXPECT_GE(seed_test::dist(again, m, &again.P[3 * s]), 0.2f) << m << " " << s;
        EXPECT_GE(own_nodes(again, 3), (size_t)cells);

        // Nodes at least 8 mm from the label (the grading's reach and then
        // some) are the same nodes, in the same order.
        const float c0[3] = {12.0f, 12.0f, 10.0f};
        auto far = [&](const tn::Nodes& n) {
            std::vector<float> out;
            for (size_t i = 0; i < n.lab.size(); ++i)
                if (seed_test::dist(n, i, c0) > 8.0f) {
                    out.insert(out.end(), n.P.begin() + 3 * i, n.P.begin() + 3 * i + 3);
                    out.push_back(n.lab[i]);
                    out.push_back(n.typ[i]);
                }
            return out;
        };
        EXPECT_EQ(far(first), far(again));
    }
}

}  // namespace
