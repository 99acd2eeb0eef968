// Labels that do not reach the output: a one-voxel label between two large
// blocks is lost at the default size and named in the end-of-run warning of
// modes mesh, surface and points (exit 0); a small --lsize for it brings it
// into the written file (read back by python) and the warning goes. Twenty
// relaxation iterations keep the sanitizer build quick; the sizes are the
// defaults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/kor_label_report.h"
#include "support/kor_test_support.h"

namespace fs = std::filesystem;

namespace {

// Two blocks (labels 1 and 2) filling an n^3 volume but for a rim of two
// voxels and touching at its middle x = n / 2, with one voxel of label 3
// on their interface; 1 mm voxels. n is 24 (10 x 20 x 20 blocks); under
// the sanitizers 16 (6 x 12 x 12 blocks, half the six runs' time), where
// label 3 is still lost at the default size and kept by the small --lsize.
#ifdef KOR_CHECKED
constexpr const char* kVolumeEdge = "16";
#else
constexpr const char* kVolumeEdge = "24";
#endif
constexpr const char* kMakeLabelVolume = R"PY(
import sys, numpy as np, nibabel as nib
n = int(sys.argv[2]); h = n // 2
d = np.zeros((n, n, n), np.uint8)
d[2:h, 2:n-2, 2:n-2] = 1; d[h:n-2, 2:n-2, 2:n-2] = 2; d[h, h, h] = 3
nib.save(nib.Nifti1Image(d, np.eye(4)), sys.argv[1])
)PY";

// Prints the sorted distinct labels the written JMesh carries: the last
// column of MeshElem, both label columns of MeshTri, or NodeLabel.
constexpr const char* kOutputLabels = R"PY(
import sys, json, base64, zlib, numpy as np
d = json.load(open(sys.argv[1]))
def arr(a):
    raw = zlib.decompress(base64.b64decode(a['_ArrayZipData_']))
    return np.frombuffer(raw, np.dtype(a['_ArrayType_'])).reshape(a['_ArraySize_'])
if 'MeshElem' in d: l = arr(d['MeshElem'])[:, 4]
elif 'MeshTri' in d: l = arr(d['MeshTri'])[:, 3:5].ravel()
else: l = arr(d['NodeLabel'])
print(*sorted(set(int(v) for v in l) & {1, 2, 3}))
)PY";

struct ModeCase {
    const char* mode;
    const char* element;
};

}  // namespace

TEST(LabelReport, OneVoxelLabelIsNamedAndKeptBySmallLsize) {
    kor_test::ScratchDir dir;
    const auto made = kor_test::run_python(kMakeLabelVolume, {(dir / "v.nii.gz").string(), kVolumeEdge});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const ModeCase cases[] = {{"mesh", "tet"}, {"surface", "triangle"}, {"points", "node"}};
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string element = c.element;
        // Without the second pass that keeps lost labels (mode surface
        // never makes one).
        const auto lost = kor_test::run_korvane({"-i", "v.nii.gz", "--mode", c.mode, "--iters", "20", "-o", "a.jmsh"},
                                                dir.path(), {"KOR_KEEP_LABELS=0"});
        ASSERT_EQ(lost.exit_code, 0) << lost.err;
        EXPECT_NE(lost.err.find("\n[qual]  labels with a " + element + ": 2 of 3\n"), std::string::npos)
            << lost.err;
        EXPECT_NE(lost.err.find("\nkorvane: warning: 1 of 3 labels have no " + element +
                                " (3 (1 voxels)); --lsize L:H or a smaller --hmin keeps small "
                                "regions\n"),
                  std::string::npos)
            << lost.err;
        const auto lost_labels = kor_test::run_python(kOutputLabels, {(dir / "a.jmsh").string()});
        EXPECT_EQ(lost_labels.out, "1 2\n") << lost_labels.err;

        const auto kept = kor_test::run_korvane(
            {"-i", "v.nii.gz", "--mode", c.mode, "--iters", "20", "--lsize", "3:0.5", "-o", "b.jmsh"}, dir.path());
        ASSERT_EQ(kept.exit_code, 0) << kept.err;
        EXPECT_NE(kept.err.find("\n[qual]  labels with a " + element + ": 3 of 3\n"), std::string::npos)
            << kept.err;
        EXPECT_EQ(kept.err.find("warning: "), std::string::npos) << kept.err;
        const auto kept_labels = kor_test::run_python(kOutputLabels, {(dir / "b.jmsh").string()});
        EXPECT_EQ(kept_labels.out, "1 2 3\n") << kept_labels.err;
    }
}

TEST(LabelReport, WarningNamesTheFirstTenMissingLabelsInOrder) {
    // Labels 1..12 of 5 voxels each plus label 20 of 1 voxel; the output
    // carries 4, 9, an exterior 0 and values that are no volume label.
    std::vector<uint16_t> volume(200, 0);
    for (uint16_t l = 1; l <= 12; ++l)
        for (int k = 0; k < 5; ++k) volume[size_t(l) * 10 + size_t(k)] = l;
    volume[199] = 20;
    const tn::LabelReport r = tn::report_labels(volume, {0, 4, 9, 9, -1, 15, 70000});
    EXPECT_EQ(r.labels, 13u);
    ASSERT_EQ(r.missing.size(), 11u);
    EXPECT_EQ(tn::label_count_line(r, "tet"), "[qual]  labels with a tet: 2 of 13\n");
    EXPECT_EQ(tn::missing_labels_warning(r, "tet"),
              "korvane: warning: 11 of 13 labels have no tet (1 (5 voxels), 2 (5 voxels), 3 (5 "
              "voxels), 5 (5 voxels), 6 (5 voxels), 7 (5 voxels), 8 (5 voxels), 10 (5 voxels), 11 "
              "(5 voxels), 12 (5 voxels), ...); --lsize L:H or a smaller --hmin keeps small "
              "regions\n");
    EXPECT_EQ(tn::missing_labels_warning(tn::report_labels(volume, {20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
                                         "tet"),
              "");
}
