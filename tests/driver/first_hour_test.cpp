// What a new user meets first: an output name in a format korvane does not
// write is refused before any work, a volume run without -o says at once
// that nothing will be written, and a scan given as a label image gets a
// warning that suggests --thresholds.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include <filesystem>
#include <string>
#include <vector>

#include "driver/kor_run_notes.h"
#include "support/kor_test_support.h"
#include "support/label_volume.h"
#include "volume/kor_volume.h"

namespace fs = std::filesystem;
using kor_test::run_korvane;

namespace {

size_t count_lines(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

}  // namespace

TEST(FirstHour, OutputInAFormatKorvaneDoesNotWriteIsRefusedBeforeTheInputIsRead) {
    kor_test::ScratchDir dir;
    // The input does not exist: a refusal that names it would mean it was read.
    for (const std::string out : {"out.vtk", "out.stl", "out.off", "out.msh", "out.nii.gz", "m.JMSH", "a.jmsh.txt"}) {
        const auto r = run_korvane({"-i", "x.nii.gz", "-o", out}, dir.path());
        EXPECT_EQ(r.exit_code, 2) << out;
        EXPECT_EQ(count_lines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find("korvane: -o " + out + ": korvane does not write"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(".jmsh or .json (JSON text) and .bmsh (BJData)"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("x.nii.gz"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / out)) << out;
    }
    const auto inflated = run_korvane({"-i", "x.nii.gz", "-o", "m.jmsh", "--inflate-out", "i.stl"}, dir.path());
    EXPECT_EQ(inflated.exit_code, 2);
    EXPECT_NE(inflated.err.find("korvane: --inflate-out i.stl: korvane does not write .stl"), std::string::npos);

    // The names it writes (no extension is JSON text) reach the input and fail there.
    fs::create_directory(dir / "run.v2");
    for (const std::string out : {"m.jmsh", "m.json", "m.bmsh", "mesh", "run.v2/mesh", ".hidden"}) {
        const auto r = run_korvane({"-i", "x.nii.gz", "-o", out}, dir.path());
        EXPECT_EQ(r.exit_code, 1) << out << ": " << r.err;
        EXPECT_NE(r.err.find("korvane: fatal: x.nii.gz: "), std::string::npos) << r.err;
    }
}

TEST(FirstHour, AVolumeRunWithoutAnOutputWarnsBeforeItStarts) {
    kor_test::ScratchDir dir;
    struct Case {
        std::vector<std::string> args;
        std::string warning;  // "" for none
    };
    const std::string head = "korvane: warning: no -o FILE given: the ";
    const std::vector<Case> cases = {
        {{"-i", "x.nii.gz"}, head + "mesh will be computed but not written\n"},
        {{"-i", "x.nii.gz", "--mode", "surface"}, head + "surfaces will be computed but not written\n"},
        {{"-i", "x.nii.gz", "--mode", "points"}, head + "nodes will be computed but not written\n"},
        {{"-i", "x.nii.gz", "-o", "m.jmsh"}, ""},
        {{"-i", "x.nii.gz", "--dump-grid", "g.bnii"}, ""},
        {{"-i", "x.nii.gz", "--mode", "check"}, ""},
    };
    for (const Case& c : cases) {
        const auto r = run_korvane(c.args, dir.path());
        EXPECT_NE(r.exit_code, 0);
        if (c.warning.empty())
            EXPECT_EQ(r.err.find("korvane: warning: no -o"), std::string::npos) << r.err;
        else  // the first line, before the input is read
            EXPECT_EQ(r.err.rfind(c.warning, 0), 0u) << r.err;
    }
}

// Scans and atlases of the shared data and of mricron-data: the scans look
// like intensities, no atlas does.
TEST(FirstHour, IntensityImagesAreToldFromLabelImages) {
    struct Case {
        fs::path path;
        bool intensities;
    };
    const std::vector<Case> cases = {
        {kor_test::shared_data("gray/ch2bet.nii.gz"), true},
        {kor_test::shared_data("gray/mni152-2mm-t1.nii.gz"), true},
        {kor_test::shared_data("gray/itk-kmeans-t1.nii.gz"), true},
        {kor_test::shared_data("gray/inia19-t1-brain.nii.gz"), true},
        {kor_test::shared_data("labels/aal.nii.gz"), false},
        {kor_test::shared_data("labels/jhu189.nii.gz"), false},
        {kor_test::shared_data("labels/AICHAmc.nii.gz"), false},
        {kor_test::shared_data("labels/inia19-NeuroMaps.nii.gz"), false},
        {kor_test::shared_data("labels/mni152-2mm-fast-pveseg.nii.gz"), false},
        {kor_test::shared_data("labels/JHU-WhiteMatter-labels-1mm.nii.gz"), false},
    };
    size_t compared = 0;
    for (const Case& c : cases) {
        if (c.path.empty()) {
            kor_test::missing_case("a sample of shared/data");
            continue;
        }
        std::unique_ptr<tn::LabelVolume> vol;
        try {
            vol = std::make_unique<tn::LabelVolume>(tn::load_label_volume(c.path.string(), false));
        } catch (const std::runtime_error& e) {
            // a scan whose values are no whole numbers is refused outright,
            // with the same advice
            EXPECT_TRUE(c.intensities) << e.what();
            EXPECT_NE(std::string(e.what()).find("give --thresholds"), std::string::npos) << e.what();
            ++compared;
            continue;
        }
        const tn::LabelLook look = tn::look_at_labels(*vol);
        EXPECT_EQ(look.intensities, c.intensities)
            << c.path << ": " << look.differ << " of " << look.pairs << " pairs differ, " << look.distinct << " values";
        ++compared;
    }
    KOR_SKIP_UNLESS(compared == cases.size(), "shared/data samples");

    // Small volumes: a two-label cube is labels; a tiny volume too few pairs
    // to judge; many distinct values are intensities whatever their layout.
    const auto cube = kor_test::label_volume(20, 20, 20, {1, 1, 1}, [](int i, int, int) { return i < 10 ? 1 : 2; });
    EXPECT_FALSE(tn::look_at_labels(cube).intensities);
    const auto tiny = kor_test::label_volume(3, 3, 3, {1, 1, 1}, [](int i, int j, int k) { return 1 + i + 3 * j + 9 * k; });
    EXPECT_FALSE(tn::look_at_labels(tiny).intensities);
    const auto many = kor_test::label_volume(80, 80, 80, {1, 1, 1}, [](int i, int j, int k) { return 1 + i / 4 + 20 * (j / 4) + 400 * (k / 4); });
    EXPECT_EQ(tn::look_at_labels(many).distinct, 8000u);
    EXPECT_LT(tn::look_at_labels(many).differ, 0.5);
    EXPECT_TRUE(tn::look_at_labels(many).intensities);
}

// The warning comes before the stages, and not with --thresholds.
TEST(FirstHour, AnIntensityImageRunWarnsBeforeTheStages) {
    kor_test::ScratchDir dir;
    const auto made = kor_test::run_python(R"PY(
import numpy as np, nibabel as nib
i, j, k = np.mgrid[0:14, 0:14, 0:14]
nib.save(nib.Nifti1Image((i * 3 + j * 5 + k * 7).astype(np.int16), np.eye(4)), "ramp.nii.gz")
)PY",
                                           {}, dir.path());
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const auto r = run_korvane({"-i", "ramp.nii.gz", "-o", "p.jmsh", "--mode", "points", "--iters", "0"}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.rfind("korvane: warning: ramp.nii.gz looks like an intensity image, not labels (190 distinct "
                          "values; 100% of neighbouring voxels differ): --thresholds T1,T2,.. turns intensities "
                          "into labels\n[input] ",
                          0),
              0u)
        << r.err;
    const auto t = run_korvane({"-i", "ramp.nii.gz", "-o", "p.jmsh", "--mode", "points", "--iters", "0",
                                "--thresholds", "40,80"},
                               dir.path());
    EXPECT_EQ(t.exit_code, 0) << t.err;
    EXPECT_EQ(t.err.find("intensity image"), std::string::npos) << t.err;
}
