// The built-in sources compile on a real OpenCL device (PoCL's CPU device
// where installed) and give bit for bit the host copies' results for a sample
// of every query and projection in the three field modes.
#include <gtest/gtest.h>

#include <cstring>

#include "device_sample.h"
#include "kernels/cl_sources.h"
#include "kernels/particle_host.h"
#include "support/kor_test_support.h"

using namespace kor_test;

namespace {

// The static is created on the first call and lives until the program ends, so the tests share one
// context and one compiled program.
ClRunner& runner()
{
    static ClRunner r;
    return r;
}

// Builds the program once; skips the test without a device.
bool program_ready(std::string& why)
{
    static int state = -1;  // -1 not tried, 0 failed, 1 built
    static std::string log;
    // Only the first call tries to build; later calls return the stored outcome and text. The text
    // is empty after a successful build, because ClRunner::build clears its log.
    if (state < 0) {
        if (!runner().ok()) {
            log = runner().why();
            state = 0;
        } else {
            state = runner().build(sample_program_text(), device_build_options(), log) ? 1 : 0;
            if (!state) log = "build failed:\n" + log;
        }
    }
    why = log;
    return state == 1;
}

// Two overlapping balls joined with a blended crease (k = 0.3) and gap
// closing (kgap = 0.2), in label 0: the evaluator's two-pass path.
std::vector<float> blended_balls()
{
    auto a = prim(KOR_SDF_SPHERE, {6.0f, 8.0f, 8.0f, 4.0f}), b = prim(KOR_SDF_SPHERE, {11.0f, 8.5f, 8.0f, 3.5f});
    auto both = cat({a, b, {KOR_SDF_MAX}});
    std::vector<float> p = sdf_program(1.5f, {cat({both, {KOR_SDF_NEG}}), both});
    // With two labels, five header floats and two code offsets come first, so p[7] is the blend
    // radius and p[8] the gap radius that sdf_program left at 0.
    p[5 + 2] = 0.3f;
    p[6 + 2] = 0.2f;
    return p;
}

}  // namespace

TEST(DeviceSources, BuiltInSourcesAreEmbeddedWhole)
{
    for (const char* name : {"kor_grid_body", "kor_sdf_body", "kor_seed_body", "kor_particle_body", "kor_relax_body", "kor_kernels",
                             "kor_del_body", "kor_del_kernels"}) {
        std::string_view text = tn::builtin_cl_source(name);
        ASSERT_FALSE(text.empty()) << name;
        EXPECT_EQ(text, read_file(std::string(KOR_KERNELS_DIR) + "/" + name + ".cl")) << name;
        // A name works with or without the .cl ending, and an unknown one gives an empty text.
        EXPECT_EQ(tn::builtin_cl_source(std::string(name) + ".cl"), text);
    }
    EXPECT_TRUE(tn::builtin_cl_source("kor_missing").empty());
}

TEST(DeviceSources, DeviceAgreesWithHostBitForBit)
{
    std::string why;
    KOR_SKIP_UNLESS(runner().ok(), "no OpenCL device: " << runner().why());
    ASSERT_TRUE(program_ready(why)) << why;
    struct Mode {
        const char* what;
        FieldFixture f;
        std::vector<int> labels;
    };
    // Each list has at least three labels, which sample_points needs to draw its distinct triples.
    // The shape T-junction lists 1 to 3 because its label 0 has no region.
    Mode modes[] = {
        {"labels, seams", seam_grid(), {0, 1, 2, 3}},
        {"labels, T-junction", tee_grid(), {0, 1, 2, 3}},
        {"gray", ramp_grid(), {0, 1, 2}},
        {"shape, sphere", make_shape_grid(sphere_program(), 17, 17, 17, 1.0f, 2), {0, 1, 2}},
        {"shape, T-junction", make_shape_grid(tee_program(), 17, 8, 13, 1.0f, 2), {1, 2, 3}},
        {"shape, blended balls", make_shape_grid(blended_balls(), 17, 17, 17, 1.0f, 2), {0, 1, 2}},
    };
    for (Mode& m : modes) {
        std::vector<float> pts;
        std::vector<int> labs;
        sample_points(m.f, m.labels, 300, 2.0f, 99, pts, labs);
        // points exactly on voxel centres and brick seams too
        for (float x : {0.0f, 7.0f, 8.0f, 7.5f})
            pts.insert(pts.end(), {x * m.f.g.dims.vx, 3.0f * m.f.g.dims.vy, 4.0f * m.f.g.dims.vz}),
                labs.insert(labs.end(), {m.labels[0], m.labels[1], m.labels[2]});
        // The sample now has 304 points: 300 random ones and four at x = 0, 7, 8 and 7.5 voxels,
        // where 7 and 8 lie on either side of the first brick border. The host result below
        // therefore holds 304 * 24 = 7296 floats.
        const float rad = 2.0f;
        std::vector<float> host = sample_host(m.f, pts, labs, rad);
        std::vector<ClArg> args = sample_args(m.f, pts, labs, rad, host.size());
        ASSERT_GE(runner().run("t_sample", args, pts.size() / 3), 0.0) << runner().why();
        std::vector<float> dev = args.back().as<float>();
        ASSERT_EQ(dev.size(), host.size());
        int moved = 0;
        for (size_t i = 0; i < host.size(); ++i) {
            // Comparing bytes is stricter than ==: 0.0 and -0.0 count as different, while a NaN
            // with the same bits counts as equal.
            EXPECT_EQ(std::memcmp(&dev[i], &host[i], sizeof(float)), 0)
                << m.what << ": point " << i / kSampleOut << " value " << i % kSampleOut << ": device " << dev[i]
                << ", host " << host[i];
            // Counts the points whose value 13 is exactly 1, so that a sample without one
            // successful projection cannot pass.
            moved += i % kSampleOut == 13 && host[i] == 1.0f;
        }
        EXPECT_GT(moved, 0) << m.what << ": the sample should include successful projections";
    }
}

TEST(DeviceSources, BrickLabelKernelMatchesTheHost)
{
    std::string why;
    KOR_SKIP_UNLESS(runner().ok(), "no OpenCL device: " << runner().why());
    ASSERT_TRUE(program_ready(why)) << why;
    FieldFixture f = seam_grid();
    const tn::KorDims& d = f.g.dims;
    int nb = d.nbx * d.nby * d.nbz;
    // seam_grid has 3 x 2 x 2 = 12 bricks, so the counts take 48 bytes and each brick gets KOR_BL
    // two-byte labels. The outputs must stay at positions 8 and 9, where they are read below.
    std::vector<ClArg> args = {ClArg::in(f.L),       ClArg::scalar(d.nx),  ClArg::scalar(d.ny),
                               ClArg::scalar(d.nz),  ClArg::scalar(d.nbx), ClArg::scalar(d.nby),
                               ClArg::scalar(d.nbz), ClArg::scalar(f.g.R), ClArg::out_bytes(nb * 4),
                               ClArg::out_bytes(nb * KOR_BL * 2)};
    ASSERT_GE(runner().run("g_brick_labels", args, nb), 0.0) << runner().why();
    EXPECT_EQ(args[8].as<int32_t>(), f.g.bl_cnt);
    // The whole table is compared, unused entries included. The device buffer starts as zeros and
    // the host table as 0xFFFF, so the kernel has to write the unused entries too.
    EXPECT_EQ(args[9].as<uint16_t>(), f.g.bl_lab);
}
