// Seeding a real atlas of Debian's mricron-data: every node well formed for
// its type and inside the volume, every type present; the junction-line and
// thinning lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "particles/kor_grid.h"
#include "particles/kor_particles.h"
#include "seed_fixture.h"
#include "support/kor_test_support.h"
#include "support/label_volume.h"
#include "volume/kor_volume.h"

namespace {

// Seeds nodes from a real atlas volume and checks them as a set, then one by one. The volume
// becomes a grid, seed_cpu fills the nodes from it, and the counts printed to stderr are parsed
// back. A thinning pass then runs on a copy, so its printed and returned counts can be compared
// with the untouched seeded set.
TEST(SeedAtlas, AalNodesAreWellFormed)
{
    const auto path = kor_test::system_file("/usr/share/mricron/templates/aal.nii.gz");
    KOR_REQUIRE_FILE(path);
#ifdef KOR_CHECKED
    // Under the sanitizers the atlas's middle 100 x 120 x 90 voxels (a sixth
    // of them, cutting through the cortex): every node type is still seeded
    // there and thinned.
    const tn::LabelVolume vol = kor_test::crop(tn::load_label_volume(path.string(), false), 40, 50, 40, 100, 120, 90);
#else
    const tn::LabelVolume vol = tn::load_label_volume(path.string(), false);
#endif
    tn::Grid g;
    tn::build_grid_cpu(vol, tn::GridParams{}, g);

    tn::RelaxParams rp;
    rp.verbose = true;
    tn::Nodes nodes;
    testing::internal::CaptureStderr();
    tn::seed_cpu(g, rp, nodes);
    const std::string line = testing::internal::GetCapturedStderr();
    size_t cands = 0, seeds = 0;
    int dropped = 0;
    // sscanf matches from the first character, so this line must come first in the captured
    // output; a result of 3 means all three counts were read.
    ASSERT_EQ(std::sscanf(line.c_str(), "[seed]  junction lines: %zu candidates -> %zu seeds, %d lattice nodes dropped\n",
                          &cands, &seeds, &dropped),
              3)
        << line;
    EXPECT_GT(seeds, 100u);
    ASSERT_TRUE(seed_test::consistent(nodes));
    ASSERT_GT(nodes.lab.size(), 10000u);

    const tn::KorDims d = g.dims;
    size_t per[4] = {0, 0, 0, 0};
    for (size_t m = 0; m < nodes.lab.size(); ++m) {
        const int t = nodes.typ[m];
        // Fatal on failure, because t indexes the four slots of per on the next line.
        ASSERT_LE(t, 3);
        ++per[t];
        ASSERT_NE(nodes.lab[m], 0);
        ASSERT_LE(nodes.lab[m], vol.max_label);
        // A node of type t carries t + 1 labels, and 0xFFFF marks an unused slot: type 2 fills
        // both part entries and leaves part3 at 0xFFFF. Zero cannot be the marker, since it is the
        // exterior's label.
        EXPECT_EQ(nodes.part[2 * m] != 0xFFFF, t >= 1) << m;
        EXPECT_EQ(nodes.part[2 * m + 1] != 0xFFFF, t >= 2) << m;
        EXPECT_EQ(nodes.part3[m] != 0xFFFF, t == 3) << m;
        const float* p = &nodes.P[3 * m];
        // Voxel centres lie at i * vx, so the volume spans -0.5 vx to (nx - 0.5) vx; the bounds
        // allow half a voxel more on each side.
        EXPECT_TRUE(p[0] >= -d.vx && p[0] <= d.nx * d.vx && p[1] >= -d.vy && p[1] <= d.ny * d.vy &&
                    p[2] >= -d.vz && p[2] <= d.nz * d.vz)
            << m;
    }
    for (int t = 0; t < 4; ++t) EXPECT_GT(per[t], 0u) << "type " << t;

    tn::Nodes again = nodes;
    rp.thin = 0.7f;
    rp.verbose = true;
    testing::internal::CaptureStderr();
    const uint64_t removed = tn::thin_nodes(g, rp, again);
    const std::string thin = testing::internal::GetCapturedStderr();
    EXPECT_GT(removed, 0u);
    EXPECT_EQ(again.lab.size() + removed, nodes.lab.size());
    size_t total = 0, face = 0, inner = 0;
    int before = 0;
    ASSERT_EQ(std::sscanf(thin.c_str(), "[thin]  %zu of %d nodes removed (interface %zu, interior %zu; B = 0.70)\n",
                          &total, &before, &face, &inner),
              4)
        << thin;
    EXPECT_EQ(total, removed);
    // Interface and interior removals must add up to the whole, leaving no junction or corner node
    // among those removed.
    EXPECT_EQ(face + inner, removed);
    EXPECT_EQ((size_t)before, nodes.lab.size());
}

}  // namespace
