// Mode mesh on whole atlases, one default run per image: the report lines
// of the run, then the written mesh against the mode check (no problem, no
// tet turned over by exact orientation) and against numpy: every tet label
// occurs in the image, and every tet has the orientation of the others,
// exactly (a floating determinant with an error bound, exact rationals where
// the bound does not decide), every node inside the voxel box. The run (refinement, smoothing, optimiser)
// also leaves fewer tets under 10 degrees than the same run without those
// stages. Minutes per image.
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>

#include "support/kor_regex.h"
#include "support/kor_test_support.h"

namespace {

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

size_t slivers10(const std::string& err) {
    const std::vector<std::string> m = kor_test::re_search_groups(err, "\\[qual\\]  min dihedral [0-9.]+ deg, slivers <10: (\\d+) ");
    EXPECT_FALSE(m.empty())
        << err;
    return m.empty() ? 0 : std::stoul(m[1]);
}

// Prints "tets labels_not_in_image positive negative flat exact_checks
// nodes_outside": the last the nodes of tets outside the image's voxel box
// (the union of the voxel cubes), past it by more than 1e-4 voxel.
const char* kMeshCheck = R"PY(
import json, zlib, base64, sys
from fractions import Fraction
import numpy as np, nibabel as nib
d = json.load(open(sys.argv[1]))
def arr(k):
    v = d[k]
    raw = zlib.decompress(base64.b64decode(v['_ArrayZipData_']))
    return np.frombuffer(raw, np.dtype(v['_ArrayType_']).newbyteorder('<')).reshape(v['_ArraySize_'])
P = arr('MeshNode').astype(np.float64); E = arr('MeshElem')
T = E[:, :4].astype(np.int64) - 1; L = E[:, 4].astype(np.int64)
img = nib.load(sys.argv[2])
image = set(int(v) for v in np.unique(np.asarray(img.dataobj)) if v > 0)
missing = len(set(int(v) for v in np.unique(L)) - image)
inv = np.linalg.inv(img.affine)
g = P @ inv[:3, :3].T + inv[:3, 3]
n = np.array(img.shape[:3], np.float64)
outside = int((np.maximum(-0.5 - g, g - (n - 0.5)).max(axis=1)[np.unique(T)] > 1e-4).sum())
a, b, c, e = (P[T[:, k]] for k in range(4))
u, v, w = a - e, b - e, c - e
det = (u[:, 0] * (v[:, 1] * w[:, 2] - v[:, 2] * w[:, 1]) - u[:, 1] * (v[:, 0] * w[:, 2] - v[:, 2] * w[:, 0])
       + u[:, 2] * (v[:, 0] * w[:, 1] - v[:, 1] * w[:, 0]))
au, av, aw = np.abs(u), np.abs(v), np.abs(w)
perm = (au[:, 0] * (av[:, 1] * aw[:, 2] + av[:, 2] * aw[:, 1]) + au[:, 1] * (av[:, 0] * aw[:, 2] + av[:, 2] * aw[:, 0])
        + au[:, 2] * (av[:, 0] * aw[:, 1] + av[:, 1] * aw[:, 0]))
sign = np.sign(det).astype(np.int64)
unsure = np.nonzero(np.abs(det) <= 1e-12 * perm)[0]
for t in unsure:
    q = [[Fraction(float(x)) for x in P[T[t, k]]] for k in range(4)]
    m = [[q[k][i] - q[3][i] for i in range(3)] for k in range(3)]
    x = (m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0])
         + m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]))
    sign[t] = (x > 0) - (x < 0)
print(len(T), missing, int((sign > 0).sum()), int((sign < 0).sum()), int((sign == 0).sum()), len(unsure), outside)
)PY";

// The mesh against numpy: labels of the image only, one orientation, every
// node inside the voxel box.
void expect_numpy_agrees(const std::filesystem::path& mesh, const std::filesystem::path& image, const char* name) {
    const kor_test::RunResult py = kor_test::run_python(kMeshCheck, {mesh.string(), image.string()});
    ASSERT_EQ(py.exit_code, 0) << py.err;
    std::istringstream in(py.out);
    size_t tets = 0, missing = 0, positive = 0, negative = 0, flat = 0, exact = 0, outside = 0;
    ASSERT_TRUE(in >> tets >> missing >> positive >> negative >> flat >> exact >> outside) << py.out;
    EXPECT_EQ(outside, 0u) << "nodes outside the voxel box";
    EXPECT_GT(tets, 10000u);
    EXPECT_EQ(missing, 0u) << "tet labels that the image does not hold";
    EXPECT_EQ(flat, 0u);
    EXPECT_EQ(std::min(positive, negative), 0u) << positive << " of one orientation, " << negative << " of the other";
    EXPECT_EQ(positive + negative + flat, tets);
    std::printf("%s: %zu tets, %zu decided exactly\n", name, tets, exact);
}

// The default run's report against the same run without refinement,
// smoothing and optimiser.
void expect_fewer_slivers_than_plain(const std::filesystem::path& image, const kor_test::ScratchDir& dir,
                                     const std::string& err) {
    const kor_test::RunResult plain =
        kor_test::run_korvane({"-i", image.string(), "-q", "0", "--smooth", "0", "--opt", "0", "-o", "p.jmsh"}, dir.path());
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_LT(slivers10(err), slivers10(plain.err));
}

class WholeRun : public testing::TestWithParam<const char*> {};

TEST_P(WholeRun, MeshesConformingLabelledTets) {
    const auto image = kor_test::shared_data(std::string("labels/") + GetParam() + ".nii.gz");
    KOR_REQUIRE_FILE(image);
    kor_test::ScratchDir dir;
    const kor_test::RunResult run = kor_test::run_korvane({"-i", image.string(), "-o", "mesh.jmsh"}, dir.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::string& e = run.err;
    struct Line {
        const char* tag;
        size_t times;
    };
    // A label the first mesh lost is meshed again from the seeding on (at
    // most twice), each meshing with its own seed and relaxation lines after
    // its "[keep]" line. "[qual]" twice for the tets, once more for the
    // labels that have one.
    const size_t meshings = 1 + count(e, "[keep]  ");
    EXPECT_LE(meshings, 3u) << e;
    for (const Line& l : {Line{"[input] ", 1}, {"[grid] ", 1}, {"[seed] ", meshings}, {"[relax]", 2 * meshings}, {"[tess] ", 1},
                          {"[conf]  ", 2}, {"[snap] ", 1}, {"[quality] ", 1}, {"[smooth] ", 1}, {"[opt] ", 1},
                          {"[qual]  ", 3}})
        EXPECT_EQ(count(e, l.tag), l.times) << l.tag << "\n" << e;
    EXPECT_TRUE(kor_test::re_search(e, "\\[output\\] mesh\\.jmsh written: \\d+ nodes, \\d+ tets, MeshElem  \\(\\d+ ms\\)\n"))
        << e;

    const kor_test::RunResult check = kor_test::run_korvane({"--mode", "check", "-i", "mesh.jmsh"}, dir.path());
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    EXPECT_NE((check.out + check.err).find("tets: 0 inverted,"), std::string::npos) << check.out << check.err;

    expect_numpy_agrees(dir / "mesh.jmsh", image, GetParam());
    expect_fewer_slivers_than_plain(image, dir, run.err);
}

INSTANTIATE_TEST_SUITE_P(Atlases, WholeRun,
                         testing::Values("JHU-WhiteMatter-labels-2mm", "aal", "mni152-2mm-fast-pveseg", "cgal-liver"),
                         [](const testing::TestParamInfo<const char*>& i) {
                             std::string n = i.param;
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

}  // namespace
