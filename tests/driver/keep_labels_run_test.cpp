// Small regions through the whole program: a one- or two-voxel label inside
// a large region (and where three labels meet, on anisotropic voxels) is
// carried by a tet whose centroid lies in its voxels, the mesh passes the
// mode check, the run says once that it meshed again for it, and one thread
// gives the same bytes as every core. With
// KOR_KEEP_LABELS=0 the same label has no tet (so the cases need the step).
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/kor_test_support.h"

namespace {

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Writes vol.nii.gz of nx,ny,nz voxels: a block of label 1 (x below the
// middle) and label 2 (above), an exterior margin of 3 voxels, and label 9
// at the given voxels.
const char* kMakeVolume = R"PY(
import sys, numpy as np, nibabel as nib
nx, ny, nz = (int(t) for t in sys.argv[3].split(','))
vx, vy, vz = (float(t) for t in sys.argv[1].split(','))
a = np.zeros((nx, ny, nz), np.uint8)
a[3:-3, 3:-3, 3:-3] = 1
a[nx // 2:-3, 3:-3, 3:-3] = 2 if sys.argv[2] == 'two' else 1
for cell in sys.argv[4:]:
    i, j, k = (int(t) for t in cell.split(','))
    a[i, j, k] = 9
nib.save(nib.Nifti1Image(a, np.diag([vx, vy, vz, 1.0])), 'vol.nii.gz')
)PY";

// Prints "tets_of_9 of_them_centred_in_9": tets labelled 9, and those whose
// centroid's nearest voxel holds 9.
const char* kCentroids = R"PY(
import json, zlib, base64, sys, numpy as np, nibabel as nib
d = json.load(open(sys.argv[1]))
def arr(k):
    v = d[k]
    raw = zlib.decompress(base64.b64decode(v['_ArrayZipData_']))
    return np.frombuffer(raw, np.dtype(v['_ArrayType_']).newbyteorder('<')).reshape(v['_ArraySize_'])
P = arr('MeshNode').astype(np.float64); E = arr('MeshElem').astype(np.int64)
img = nib.load(sys.argv[2]); lab = np.asarray(img.dataobj)
T = E[E[:, 4] == 9][:, :4] - 1
c = P[T].mean(axis=1)
ijk = np.rint((np.linalg.inv(img.affine) @ np.c_[c, np.ones(len(c))].T)[:3].T).astype(np.int64)
ok = (ijk >= 0).all(axis=1) & (ijk < lab.shape).all(axis=1)
inside = sum(1 for t in ijk[ok] if lab[tuple(t)] == 9)
print(len(T), inside)
)PY";

TEST(KeepLabels, SmallLabelKeepsATetInItsVoxels) {
    const struct Case {
        const char* name;
        const char* voxel;   // voxel size, mm
        const char* blocks;  // "one" block of label 1, or "two" labels
        std::vector<std::string> cells;
    } cases[] = {
    // Under the sanitizers a 26 x 24 x 16 block (a third of the runs): the
    // label is still lost without the step, at the same place beside the
    // middle.
#ifdef KOR_CHECKED
        {"one voxel inside a region", "1,1,1", "one", {"10,11,7"}},
        {"two voxels where three labels meet", "0.6,0.6,1.3", "two", {"12,11,7", "12,12,7"}},
    };
    const char* size = "26,24,16";
#else
        {"one voxel inside a region", "1,1,1", "one", {"12,16,10"}},
        {"two voxels where three labels meet", "0.6,0.6,1.3", "two", {"17,16,10", "17,17,10"}},
    };
    const char* size = "36,34,22";
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kor_test::ScratchDir dir;
        std::vector<std::string> args = {c.voxel, c.blocks, size};
        args.insert(args.end(), c.cells.begin(), c.cells.end());
        const kor_test::RunResult made = kor_test::run_python(kMakeVolume, args, dir.path());
        ASSERT_EQ(made.exit_code, 0) << made.err;

        auto tets_of_9 = [&](const std::string& mesh) {
            const kor_test::RunResult py =
                kor_test::run_python(kCentroids, {(dir / mesh).string(), (dir / "vol.nii.gz").string()});
            EXPECT_EQ(py.exit_code, 0) << py.err;
            std::istringstream in(py.out);
            size_t tets = 0, inside = 0;
            in >> tets >> inside;
            return std::make_pair(tets, inside);
        };

        const kor_test::RunResult off = kor_test::run_korvane({"-i", "vol.nii.gz", "-o", "off.jmsh"}, dir.path(),
                                                              {"KOR_KEEP_LABELS=0"});
        ASSERT_EQ(off.exit_code, 0) << off.err;
        EXPECT_EQ(count(off.err, "[keep]"), 0u) << off.err;
        EXPECT_EQ(tets_of_9("off.jmsh").first, 0u) << "the case no longer loses the label without the step";

        const kor_test::RunResult on =
            kor_test::run_korvane({"-i", "vol.nii.gz", "-o", "on.jmsh"}, dir.path(), {"KOR_THREADS=4"});
        ASSERT_EQ(on.exit_code, 0) << on.err;
        EXPECT_EQ(count(on.err, "[keep]  1 labels without a tet (9): sizes lowered at "), 1u) << on.err;
        EXPECT_EQ(count(on.err, "have no tet"), 0u) << on.err;
        const auto kept = tets_of_9("on.jmsh");
        EXPECT_GE(kept.second, 1u) << kept.first << " tets of label 9";

        const kor_test::RunResult check = kor_test::run_korvane({"--mode", "check", "-i", "on.jmsh"}, dir.path());
        EXPECT_EQ(check.exit_code, 0) << check.out << check.err;

        // One thread gives the same mesh, byte for byte.
        const kor_test::RunResult one =
            kor_test::run_korvane({"-i", "vol.nii.gz", "-o", "one.jmsh"}, dir.path(), {"KOR_THREADS=1"});
        ASSERT_EQ(one.exit_code, 0) << one.err;
        EXPECT_TRUE(kor_test::read_file(dir / "one.jmsh") == kor_test::read_file(dir / "on.jmsh"));
    }
}

}  // namespace
