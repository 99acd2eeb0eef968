// Probability maps through the korvane program: the "[tpm]" line, the
// timing and gap lines, world positions against a run on FSL FAST's hard
// segmentation of the same map, and what a new user meets with the other
// shared maps (a single slice, a big-endian file, a truncated file).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <sstream>

#include "meshio/kor_meshio.h"
#include "support/kor_test_support.h"
#include "tpm_test_util.h"
#include "volume/kor_tpm.h"
#include "volume/kor_volume.h"

using kor_test::ScratchDir;

namespace {

// Runs the korvane program on shared probability maps in a scratch directory and checks its exit
// code, its error output and the mesh it leaves. The "[tpm]" lines end in a running time that
// differs from run to run, so they are compared up to the opening parenthesis or with the time
// taken from the output itself. Two tests also call the library directly, to compare label counts
// with numpy and the reader's message with the program's. Tests are guarded by a check that the
// shared maps they start from were found.
const char* const kLine2mm = "[tpm]   tissue probabilities -> labels 0..3 (argmax); 38 enclosed exterior voxels filled  (";

// Returns the three minima followed by the three maxima. nodes is a flat x, y, z list; the loop
// condition leaves out an incomplete last triple and is safe for an empty list, which gives back
// the inverted start box.
std::array<double, 6> bounds(const tn::Mesh& m) {
    std::array<double, 6> b{1e30, 1e30, 1e30, -1e30, -1e30, -1e30};
    for (size_t i = 0; i + 2 < m.nodes.size(); i += 3)
        for (int a = 0; a < 3; ++a) {
            b[static_cast<size_t>(a)] = std::min(b[static_cast<size_t>(a)], m.nodes[i + static_cast<size_t>(a)]);
            b[static_cast<size_t>(a) + 3] = std::max(b[static_cast<size_t>(a) + 3], m.nodes[i + static_cast<size_t>(a)]);
        }
    return b;
}

// Gives an empty path when the file is not there, which the callers test before running anything.
std::filesystem::path data(const std::string& rel) { return kor_test::shared_data(rel); }

}  // namespace

TEST(TpmCli, Mni152MapMeshesWhereItsHardSegmentationDoes) {
    const auto map = data("tpm/mni152-2mm-fast-pve-csf-gm-wm.nii.gz");
    const auto seg = data("labels/mni152-2mm-fast-pveseg.nii.gz");
    KOR_SKIP_UNLESS(!map.empty() && !seg.empty(), "the 2 mm MNI152 map and segmentation");
    ScratchDir dir;
    // The output name is relative, so the file appears in the scratch directory the program is
    // started in. The second run uses the same options, which leaves the input as the one
    // difference between the two meshes.
    const auto a = kor_test::run_korvane({"-i", map.string(), "--mode", "points", "--iters", "2", "-o", "p.jmsh"}, dir.path());
    ASSERT_EQ(a.exit_code, 0) << a.err;
    // rfind with position 0 can match at the start alone, which makes it a prefix test.
    EXPECT_EQ(a.err.rfind(kLine2mm, 0), 0u) << a.err;
    const auto b = kor_test::run_korvane({"-i", seg.string(), "--mode", "points", "--iters", "2", "-o", "s.jmsh"}, dir.path());
    ASSERT_EQ(b.exit_code, 0) << b.err;
    const auto pa = bounds(tn::read_mesh((dir / "p.jmsh").string()));
    const auto pb = bounds(tn::read_mesh((dir / "s.jmsh").string()));
    for (size_t k = 0; k < 6; ++k) EXPECT_NEAR(pa[k], pb[k], 2.0) << k;  // within a voxel, world mm
}

TEST(TpmCli, OptionsShowInTheTpmTimingAndGapLines) {
    const auto map = data("tpm/mni152-2mm-fast-pve-csf-gm-wm.nii.gz");
    KOR_SKIP_UNLESS(!map.empty(), "the 2 mm MNI152 map");
    ScratchDir dir;
    // The variable in the environment turns on the "[tpmt]" lines read below.
    const auto r = kor_test::run_korvane({"-i", map.string(), "--mode", "points", "--iters", "1", "--tpm-holes",
                                          "--tpm-fields", "--tpm-gap", "1:3:2:0.5", "-o", "p.jmsh"},
                                         dir.path(), {"KOR_TPM_TIMING=1"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::istringstream in(r.err);
    std::vector<std::string> phases;
    std::string line, gap, tpm;
    while (std::getline(in, line)) {
        char name[32];
        // %31s leaves room for the terminating zero in the 32-byte buffer and stops at the first
        // space, so just the phase name is kept.
        if (std::sscanf(line.c_str(), "[tpmt] %31s", name) == 1) phases.push_back(name);
        // The gap line has one space after the tag and the summary line three, so neither prefix
        // matches the other line.
        if (line.rfind("[tpm] gap", 0) == 0) gap = line;
        if (line.rfind("[tpm]   ", 0) == 0) tpm = line;
    }
    // Compares the order of the phases as well as their names; adding, dropping or moving a phase
    // needs a change here.
    EXPECT_EQ(phases, (std::vector<std::string>{"is_tpm_file", "load_tpm", "vmax", "merge", "sigma/ext", "argmax",
                                                "fill-holes", "deep-ext", "soft-vol", "gap"}));
    EXPECT_EQ(gap.rfind("[tpm] gap 1:3: ", 0), 0u);
    EXPECT_NE(gap.find(" voxels of label 1 -> 3 (0.5 mm)"), std::string::npos) << gap;
    // The same map reports 38 filled voxels in the run without these options and 0 here.
    EXPECT_EQ(tpm.rfind("[tpm]   tissue probabilities -> labels 0..3 (argmax, probability interfaces); "
                        "0 enclosed exterior voxels filled  (", 0),
              0u)
        << tpm;
}

TEST(TpmCli, SingleSliceMembershipsConvertThenStopForTheMode) {
    const auto map = data("tpm/itk-bayes-memberships-2d.nii.gz");
    KOR_SKIP_UNLESS(!map.empty(), "the ITK memberships");
    ScratchDir dir;
    const auto r = kor_test::run_korvane({"-i", map.string(), "--mode", "points", "-o", "p.jmsh"}, dir.path());
    EXPECT_EQ(r.exit_code, 1);
    // The time is cut out of the real output, from behind "  (" up to " ms)", and put into the
    // expected text. All the rest has to match exactly, so an extra line would fail too.
    EXPECT_EQ(r.err,
              "[tpm]   tissue probabilities -> labels 0..0 (argmax); 0 enclosed exterior voxels filled  (" +
                  r.err.substr(r.err.find("  (") + 3, r.err.find(" ms)") - r.err.find("  (") - 3) +
                  " ms)\nkorvane: fatal: a single-slice (2-D) input: only --mode mesh\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "p.jmsh"));
    // With every channel a label: numpy's argmax counts.
    KOR_SKIP_UNLESS(kor_test::run_python("import nibabel").exit_code == 0, "python3 with nibabel");
    // The channels are the fourth axis. argmax takes the first channel on a tie, and minlength=4
    // prints a count of 0 for a channel that never wins, so there are four numbers to read.
    const auto py = kor_test::run_python(
        "import sys, numpy as np, nibabel as nib\n"
        "p = np.asarray(nib.load(sys.argv[1]).dataobj, dtype=np.float32)\n"
        "print(*np.bincount(np.argmax(p, axis=3).ravel(), minlength=4))\n",
        {map.string()});
    ASSERT_EQ(py.exit_code, 0) << py.err;
    std::istringstream in(py.out);
    std::array<size_t, 4> expect{};
    for (size_t& n : expect) in >> n;
    tn::TpmOptions o;
    // Maps channel i to label i, so the labels can be counted against numpy's channel numbers.
    o.map = {0, 1, 2, 3};
    tn::LabelVolume v;
    tn::apply_tpm(tn::load_tpm(map.string()), o, v, nullptr);
    std::array<size_t, 4> counts{};
    // The labels index an array of four, which holds because the map above yields 0 to 3.
    for (uint16_t l : v.labels) ++counts[l];
    EXPECT_EQ(counts, expect);
    // Fixed counts, 39277 pixels in total, so that a changed sample is noticed even when both
    // sides agree on it.
    EXPECT_EQ(expect, (std::array<size_t, 4>{11840, 2343, 14648, 10446}));
}

TEST(TpmCli, BadMapsEndTheRunWithOneLine) {
    const auto be = data("tpm/spm-oldseg-gm-wm-csf.nii.gz");
    KOR_SKIP_UNLESS(!be.empty(), "the SPM priors");
    ScratchDir dir;
    auto r = kor_test::run_korvane({"-i", be.string(), "--mode", "points", "-o", "p.jmsh"}, dir.path());
    EXPECT_EQ(r.exit_code, 1);
    // Equality with the whole error output also shows that nothing else was printed, not even a
    // "[tpm]" line.
    EXPECT_EQ(r.err, "korvane: fatal: " + be.string() + ": byte-swapped NIfTI not supported (sizeof_hdr=1543569408)\n");
    // The map reader reads the header with the image reader's parser: same message.
    EXPECT_EQ(tpm_test::error_of([&] { tn::load_tpm(be.string()); }),
              be.string() + ": byte-swapped NIfTI not supported (sizeof_hdr=1543569408)");
    // A map cut short.
    const auto cut = (dir / "cut.nii").string();
    // Keeps the first 100000 bytes of the decoded map: the header is whole and the voxels stop
    // early. The shell reports the status of head, so gzip being stopped by the closed pipe does
    // not count as a failure.
    const auto un = kor_test::run_command({"/bin/sh", "-c", "gzip -dc '" + data("tpm/mni152-2mm-fast-pve-csf-gm-wm.nii.gz").string() +
                                                                "' | head -c 100000 > '" + cut + "'"});
    ASSERT_EQ(un.exit_code, 0);
    r = kor_test::run_korvane({"-i", cut, "--mode", "points", "-o", "p.jmsh"}, dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "korvane: fatal: " + cut + ": NIfTI: truncated data\n");
    // Neither failed run may leave an output file behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "p.jmsh"));
}
