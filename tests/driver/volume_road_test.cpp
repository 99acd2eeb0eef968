// The volume road end to end: mode points on a label atlas (NIfTI, and its
// JNIfTI and BNIfTI copies give the same nodes), a gray-scale T1 with
// thresholds, the dumps of a run, the fatal lines of volumes that cannot be
// meshed, and no partial output file after a failed write.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "meshio/kor_meshio.h"
#include "support/kor_test_support.h"
#include "volume/jnifti_io.h"
#include "volume/kor_volume.h"

namespace fs = std::filesystem;

namespace {

// Writes a 24^3 crop of a NIfTI image (nibabel), keeping its affine, and
// prints the world box of the crop's voxel centres.
kor_test::RunResult crop(const fs::path& from, const fs::path& to, int x, int y, int z) {
    // The new offset is the old matrix times (x, y, z) plus the old offset, so voxel (0, 0, 0) of
    // the crop keeps the world position that (x, y, z) had; otherwise the nodes could not be
    // compared with world coordinates. All eight corners are mapped because a flipped axis turns
    // the low index into the high coordinate. The output is six numbers, the minimum x y z and
    // then the maximum.
    return kor_test::run_python(R"PY(
import sys, numpy as np, nibabel as nib
img = nib.load(sys.argv[1]); x, y, z = map(int, sys.argv[3:6])
d = np.asanyarray(img.dataobj)[x:x+24, y:y+24, z:z+24]
aff = img.affine.copy(); aff[:3, 3] = img.affine[:3, :3] @ [x, y, z] + img.affine[:3, 3]
nib.save(nib.Nifti1Image(d, aff, img.header), sys.argv[2])
c = np.array([[i, j, k, 1] for i in (0, 23) for j in (0, 23) for k in (0, 23)]) @ aff.T
print(*c[:, :3].min(0), *c[:, :3].max(0))
)PY",
                                {from.string(), to.string(), std::to_string(x), std::to_string(y),
                                 std::to_string(z)});
}

// Matches a prefix just at the start of a line, either after a newline or at the very beginning of
// the text, so the same words in mid-line do not count.
bool has_line_from(const std::string& err, const std::string& prefix) {
    return err.find("\n" + prefix) != std::string::npos || err.rfind(prefix, 0) == 0;
}

}  // namespace

// Meshes one crop from three file formats with identical settings, checks the log, the dumps and
// the node data of each run, and compares the nodes between the runs.
TEST(VolumeRoad, PointsOfAnAtlasInWorldMillimetresFromEveryVolumeFormat) {
    const fs::path aal = kor_test::system_file("/usr/share/mricron/templates/aal.nii.gz");
    KOR_REQUIRE_FILE(aal);
    kor_test::ScratchDir dir;
    const auto c = crop(aal, dir / "aal.nii.gz", 78, 98, 84);
    ASSERT_EQ(c.exit_code, 0) << c.err;
    double lo[3], hi[3];
    // All six numbers must be read, or the box checks further down would use uninitialised values.
    ASSERT_EQ(std::sscanf(c.out.c_str(), "%lf %lf %lf %lf %lf %lf", &lo[0], &lo[1], &lo[2], &hi[0],
                          &hi[1], &hi[2]),
              6);

    // JNIfTI and BNIfTI copies of the same labels.
    const dorv::NiftiImage img = dorv::load_nifti_ras((dir / "aal.nii.gz").string());
    const tn::LabelVolume vol = tn::load_label_volume((dir / "aal.nii.gz").string(), false);
    // The writer is given one byte per voxel, so the labels are narrowed here; a label above 255
    // would wrap and the copies would no longer match the NIfTI file.
    std::vector<unsigned char> bytes(vol.labels.begin(), vol.labels.end());
    for (const char* f : {"jnii", "bnii"})
        dorv::save_jnifti_labels((dir / (std::string("aal.") + f)).string(), img, bytes.data(), f,
                                 dorv::ClassSet::SPM6, 6);

    // Holds the nodes of the first format, against which the later ones are compared.
    std::vector<double> first_nodes;
    for (const char* in : {"aal.nii.gz", "aal.jnii", "aal.bnii"}) {
        SCOPED_TRACE(in);
        const auto r = kor_test::run_korvane({"-i", in, "--mode", "points", "--iters", "15",
                                              "-o", "p.jmsh", "--dump-grid", "g.bjd",
                                              "--dump-nodes", "n.bjd"},
                                             dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // The input line must open the error stream. The highest label is left out of the match,
        // since it depends on what the crop contains.
        EXPECT_TRUE(r.err.rfind("[input] 24 x 24 x 24 voxels (1 x 1 x 1 mm), labels 0..", 0) == 0) << r.err;
        for (const char* line : {"[grid]  ", "[seed]  ", "[relax] ", "[relax] FIRE: ",
                                 "[output] p.jmsh written: "})
            EXPECT_TRUE(has_line_from(r.err, line)) << line << "\n" << r.err;
        EXPECT_NE(r.err.find(" nodes, MeshNode + NodeLabel / NodeType / NodePartner  ("), std::string::npos);
        // Mode points ends before the tessellation, so no line of that stage may appear.
        EXPECT_EQ(r.err.find("[tess]"), std::string::npos);
        EXPECT_TRUE(fs::exists(dir / "g.bjd"));
        // One --dump-nodes name yields two files: the seed nodes under a longer name and the nodes
        // under the name itself. The next check expects no final dump in this mode.
        EXPECT_TRUE(fs::exists(dir / "n.bjd.seed.bjd"));
        EXPECT_TRUE(fs::exists(dir / "n.bjd"));
        EXPECT_FALSE(fs::exists(dir / "n.bjd.final"));

        const tn::Mesh m = tn::read_mesh((dir / "p.jmsh").string());
        // Coordinates are stored flat as x, y, z, and the partners below likewise take three slots
        // per node.
        const size_t n = m.nodes.size() / 3;
        ASSERT_GT(n, 100u);
        ASSERT_EQ(m.node_labels.size(), n);
        ASSERT_EQ(m.node_types.size(), n);
        ASSERT_EQ(m.node_partners.size(), 3 * n);
        EXPECT_TRUE(m.tets.empty());
        EXPECT_TRUE(m.tris.empty());
        for (size_t k = 0; k < n; ++k) {
            for (int a = 0; a < 3; ++a) {
                // Nodes may lie up to one voxel, here 1 mm, outside the box of the outermost voxel
                // centres; the extra 0.01 is slack for rounding.
                ASSERT_GE(m.nodes[3 * k + a], lo[a] - 1.01) << k;
                ASSERT_LE(m.nodes[3 * k + a], hi[a] + 1.01) << k;
            }
            const int t = m.node_types[k];
            for (int p = 0; p < 3; ++p) {
                // The type tells how many partner slots may be filled, and the slots from that
                // index on must be -1. For type 1, slot 0 is free while slots 1 and 2 must be -1;
                // for type 0 all three must be.
                if (t <= p) ASSERT_EQ(m.node_partners[3 * k + p], -1) << "node " << k << " type " << t;
                // 0xFFFF is what -1 turns into when it is squeezed through an unsigned 16-bit
                // value, so this catches an empty slot written as a label.
                ASSERT_NE(m.node_partners[3 * k + p], 0xFFFF) << "node " << k;  // no label is -1
            }
        }
        // Compared exactly and without a tolerance: equal labels and equal geometry have to give
        // the same nodes whatever the file format.
        if (first_nodes.empty()) first_nodes = m.nodes;
        else EXPECT_EQ(m.nodes, first_nodes);
    }
}

// Uses gray values where the atlas test uses labels; the thresholds turn the image into labels
// before meshing.
TEST(VolumeRoad, GrayScaleT1WithThresholds) {
    const fs::path ch2 = kor_test::shared_data("gray/ch2.nii.gz");
    KOR_REQUIRE_FILE(ch2);
    kor_test::ScratchDir dir;
    const auto c = crop(ch2, dir / "t1.nii.gz", 78, 98, 70);
    ASSERT_EQ(c.exit_code, 0) << c.err;
    // Two thresholds split the gray values into three classes, which is why labels 0..2 are
    // expected in the log and on the nodes.
    const auto r = kor_test::run_korvane({"-i", "t1.nii.gz", "--thresholds", "60,90", "--mode",
                                          "points", "--iters", "10", "-o", "t1.bmsh"},
                                         dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.err.rfind("[input] 24 x 24 x 24 voxels (1 x 1 x 1 mm), labels 0..2  (", 0) == 0) << r.err;
    EXPECT_TRUE(has_line_from(r.err, "[output] t1.bmsh written: ")) << r.err;
    const tn::Mesh m = tn::read_mesh((dir / "t1.bmsh").string());
    // Without this the loop below would pass on a mesh that has no labels at all.
    ASSERT_FALSE(m.node_labels.empty());
    for (int32_t l : m.node_labels) ASSERT_TRUE(l >= 0 && l <= 2) << l;
}

TEST(VolumeRoad, VolumesThatCannotBeMeshedEndInAFatalLine) {
    kor_test::ScratchDir dir;
    // The two flat images differ in which axis has one voxel. A single voxel along z counts as a
    // 2-D slice, and a single voxel along x as a volume that is too thin, so they end in different
    // messages. The xyz file holds bare points without labels, for the --image case.
    const auto made = kor_test::run_python(R"PY(
import numpy as np, nibabel as nib
a = np.eye(4)
nib.save(nib.Nifti1Image(np.zeros((6, 6, 6), np.int16), a), 'zeros.nii')
s = np.zeros((6, 6, 1), np.int16); s[2:4, 2:4, 0] = 1
nib.save(nib.Nifti1Image(s, a), 'slice.nii')
t = np.zeros((1, 6, 6), np.int16); t[0, 2:4, 2:4] = 1
nib.save(nib.Nifti1Image(t, a), 'thin.nii')
b = np.zeros((6, 6, 6), np.int16); b[2:4, 2:4, 2:4] = 1
nib.save(nib.Nifti1Image(b, a), 'labels.nii')
open('pts.xyz', 'w').write('1 1 1\n2 2 2\n3 2 2\n2 3 3\n')
)PY",
                                           {}, dir.path());
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // Each line is the complete error output, so a run that logs anything before it fails does not
    // match. In the last case the image's highest value is 1; with a threshold of 5 no voxel is
    // left above exterior, and the message is the one for an all-zero volume.
    const struct {
        std::vector<std::string> args;
        const char* line;
    } cases[] = {
        {{"-i", "zeros.nii", "--mode", "points"},
         "korvane: fatal: zeros.nii: the volume has no non-zero label (0 = exterior)\n"},
        {{"-i", "slice.nii", "--mode", "points"},
         "korvane: fatal: a single-slice (2-D) input: only --mode mesh\n"},
        {{"-i", "thin.nii", "--mode", "points"},
         "korvane: fatal: thin.nii: the volume must be 3-D (at least 2 voxels per axis)\n"},
        {{"-i", "pts.xyz", "--image", "labels.nii", "--mode", "tessellate"},
         "korvane: fatal: pts.xyz: --image wants labelled nodes (NodeLabel; e.g. from --mode points)\n"},
        {{"-i", "labels.nii", "--mode", "points", "--thresholds", "5"},
         "korvane: fatal: labels.nii: the volume has no non-zero label (0 = exterior)\n"},
    };
    for (const auto& t : cases) {
        std::vector<std::string> args = t.args;
        args.insert(args.end(), {"-o", "out.jmsh"});  // no warning that nothing is written
        const auto r = kor_test::run_korvane(args, dir.path());
        EXPECT_EQ(r.exit_code, 1) << t.args[1];
        EXPECT_EQ(r.err, t.line) << t.args[1];
    }
}

// Images under 8 voxels across are cut into finer voxels for meshing, but
// only while the cut image stays small; the rest goes on as it came.
TEST(VolumeRoad, TinyImagesAreCutWhileTheCutImageStaysSmall) {
    kor_test::ScratchDir dir;
    // The images are solid 1 with a first layer of 2 along x, so they hold an interface between
    // two labels and no exterior voxel.
    const auto made = kor_test::run_python(R"PY(
import numpy as np, nibabel as nib
for name, shape in (('six', (6, 6, 6)), ('slab', (2, 100, 100)), ('eight', (8, 8, 8))):
    a = np.ones(shape, np.int16); a[0] = 2
    nib.save(nib.Nifti1Image(a, np.eye(4)), name + '.nii')
)PY",
                                           {}, dir.path());
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // All axes are cut by the same factor. Six voxels need a factor of 2 to reach 8, which gives
    // 12 per axis. The slab's two voxels would need 4, and its long sides would grow with them to
    // 1.28 million voxels in total. Eight voxels are already enough.
    const struct {
        const char* image;
        const char* cut;  // the line, or null when the image is meshed as it came
    } cases[] = {
        {"six.nii", "[input] 6 x 6 x 6 voxels cut into 12 x 12 x 12 for meshing\n"},
        {"slab.nii", nullptr},  // 8 x 400 x 400 cut voxels: too many
        {"eight.nii", nullptr},
    };
    for (const auto& c : cases) {
        const auto r = kor_test::run_korvane({"-i", c.image, "--mode", "points", "--iters", "5", "-o", "p.jmsh"},
                                             dir.path());
        EXPECT_EQ(r.exit_code, 0) << c.image << r.err;
        // With no expected line the log must not mention cutting at all, so a cut to some other
        // size would fail too.
        if (c.cut)
            EXPECT_NE(r.err.find(c.cut), std::string::npos) << c.image << r.err;
        else
            EXPECT_EQ(r.err.find("cut into"), std::string::npos) << c.image << r.err;
    }
}

// Makes the final write fail and looks at what is left in the directory, then runs once more
// without an output name.
TEST(VolumeRoad, FailedWriteLeavesNoPartialFile) {
    kor_test::ScratchDir dir;
    const auto made = kor_test::run_python(R"PY(
import numpy as np, nibabel as nib
b = np.zeros((8, 8, 8), np.int16); b[2:6, 2:6, 2:6] = 1
nib.save(nib.Nifti1Image(b, np.eye(4)), 'cube.nii')
)PY",
                                           {}, dir.path());
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // A directory already holds the output name, and a regular file cannot take its place.
    fs::create_directory(dir / "out.jmsh");  // the output path cannot be replaced
    const auto r = kor_test::run_korvane(
        {"-i", "cube.nii", "--mode", "points", "--iters", "5", "-o", "out.jmsh"}, dir.path());
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("korvane: fatal: "), std::string::npos);
    // The line that reports a written file must not appear when the write failed.
    EXPECT_EQ(r.err.find("[output]"), std::string::npos);
    std::vector<std::string> names;
    // Lists the whole directory, so a temporary file left under any name would show. The names are
    // sorted because directory_iterator gives no fixed order.
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"cube.nii", "out.jmsh"}));
    // Nor may anything have been written inside the directory that blocks the name.
    EXPECT_TRUE(fs::is_empty(dir / "out.jmsh"));

    // Without -o the run ends after the pipeline and writes nothing.
    const auto quiet = kor_test::run_korvane({"-i", "cube.nii", "--mode", "points", "--iters", "5"},
                                             dir.path());
    // The relax line checked next shows that the pipeline really ran, so the missing output line
    // is not due to an early exit.
    EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
    EXPECT_TRUE(has_line_from(quiet.err, "[relax] "));
    EXPECT_EQ(quiet.err.find("[output]"), std::string::npos);
}
