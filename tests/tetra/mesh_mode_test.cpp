// Modes mesh and surface end to end through the program: the report lines,
// the written mesh held against the mode check and the image's labels, the
// repair switches and the refusal of a node set that spans no volume. The
// relaxation runs a few iterations only: the tessellation is under test.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "support/kor_regex.h"
#include "support/kor_test_support.h"

namespace {

const char* kJhuMeshMode = "/usr/share/mricron/templates/JHU-WhiteMatter-labels-2mm.nii.gz";

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The labels the image holds above 0, from nibabel.
std::set<int> image_labels(const std::string& path) {
    const kor_test::RunResult py = kor_test::run_python(
        "import nibabel as nib, numpy as np, sys\n"
        "a = np.asarray(nib.load(sys.argv[1]).dataobj)\n"
        "print(' '.join(str(int(v)) for v in np.unique(a) if v > 0))\n",
        {path});
    EXPECT_EQ(py.exit_code, 0) << py.err;
    std::istringstream in(py.out);
    std::set<int> s;
    for (int v; in >> v;) s.insert(v);
    return s;
}

// A crop of the atlas (by default 30 x 60 x 40 voxels) written into dir as
// jhu.nii.gz; its path, or empty when the atlas is absent.
std::filesystem::path jhu_crop(const kor_test::ScratchDir& dir, const std::string& block = "[20:50, 25:85, 15:55]") {
    const auto atlas = kor_test::system_file(kJhuMeshMode);
    if (atlas.empty()) return {};
    const kor_test::RunResult py = kor_test::run_python(
        "import nibabel as nib, numpy as np, sys\n"
        "img = nib.load(sys.argv[1])\n"
        "a = np.asarray(img.dataobj)" + block + "\n"
        "nib.save(nib.Nifti1Image(a, img.affine), 'jhu.nii.gz')\n",
        {atlas.string()}, dir.path());
    EXPECT_EQ(py.exit_code, 0) << py.err;
    return dir / "jhu.nii.gz";
}

TEST(MeshMode, JhuMeshesConformingLabelledTets) {
    kor_test::ScratchDir dir;
    const auto input = jhu_crop(dir);
    KOR_REQUIRE_FILE(input);
    // The crop cuts labels 18 and 20 down to a few voxels; the second mesh
    // that would keep them is tested on its own, this run checks one pass.
    const kor_test::RunResult run = kor_test::run_korvane({"-i", input.string(), "--iters", "10", "-o", "mesh.jmsh"},
                                                          dir.path(),
                                                          {"KOR_TESS_TIMING=1", "KOR_REPAIR_DEBUG=1", "KOR_KEEP_LABELS=0"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::string& e = run.err;
    for (const char* tag : {"[input]", "[grid]", "[seed]", "[tess]", "[snap]", "[quality]", "[smooth]", "[opt]"})
        EXPECT_EQ(count(e, std::string(tag) + " "), 1u) << tag << "\n" << e;
    EXPECT_EQ(count(e, "[relax]"), 2u);
    EXPECT_EQ(count(e, "[conf]  "), 2u);
    // Two quality lines, and after the output the count of labels with a tet.
    EXPECT_EQ(count(e, "[qual]  "), 3u);
    EXPECT_EQ(count(e, "[qual]  labels with a tet: "), 1u);
    EXPECT_TRUE(kor_test::re_search(e, "\\[output\\] mesh\\.jmsh written: \\d+ nodes, \\d+ tets, MeshElem  \\(\\d+ ms\\)\n"))
        << e;
    EXPECT_TRUE(kor_test::re_search(e, "\\[tt\\] apply +\\d+ ms \\(\\d+ fixes, \\d+ moved\\)\n"));
    EXPECT_TRUE(kor_test::re_search(
        e, "\\[repair\\] \\d+ fixes: \\d+ applied \\(\\d+ junction, \\d+ face\\); skipped: \\d+ same-label, "
           "\\d+ no outside sample, \\d+ no sign change, \\d+ near a node, \\d+ junction, \\d+ face\n"));
    std::vector<std::string> m;
    m = kor_test::re_search_groups(e, "(\\d+) repair rounds, (\\d+) repairs");
    ASSERT_FALSE(m.empty());
    EXPECT_GT(std::stoi(m[1]), 1);
    EXPECT_GT(std::stoi(m[2]), 0);

    // The mode check finds no problem and no inverted tet; every tet label
    // occurs in the image.
    const kor_test::RunResult check = kor_test::run_korvane({"--mode", "check", "-i", "mesh.jmsh"}, dir.path());
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    const std::string report = check.out + check.err;
    EXPECT_NE(report.find("tets: 0 inverted"), std::string::npos) << report;
    m = kor_test::re_search_groups(report, "volume per label: ([^\n]*)\n");
    ASSERT_FALSE(m.empty());
    const std::set<int> labels = image_labels(input.string());
    std::istringstream in(m[1]);
    size_t seen = 0;
    for (std::string item; in >> item; ++seen) EXPECT_TRUE(labels.count(std::stoi(item.substr(0, item.find(':'))))) << item;
    EXPECT_GT(seen, 20u);

    // The per-label volume error against numpy: tet volumes of the written
    // mesh (world mm) over the voxel counts times the voxel volume.
    m = kor_test::re_search_groups(e, "per-label volume error \\(max [^)]*\\):([^\n]*)\n");
    ASSERT_FALSE(m.empty());
    const kor_test::RunResult py = kor_test::run_python(
        "import json, zlib, base64, sys, numpy as np, nibabel as nib\n"
        "d = json.load(open(sys.argv[1]))\n"
        "def arr(k):\n"
        "    v = d[k]\n"
        "    raw = zlib.decompress(base64.b64decode(v['_ArrayZipData_']))\n"
        "    return np.frombuffer(raw, np.dtype(v['_ArrayType_']).newbyteorder('<')).reshape(v['_ArraySize_'])\n"
        "P = arr('MeshNode'); E = arr('MeshElem')\n"
        "a, b, c, e = (P[E[:, k] - 1] for k in range(4))\n"
        "vol = np.abs(np.einsum('ij,ij->i', b - a, np.cross(c - a, e - a))) / 6\n"
        "img = nib.load(sys.argv[2]); lab = np.asarray(img.dataobj).astype(np.int64)\n"
        "vox = abs(np.linalg.det(img.affine[:3, :3]))\n"
        "for l in np.unique(lab):\n"
        "    if l <= 0: continue\n"
        "    lv = (lab == l).sum() * vox; tv = vol[E[:, 4] == l].sum()\n"
        "    print('%d %.6f' % (l, 100 * (tv - lv) / lv))\n",
        {(dir / "mesh.jmsh").string(), input.string()});
    ASSERT_EQ(py.exit_code, 0) << py.err;
    std::map<int, double> numpy_error;
    std::istringstream lines(py.out);
    for (int l; lines >> l;) lines >> numpy_error[l];
    std::istringstream printed(m[1]);
    size_t compared = 0;
    for (std::string item; printed >> item; ++compared) {
        const int l = std::stoi(item.substr(0, item.find(':')));
        const double pct = std::stod(item.substr(item.find(':') + 1));
        ASSERT_TRUE(numpy_error.count(l)) << item;
        EXPECT_NEAR(pct, numpy_error[l], 0.051) << "label " << l;
    }
    EXPECT_EQ(compared, numpy_error.size());
}

TEST(MeshMode, RepairZeroAndSurfaceMode) {
    kor_test::ScratchDir dir;
    // Under the sanitizers half the crop (30 x 40 x 30 voxels): the switch
    // and the mode show in the lines of any run.
#ifdef KOR_CHECKED
    const auto input = jhu_crop(dir, "[20:50, 35:75, 20:50]");
#else
    const auto input = jhu_crop(dir);
#endif
    KOR_REQUIRE_FILE(input);
    // Two labels the run loses are not meshed again: the repair is under test.
    const kor_test::RunResult none = kor_test::run_korvane(
        {"-i", input.string(), "--iters", "10", "--repair", "0", "-o", "m.jmsh"}, dir.path(), {"KOR_KEEP_LABELS=0"});
    ASSERT_EQ(none.exit_code, 0) << none.err;
    EXPECT_NE(none.err.find("0 repair rounds, 0 repairs"), std::string::npos) << none.err;

    const kor_test::RunResult surf =
        kor_test::run_korvane({"--mode", "surface", "-i", input.string(), "--iters", "10", "-o", "s.jmsh"}, dir.path());
    ASSERT_EQ(surf.exit_code, 0) << surf.err;
    EXPECT_TRUE(kor_test::re_search(surf.err, "\\[surf\\]  surfaces only: \\d+ interface / junction / corner "
                                              "nodes of \\d+ tessellated, no quality stages\n"))
        << surf.err;
    EXPECT_NE(surf.err.find("MeshTri (v1 v2 v3 inner outer)"), std::string::npos);
    const std::string content = kor_test::read_file(dir / "s.jmsh");
    EXPECT_NE(content.find("\"MeshTri\""), std::string::npos);
    EXPECT_EQ(content.find("\"MeshElem\""), std::string::npos);
}

// One labelled voxel in an image of 8 voxels across (smaller images are cut
// into finer voxels and mesh it) seeds no node.
TEST(MeshMode, NodesThatSpanNoVolumeNameTheInput) {
    kor_test::ScratchDir dir;
    const kor_test::RunResult made = kor_test::run_python(
        "import nibabel as nib, numpy as np\n"
        "a = np.zeros((8, 8, 8), np.uint8); a[4, 4, 4] = 1\n"
        "nib.save(nib.Nifti1Image(a, np.eye(4)), 'one.nii.gz')\n",
        {}, dir.path());
    ASSERT_EQ(made.exit_code, 0) << made.err;
    for (const char* mode : {"mesh", "surface"}) {
        const kor_test::RunResult run =
            kor_test::run_korvane({"--mode", mode, "-i", "one.nii.gz", "-o", "out.jmsh"}, dir.path());
        EXPECT_EQ(run.exit_code, 1) << mode;
        EXPECT_NE(run.err.find("korvane: fatal: one.nii.gz: its 0 nodes do not span a volume (fewer than four, or all "
                               "in one plane)\n"),
                  std::string::npos)
            << run.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "out.jmsh")) << mode;
    }
}

}  // namespace

namespace {

TEST(MeshMode, GivenNodeWithANonFiniteCoordinateIsRefused) {
    kor_test::ScratchDir dir;
    const kor_test::RunResult made = kor_test::run_python(
        "import nibabel as nib, numpy as np\n"
        "b = np.zeros((8, 8, 8), np.int16); b[2:6, 2:6, 2:6] = 1\n"
        "nib.save(nib.Nifti1Image(b, np.eye(4)), 'cube.nii')\n",
        {}, dir.path());
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const kor_test::RunResult points =
        kor_test::run_korvane({"-i", "cube.nii", "--mode", "points", "--iters", "5", "-o", "pts.jmsh"}, dir.path());
    ASSERT_EQ(points.exit_code, 0) << points.err;
    // Point 3 gets a NaN in its y coordinate (JData zlib + base64 array).
    const kor_test::RunResult edit = kor_test::run_python(
        "import json, zlib, base64, numpy as np\n"
        "d = json.load(open('pts.jmsh'))\n"
        "n = d['MeshNode']\n"
        "a = np.frombuffer(zlib.decompress(base64.b64decode(n['_ArrayZipData_'])), '<f8').copy()\n"
        "a[3 * 3 + 1] = np.nan\n"
        "n['_ArrayZipData_'] = base64.b64encode(zlib.compress(a.tobytes())).decode()\n"
        "json.dump(d, open('bad.jmsh', 'w'))\n",
        {}, dir.path());
    ASSERT_EQ(edit.exit_code, 0) << edit.err;
    const kor_test::RunResult run = kor_test::run_korvane(
        {"--mode", "tessellate", "-i", "bad.jmsh", "--image", "cube.nii", "-o", "out.jmsh"}, dir.path());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "korvane: fatal: bad.jmsh: point 3 has a coordinate that is not a finite number\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "out.jmsh"));
}

}  // namespace
