// Slivers where many labels meet: a crop of an atlas of hundreds of labels
// (inia19-NeuroMaps, 0.5 mm), where corners of four labels lie one beside
// the next. One round of the sliver steps left tets under 10 degrees there;
// the further rounds with free corners must leave none, on any thread count.
// And a region one voxel thick, whose slivers only the last stage mends.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/kor_regex.h"
#include "support/kor_test_support.h"

namespace {

// Writes 20 x 20 x 20 voxels of the atlas around a point where eight labels
// meet into dir as crop.nii.gz; false when the atlas is absent. Under the
// sanitizers the middle 16 x 16 x 16 of them (half the run): its first
// round still leaves a tet of 8 degrees, and five more rounds mend it.
// Writes the voxels `block` (numpy slices) of the image into dir as
// crop.nii.gz; false when the image is absent.
bool write_crop(const kor_test::ScratchDir& dir, const char* image, const std::string& block) {
    const auto path = kor_test::shared_data(std::string("labels/") + image);
    if (path.empty()) return false;
    const kor_test::RunResult py = kor_test::run_python(
        "import nibabel as nib, sys\n"
        "img = nib.load(sys.argv[1])\n"
        "nib.save(img.slicer" + block + ", 'crop.nii.gz')\n",
        {path.string()}, dir.path());
    EXPECT_EQ(py.exit_code, 0) << py.err;
    return py.exit_code == 0;
}

bool write_sliver_crop(const kor_test::ScratchDir& dir) {
#ifdef KOR_CHECKED
    const char* block = "[71:87, 58:74, 21:37]";
#else
    const char* block = "[69:89, 56:76, 19:39]";
#endif
    return write_crop(dir, "inia19-NeuroMaps.nii.gz", block);
}

// numpy's smallest dihedral angle of the written mesh, its tets under 10
// degrees and its tet count: "min n10 tets".
std::string angles(const kor_test::ScratchDir& dir, const std::string& mesh) {
    const kor_test::RunResult py = kor_test::run_python(
        "import json, zlib, base64, sys, numpy as np\n"
        "d = json.load(open(sys.argv[1]))\n"
        "def arr(k):\n"
        "    v = d[k]; raw = zlib.decompress(base64.b64decode(v['_ArrayZipData_']))\n"
        "    return np.frombuffer(raw, np.dtype(v['_ArrayType_']).newbyteorder('<')).reshape(v['_ArraySize_'])\n"
        "P = arr('MeshNode').astype(np.float64); E = arr('MeshElem')[:, :4].astype(np.int64) - 1\n"
        "p = P[E]; worst = np.full(len(E), 180.0)\n"
        "for a, b, c, e in [(0,1,2,3), (0,2,1,3), (0,3,1,2), (1,2,0,3), (1,3,0,2), (2,3,0,1)]:\n"
        "    u = p[:, b] - p[:, a]; u /= np.linalg.norm(u, axis=1)[:, None]\n"
        "    x = p[:, c] - p[:, a]; y = p[:, e] - p[:, a]\n"
        "    x -= (x * u).sum(1)[:, None] * u; y -= (y * u).sum(1)[:, None] * u\n"
        "    cos = (x * y).sum(1) / (np.linalg.norm(x, axis=1) * np.linalg.norm(y, axis=1))\n"
        "    worst = np.minimum(worst, np.degrees(np.arccos(np.clip(cos, -1, 1))))\n"
        "print('%.3f %d %d' % (worst.min(), (worst < 10).sum(), len(E)))\n",
        {(dir / mesh).string()});
    EXPECT_EQ(py.exit_code, 0) << py.err;
    return py.out;
}

TEST(SliverRounds, NoTetUnder10DegreesWhereManyLabelsMeet) {
    kor_test::ScratchDir dir;
    if (!write_sliver_crop(dir)) KOR_SKIP_MISSING("inia19 atlas not on this machine");
    // the second mesh for labels the crop cuts down to a voxel is tested on
    // its own; one mesh shows the rounds
    const struct {
        const char* out;
        std::vector<std::string> env;
    } runs[] = {{"many.jmsh", {"KOR_KEEP_LABELS=0", "KOR_TESS_TIMING=1", "KOR_THREADS=4"}},
                {"one.jmsh", {"KOR_KEEP_LABELS=0", "KOR_THREADS=1"}}};
    for (const auto& r : runs) {
        const kor_test::RunResult run =
            kor_test::run_korvane({"-i", "crop.nii.gz", "-o", r.out}, dir.path(), r.env);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        if (std::string(r.out) == "many.jmsh")
            EXPECT_TRUE(kor_test::re_search(
                run.err, "\\[tt\\] sliver-rounds: [1-5] more rounds, worst angle [\\d.]+ -> [\\d.]+ deg, tets under 15 deg \\d+ -> \\d+, \\d+ ms"))
                << run.err;
    }
    std::istringstream in(angles(dir, "many.jmsh"));
    double worst = 0;
    size_t under10 = 1, tets = 0;
    in >> worst >> under10 >> tets;
    EXPECT_GT(tets, 10000u);
    EXPECT_EQ(under10, 0u) << "worst " << worst;
    EXPECT_GE(worst, 10.0);

    const kor_test::RunResult same = kor_test::run_python(
        "import sys\nprint(open(sys.argv[1], 'rb').read() == open(sys.argv[2], 'rb').read())\n",
        {(dir / "many.jmsh").string(), (dir / "one.jmsh").string()});
    EXPECT_EQ(same.out, "True\n");
    const kor_test::RunResult check = kor_test::run_korvane({"--mode", "check", "-i", "many.jmsh"}, dir.path());
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    EXPECT_NE((check.out + check.err).find("tets: 0 inverted"), std::string::npos) << check.out << check.err;
}

// Slivers whose nodes the surfaces hold. The last sliver stage steps them
// off their surfaces: no tet under 15 degrees (numpy's angles), every label
// keeps its tets, the check passes.
TEST(SliverRounds, LastStageLiftsSliversAtOneVoxelRegions) {
    // A region one voxel thick: the skull of a k-means segmentation (2 x 2 x
    // 3 mm voxels), in a block of 16 x 18 x 16 voxels where the sliver steps
    // leave a tet of 14.5 degrees across it, every node of which the surfaces
    // hold. A label at a face of the image: 32 x 32 x 16 voxels of a 1 mm
    // atlas whose top face cuts through labels 8, 13 and 107, where a tet of
    // 10.1 degrees lies on the face between the voxel centres' last plane and
    // the face; its nodes there may only step within the voxel box. Many
    // labels at a face: 20 x 20 x 20 voxels of the 724-label atlas, whose
    // slivers on the crop's face y = -0.5 mm stay at 12.05 degrees unless
    // steps toward the voxel neighbours are tried where the pushes are stuck.
    const struct {
        const char* image;
        const char* block;
    } crops[] = {{"itk-kmeans-skullstrip.nii.gz", "[26:42, 66:84, 14:30]"},
                 {"natbrainlab.nii.gz", "[64:96, 68:100, 0:16]"},
                 {"inia19-NeuroMaps.nii.gz", "[68:88, 78:98, 53:73]"}};
    for (const auto& c : crops) {
        SCOPED_TRACE(c.image);
        kor_test::ScratchDir dir;
        if (!write_crop(dir, c.image, c.block)) KOR_SKIP_MISSING(std::string(c.image) + " not on this machine");
        const kor_test::RunResult run = kor_test::run_korvane({"-i", "crop.nii.gz", "-o", "crop.jmsh"}, dir.path(),
                                                              {"KOR_TESS_TIMING=1", "KOR_THREADS=2"});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_TRUE(kor_test::re_search(run.err, "\\[tt\\] last-slivers: \\d+ rounds, [1-9]\\d* moves off the surfaces, "
                                                 "worst angle [\\d.]+ -> [\\d.]+ deg, tets under 15 deg [1-9]\\d* -> 0, "))
            << run.err;
        const std::vector<std::string> kept = kor_test::re_search_groups(run.err, "labels with a tet: (\\d+) of (\\d+)");
        ASSERT_EQ(kept.size(), 3u) << run.err;  // the match, then its groups
        EXPECT_EQ(kept[1], kept[2]);
        std::istringstream in(angles(dir, "crop.jmsh"));
        double worst = 0;
        size_t under10 = 1, tets = 0;
        in >> worst >> under10 >> tets;
        EXPECT_GT(tets, 1000u);
        EXPECT_GE(worst, 15.0);
        const kor_test::RunResult check = kor_test::run_korvane({"--mode", "check", "-i", "crop.jmsh"}, dir.path());
        EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    }
}

}  // namespace
