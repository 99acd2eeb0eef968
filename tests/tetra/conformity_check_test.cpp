// An independent conformity check of a written mesh: numpy reads the tets
// the program wrote and the label sets of the nodes it was given, finds the
// faces between different labels (or towards the exterior) whose nodes are
// not interface nodes of both labels, and the tets whose nodes share no
// label, and the counts must equal those of the "[tess]" line.
#include <gtest/gtest.h>

#include <sstream>

#include "support/kor_regex.h"
#include "support/kor_test_support.h"

namespace {

const char* kJhu = "/usr/share/mricron/templates/JHU-WhiteMatter-labels-2mm.nii.gz";

// Reads both files, checks that the mesh keeps the given nodes in their
// order, and prints "tets bad_faces spanning faces_tested".
const char* kChecker = R"PY(
import json, zlib, base64, sys, numpy as np
def load(path):
    d = json.load(open(path))
    def arr(k):
        v = d[k]
        raw = zlib.decompress(base64.b64decode(v['_ArrayZipData_']))
        return np.frombuffer(raw, np.dtype(v['_ArrayType_']).newbyteorder('<')).reshape(v['_ArraySize_'])
    return arr
pts, mesh = load(sys.argv[1]), load(sys.argv[2])
P0 = pts('MeshNode'); P = mesh('MeshNode')
assert P.shape == P0.shape and np.array_equal(P, P0), 'nodes differ'
lab = pts('NodeLabel'); typ = pts('NodeType'); par = pts('NodePartner')
sets = []
for i in range(len(lab)):
    s = {int(lab[i])}
    for k in range(min(int(typ[i]), 3)):
        s.add(int(par[i, k]))
    sets.append(s)
E = mesh('MeshElem'); T = E[:, :4] - 1; L = E[:, 4]
owner = {}
for t in range(len(T)):
    for f in range(4):
        key = tuple(sorted(int(T[t, c]) for c in range(4) if c != f))
        owner.setdefault(key, []).append(t)
bad = tested = 0
for key, ts in owner.items():
    assert len(ts) <= 2, 'a face of three tets'
    a = int(L[ts[0]]); b = int(L[ts[1]]) if len(ts) == 2 else 0
    if a == b:
        continue
    tested += 1
    if not all(typ[n] >= 1 and a in sets[n] and b in sets[n] for n in key):
        bad += 1
span = sum(1 for t in range(len(T)) if not set.intersection(*(sets[int(n)] for n in T[t])))
assert (L > 0).all(), 'a written tet without a region label'
print(len(T), bad, span, tested)
)PY";

TEST(ConformityCheck, WrittenMeshCountsEqualTheTessLine) {
    kor_test::ScratchDir dir;
    const auto atlas = kor_test::system_file(kJhu);
    KOR_REQUIRE_FILE(atlas);
    const kor_test::RunResult crop = kor_test::run_python(
        "import nibabel as nib, numpy as np, sys\n"
        "img = nib.load(sys.argv[1])\n"
        "a = np.asarray(img.dataobj)[22:46, 30:62, 20:44]\n"
        "nib.save(nib.Nifti1Image(a, img.affine), 'crop.nii.gz')\n",
        {atlas.string()}, dir.path());
    ASSERT_EQ(crop.exit_code, 0) << crop.err;
    const kor_test::RunResult points = kor_test::run_korvane(
        {"--mode", "points", "-i", "crop.nii.gz", "--iters", "10", "-o", "pts.jmsh"}, dir.path());
    ASSERT_EQ(points.exit_code, 0) << points.err;
    // No repair, no pre-snap and no finishing stages: the mesh keeps the
    // given nodes and their label sets, which the checker takes from the
    // points file.
    const kor_test::RunResult run = kor_test::run_korvane(
        {"--mode", "tessellate", "-i", "pts.jmsh", "--image", "crop.nii.gz", "--repair", "0", "-q", "0", "--smooth",
         "0", "--opt", "0", "-o", "mesh.jmsh"},
        dir.path(), {"KOR_PROMOTE=1"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::vector<std::string> m = kor_test::re_search_groups(
        run.err, "-> (\\d+) kept \\(\\d+ peeled\\); conformity: (\\d+) bad faces, "
                 "\\d+ edges through label 0, (\\d+) spanning");
    ASSERT_FALSE(m.empty())
        << run.err;
    const kor_test::RunResult check =
        kor_test::run_python(kChecker, {(dir / "pts.jmsh").string(), (dir / "mesh.jmsh").string()});
    ASSERT_EQ(check.exit_code, 0) << check.err;
    std::istringstream in(check.out);
    size_t tets = 0, bad = 0, spanning = 0, tested = 0;
    ASSERT_TRUE(in >> tets >> bad >> spanning >> tested) << check.out;
    EXPECT_EQ(tets, std::stoul(m[1]));
    EXPECT_EQ(bad, std::stoul(m[2]));
    EXPECT_EQ(spanning, std::stoul(m[3]));
    // The crop has interfaces to test and, without repair, faults to find.
    EXPECT_GT(tested, 1000u);
    EXPECT_GT(bad + spanning, 0u);
}

}  // namespace
