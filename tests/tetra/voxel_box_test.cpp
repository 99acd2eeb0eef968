// Tiny images (2 x 2 x 2 voxels, labels filling the box) are meshed on
// voxels cut into equal parts: every node of the mesh inside the image's
// voxel box (the union of the voxel cubes), nodes on the box planes that
// the labels touch, a tet of every label, and a sound mesh by --mode check.
// Checked with numpy and nibabel on the written mesh, in the file's world
// coordinates.
#include <gtest/gtest.h>

#include <sstream>

#include "support/kor_test_support.h"

namespace {

// Prints "overhang planes_touched planes_reached lost": the largest
// distance of a tet node outside the box (voxels, 0 when none is), the box
// planes whose boundary slice holds a label, how many of those hold a node
// within 1e-3 voxel, and the labels of the image that no tet carries.
const char* kBoxCheck = R"PY(
import json, zlib, base64, sys
import numpy as np, nibabel as nib
img = nib.load(sys.argv[2]); lab = np.asarray(img.dataobj); n = np.array(lab.shape[:3])
d = json.load(open(sys.argv[1]))
def arr(k):
    v = d[k]; raw = zlib.decompress(base64.b64decode(v['_ArrayZipData_']))
    return np.frombuffer(raw, np.dtype(v['_ArrayType_']).newbyteorder('<')).reshape(v['_ArraySize_'])
P = arr('MeshNode').astype(np.float64)
E = arr('MeshElem').astype(np.int64)
used = np.unique(E[:, :4].ravel() - 1)
lost = len(set(int(v) for v in np.unique(lab) if v > 0) - set(int(v) for v in np.unique(E[:, 4])))
inv = np.linalg.inv(img.affine)
g = P[used] @ inv[:3, :3].T + inv[:3, 3]
over = max(0.0, float(np.maximum(-0.5 - g, g - (n - 0.5)).max()))
touched = reached = 0
for a in range(3):
    for side, plane in ((0, -0.5), (n[a] - 1, n[a] - 0.5)):
        if (np.take(lab, side, axis=a) > 0).any():
            touched += 1
            reached += int((np.abs(g[:, a] - plane) < 1e-3).any())
print('%.6f %d %d %d' % (over, touched, reached, lost))
)PY";

TEST(VoxelBox, TinyImagesInsideTheirBoxWithEveryLabel) {
    kor_test::ScratchDir dir;
    int compared = 0;
    for (const char* name : {"cgal-420", "cgal-12323", "cgal-20012323", "cgal-40420"}) {
        SCOPED_TRACE(name);
        const auto image = kor_test::shared_data(std::string("labels/") + name + ".nii.gz");
        KOR_REQUIRE_FILE(image);
        const kor_test::RunResult run = kor_test::run_korvane({"-i", image.string(), "-o", "mesh.jmsh"}, dir.path());
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_NE(run.err.find("[input] 2 x 2 x 2 voxels cut into 8 x 8 x 8 for meshing\n"), std::string::npos)
            << run.err;
        const kor_test::RunResult check = kor_test::run_korvane({"--mode", "check", "-i", "mesh.jmsh"}, dir.path());
        EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
        const kor_test::RunResult py = kor_test::run_python(kBoxCheck, {(dir / "mesh.jmsh").string(), image.string()});
        ASSERT_EQ(py.exit_code, 0) << py.err;
        std::istringstream in(py.out);
        double overhang = -1;
        int touched = 0, reached = 0, lost = -1;
        ASSERT_TRUE(in >> overhang >> touched >> reached >> lost) << py.out;
        EXPECT_EQ(lost, 0) << run.err;
        EXPECT_LE(overhang, 1e-4) << "voxels past the box";
        EXPECT_EQ(touched, 6);
        EXPECT_GT(reached, 0) << "no node on a box plane that a label touches";
        ++compared;
    }
    EXPECT_EQ(compared, 4);
}

}  // namespace
