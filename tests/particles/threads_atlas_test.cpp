// The sizing grid, the seeding and the host relaxation on real atlases
// (Debian's mricron-data) give the same bits on 1, 2 and 8 threads, and with
// the forces taken one node at a time and the moves in the baseline build
// (not the AVX one): grid fields, nodes, labels, types,
// partners and every statistic of the run;
// the program writes the same node file on every run and thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "particles/detail/force_lanes.h"
#include "particles/detail/move_pass.h"
#include "particles/grid_fixture.h"
#include "particles/kor_grid.h"
#include "particles/kor_particles.h"
#include "pool/parallel_for.h"
#include "support/kor_test_support.h"
#include "volume/kor_volume.h"

namespace {

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

template <class T>
bool same_bits(const T& a, const T& b)
{
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

void expect_same_grid(const tn::Grid& a, const tn::Grid& b, int threads)
{
    EXPECT_TRUE(same_bits(a.bl_cnt, b.bl_cnt)) << threads;
    EXPECT_TRUE(same_bits(a.bl_lab, b.bl_lab)) << threads;
    EXPECT_TRUE(same_bits(a.bl_slot, b.bl_slot)) << threads;
    EXPECT_TRUE(same_bits(a.phi, b.phi)) << threads;
    EXPECT_TRUE(same_bits(a.phib, b.phib)) << threads;
    EXPECT_TRUE(same_bits(a.hvox, b.hvox)) << threads;
    EXPECT_TRUE(same_bits(a.grade, b.grade)) << threads;
    EXPECT_TRUE(same_bits(a.hmin, b.hmin) && same_bits(a.hmax, b.hmax) && same_bits(a.hcurv, b.hcurv)) << threads;
    EXPECT_EQ(a.sweeps, b.sweeps) << threads;
    EXPECT_EQ(a.n_overflow, b.n_overflow) << threads;
}

void expect_same_nodes(const tn::Nodes& a, const tn::Nodes& b, int threads)
{
    EXPECT_TRUE(same_bits(a.P, b.P)) << threads << " threads: positions differ";
    EXPECT_TRUE(same_bits(a.lab, b.lab)) << threads;
    EXPECT_TRUE(same_bits(a.typ, b.typ)) << threads;
    EXPECT_TRUE(same_bits(a.part, b.part)) << threads;
    EXPECT_TRUE(same_bits(a.part3, b.part3)) << threads;
}

void expect_same_stats(const tn::RelaxStats& a, const tn::RelaxStats& b, int threads)
{
    EXPECT_EQ(a.iterations, b.iterations) << threads;
    EXPECT_EQ(a.rebuilds, b.rebuilds) << threads;
    EXPECT_TRUE(same_bits(a.max_move, b.max_move)) << threads << ": " << a.max_move << " " << b.max_move;
    EXPECT_TRUE(same_bits(a.p99, b.p99)) << threads;
    EXPECT_EQ(a.fire_resets, b.fire_resets) << threads;
    EXPECT_TRUE(same_bits(a.fire_dt, b.fire_dt)) << threads;
    EXPECT_EQ(a.n_interior, b.n_interior) << threads;
    EXPECT_EQ(a.n_interface, b.n_interface) << threads;
    EXPECT_EQ(a.n_junction, b.n_junction) << threads;
    EXPECT_EQ(a.n_corner, b.n_corner) << threads;
}

struct Case {
    const char* name;
    const char* file;
    int box[6];  // crop x0 y0 z0 nx ny nz; nx 0 = the whole volume
    bool fire, voxmode;
    int iters;
    int checked_box[6];  // the smaller crop under the sanitizers (KOR_CHECKED)
};

class ThreadsAtlas : public ::testing::TestWithParam<Case> {
protected:
    void TearDown() override
    {
        tn::pool::set_default_threads(0);
        tn::relax_detail::set_wide_forces(true);
        tn::relax_detail::set_wide_moves(true);
    }
};

TEST_P(ThreadsAtlas, SameBitsOnOneTwoAndEightThreads)
{
    const Case& c = GetParam();
    const auto path = kor_test::system_file(std::string("/usr/share/mricron/templates/") + c.file);
    KOR_REQUIRE_FILE(path);
    // one load of each atlas serves its cases
    static std::map<std::string, tn::LabelVolume> loaded;
    if (loaded.count(c.file) == 0) loaded[c.file] = tn::load_label_volume(path.string(), false);
    const tn::LabelVolume& whole = loaded[c.file];
#ifdef KOR_CHECKED
    const int* box = c.checked_box;
#else
    const int* box = c.box;
#endif
    const tn::LabelVolume vol = box[3] > 0 ? grid_test::crop(whole, box[0], box[1], box[2], box[3], box[4], box[5]) : whole;
    tn::RelaxParams rp;
    rp.fire = c.fire;
    rp.voxmode = c.voxmode;
    rp.iters = c.iters;
#if defined(__SANITIZE_ADDRESS__)
    rp.iters = std::min(rp.iters, 20);  // the early iterations refresh and rebuild the most
    const std::vector<int> counts = {1, 8, -8};
#else
    const std::vector<int> counts = {1, 2, 8, -8};  // -8: 8 threads, forces one node at a time, baseline moves
#endif

    tn::Grid grid1;
    tn::Nodes seeded1, relaxed1;
    tn::RelaxStats st1;
    for (int count : counts) {
        const int threads = count < 0 ? -count : count;
        tn::relax_detail::set_wide_forces(count > 0);
        tn::relax_detail::set_wide_moves(count > 0);
        tn::pool::set_default_threads(threads);
        tn::Grid grid;
        tn::build_grid_cpu(vol, tn::GridParams{}, grid);
        tn::Nodes nodes;
        tn::seed_cpu(grid, rp, nodes);
        const tn::Nodes seeded = nodes;
        tn::RelaxStats st;
        tn::relax_cpu(grid, rp, nodes, st);
        if (threads == 1) {
            ASSERT_GT(nodes.lab.size(), 2000u);
            // the run must refresh lists and rebuild the hash to be a test of them
            EXPECT_GE(st.rebuilds, 2);
            grid1 = std::move(grid);
            seeded1 = seeded;
            relaxed1 = nodes;
            st1 = st;
            continue;
        }
        expect_same_grid(grid1, grid, count);
        expect_same_nodes(seeded1, seeded, count);
        expect_same_nodes(relaxed1, nodes, count);
        expect_same_stats(st1, st, count);
    }
}

// Gray-scale memberships (a thresholded crop of a T1 head) and soft fields
// taken unsmoothed: the grid on 8 threads equals the one on 1.
TEST(ThreadsGrid, GrayAndSoftFieldsSameBitsOnOneAndEightThreads)
{
    const auto path = kor_test::system_file("/usr/share/mricron/templates/ch2better.nii.gz");
    KOR_REQUIRE_FILE(path);
    const tn::LabelVolume head = tn::load_label_volume(path.string(), true);
    ASSERT_EQ(head.gray.size(), head.labels.size());
    const int box[6] = {40, 50, 60, 64, 56, 48};
    tn::LabelVolume gray = grid_test::crop(head, box[0], box[1], box[2], box[3], box[4], box[5]);
    gray.gray.resize(gray.labels.size());
    for (int z = 0; z < box[5]; ++z)
        for (int y = 0; y < box[4]; ++y)
            for (int x = 0; x < box[3]; ++x)
                gray.gray[(size_t)x + (size_t)box[3] * (y + (size_t)box[4] * z)] =
                    head.gray[(size_t)(box[0] + x) + (size_t)head.nx * ((box[1] + y) + (size_t)head.ny * (box[2] + z))];
    tn::apply_thresholds(gray, {70.0f, 100.0f}, 0.0f);
    ASSERT_EQ(gray.max_label, 2);

    // soft fields: each label's indicator, taken as it is (sigma 0)
    tn::LabelVolume soft = gray;
    soft.gray.clear();
    soft.thresholds.clear();
    soft.soft_count = soft.max_label + 1;
    soft.soft.assign((size_t)soft.soft_count * soft.labels.size(), 0.0f);
    for (size_t v = 0; v < soft.labels.size(); ++v) soft.soft[(size_t)soft.labels[v] * soft.labels.size() + v] = 1.0f;
    tn::GridParams soft_params;
    soft_params.sigma = 0.0f;

    const std::pair<const tn::LabelVolume*, tn::GridParams> cases[] = {{&gray, tn::GridParams{}},
                                                                       {&soft, soft_params}};
    for (const auto& [vol, params] : cases) {
        tn::Grid one, eight;
        tn::pool::set_default_threads(1);
        tn::build_grid_cpu(*vol, params, one);
        tn::pool::set_default_threads(8);
        tn::build_grid_cpu(*vol, params, eight);
        tn::pool::set_default_threads(0);
        ASSERT_GT(one.slot_brick.size(), 50u) << "the crop must hold interfaces";
        EXPECT_TRUE(vol == &gray ? one.gm == 2 : one.soft) << "the field mode under test";
        expect_same_grid(one, eight, 8);
        EXPECT_TRUE(same_bits(one.W, eight.W));
    }
}

TEST(ThreadsProgram, SameNodeFileOnEveryRunAndThreadCount)
{
    const auto aal = kor_test::system_file("/usr/share/mricron/templates/aal.nii.gz");
    KOR_REQUIRE_FILE(aal);
    kor_test::ScratchDir dir;
    const auto c = kor_test::run_python(R"PY(
import sys, numpy as np, nibabel as nib
img = nib.load(sys.argv[1])
d = np.asanyarray(img.dataobj)[60:100, 70:110, 50:86]
nib.save(nib.Nifti1Image(d, img.affine, img.header), sys.argv[2])
)PY",
                                        {aal.string(), (dir / "crop.nii.gz").string()});
    ASSERT_EQ(c.exit_code, 0) << c.err;
    std::string first;
#if defined(__SANITIZE_ADDRESS__)
    const std::vector<const char*> runs = {"4", "1"};  // each run takes a minute under the sanitizers
#else
    const std::vector<const char*> runs = {"4", "4", "1"};
#endif
    for (const char* threads : runs) {
        SCOPED_TRACE(threads);
        std::vector<std::string> env;
        env.push_back(std::string("KOR_THREADS=") + threads);
        const auto r = kor_test::run_korvane({"-i", "crop.nii.gz", "--mode", "points", "--iters", "40", "-o",
                                              "p.jmsh"},
                                             dir.path(), env);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const std::string bytes = kor_test::read_file(dir / "p.jmsh");
        ASSERT_GT(bytes.size(), 10000u);
        if (first.empty())
            first = bytes;
        else
            EXPECT_TRUE(bytes == first) << "the node file differs";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Atlases, ThreadsAtlas,
    // Under the sanitizers: the middle of JHU (a sixth of its voxels) and
    // the middle of the aal crop (half of it), each still thousands of nodes
    // over several hash rebuilds.
    ::testing::Values(
        Case{"JhuFire", "JHU-WhiteMatter-labels-2mm.nii.gz", {0, 0, 0, 0, 0, 0}, true, false, 60, {20, 25, 20, 50, 60, 50}},
        Case{"AalCropFire", "aal.nii.gz", {60, 70, 50, 44, 48, 40}, true, false, 80, {64, 74, 54, 36, 40, 32}},
        Case{"AalCropJacobi", "aal.nii.gz", {60, 70, 50, 44, 48, 40}, false, false, 30, {64, 74, 54, 36, 40, 32}},
        Case{"AalCropVoxel", "aal.nii.gz", {60, 70, 50, 44, 48, 40}, false, true, 8, {64, 74, 54, 36, 40, 32}}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
