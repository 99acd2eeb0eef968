// Real atlases that no one here wrote, loaded onto the canonical grid and
// compared with nibabel's closest-canonical image (an independent reader)
// and with the voxel values that nifti_tool prints in file order.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "support/kor_test_support.h"
#include "volume/kor_volume.h"
#include "volume/nifti_io.h"

using kor_test::ScratchDir;

namespace {

// Checks two readers against outside tools, with atlas_paths() giving both tests the images found
// on this machine; an empty list skips the test. The first test runs one Python process over the
// whole list, which leaves a .f32 and a .txt per list position in a scratch directory, then loads
// each image and compares. The second asks nifti_tool for single lines of voxels and maps each
// file index onto the canonical grid through perm and flip.
std::vector<std::string> atlas_paths() {
    std::vector<std::string> out;
    for (const char* f : {"aal.nii.gz", "AICHAmc.nii.gz", "inia19-NeuroMaps.nii.gz", "ch2better.nii.gz"}) {
        const auto p = kor_test::system_file(std::string("/usr/share/mricron/templates/") + f);
        if (!p.empty()) out.push_back(p.string());
    }
    // Permuted and flipped axes (coronal slices), int32 voxels, a tiny image.
    for (const char* f : {"labels/itk-kmeans-segmentation.nii.gz", "labels/mni152-2mm-fast-pveseg.nii.gz",
                          "labels/cgal-420.nii.gz"}) {
        const auto p = kor_test::shared_data(f);
        if (!p.empty()) out.push_back(p.string());
    }
    return out;
}

// The first argument is the output directory, the rest are images. Outputs are named by list
// position, voxels are written with axis 0 fastest as in vol.gray, and repr keeps the affine
// digits exact.
constexpr const char* kNibabelCanonical = R"(
import sys, numpy as np, nibabel as nib
out = sys.argv[1]
for i, path in enumerate(sys.argv[2:]):
    img = nib.as_closest_canonical(nib.load(path))
    np.asarray(img.get_fdata(dtype=np.float32), dtype=np.float32).ravel(order='F').tofile('%s/%d.f32' % (out, i))
    with open('%s/%d.txt' % (out, i), 'w') as f:
        f.write(' '.join(str(v) for v in img.shape) + '\n')
        f.write(' '.join(repr(float(v)) for v in img.affine.ravel()) + '\n')
)";

}  // namespace

TEST(AtlasPeer, CanonicalDataAndAffineMatchNibabel) {
    const std::vector<std::string> paths = atlas_paths();
    if (paths.empty()) KOR_SKIP_MISSING("no atlases on this machine");
    ScratchDir dir;
    std::vector<std::string> args = {dir.path().string()};
    args.insert(args.end(), paths.begin(), paths.end());
    const auto r = kor_test::run_python(kNibabelCanonical, args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        // Keeping the gray values gives unrounded voxels to compare and accepts values that are no
        // labels.
        const tn::LabelVolume vol = tn::load_label_volume(paths[i], true);
        std::istringstream meta(kor_test::read_file(dir / (std::to_string(i) + ".txt")));
        int64_t nx, ny, nz;
        meta >> nx >> ny >> nz;
        EXPECT_EQ(vol.nx, nx);
        EXPECT_EQ(vol.ny, ny);
        EXPECT_EQ(vol.nz, nz);
        for (int k = 0; k < 16; ++k) {
            double a;
            meta >> a;
            // The tolerance grows with the entry: 1e-4 at 0, about 0.0127 at -126.
            EXPECT_NEAR(vol.affine[k], a, 1e-4 * (1 + std::fabs(a))) << "affine " << k;
        }
        const std::string raw = kor_test::read_file(dir / (std::to_string(i) + ".f32"));
        // The loop below reads one float per gray value, so the sizes must agree first.
        ASSERT_EQ(raw.size(), vol.gray.size() * 4);
        const auto* want = reinterpret_cast<const float*>(raw.data());
        // Counting gives one failure per image instead of one per voxel.
        size_t bad = 0;
        for (size_t v = 0; v < vol.gray.size(); ++v) bad += vol.gray[v] != want[v];
        EXPECT_EQ(bad, 0u);
        // An image of nothing but zeros would prove little.
        EXPECT_GT(vol.max_label, 0);
    }
}

TEST(AtlasPeer, FileOrderValuesMatchNiftiTool) {
    const std::vector<std::string> paths = atlas_paths();
    if (paths.empty()) KOR_SKIP_MISSING("no atlases on this machine");
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const dorv::NiftiImage img = dorv::load_nifti_ras(path);
        const dorv::Dims3 n = img.src_dims;
        // img.dims runs from the slowest axis to the fastest, so dims[2] is the length of
        // canonical axis 0.
        const int64_t c0 = img.dims[2], c1 = img.dims[1];
        // Lines along file axis 2 through a few (s0, s1) columns.
        for (const auto& frac : {std::pair{0.5, 0.5}, std::pair{0.3, 0.6}, std::pair{0.7, 0.45}}) {
            // Truncation keeps the index within 0..n-1; an axis of 11 at 0.5 gives 5.
            const int64_t s0 = static_cast<int64_t>(frac.first * (n[0] - 1));
            const int64_t s1 = static_cast<int64_t>(frac.second * (n[1] - 1));
            // The -1 asks for the whole third axis.
            const auto r = kor_test::run_command({"nifti_tool", "-disp_ci", std::to_string(s0), std::to_string(s1),
                                                 "-1", "0", "0", "0", "0", "-quiet", "-infiles", path});
            ASSERT_EQ(r.exit_code, 0) << r.err;
            std::istringstream values(r.out);
            for (int64_t s2 = 0; s2 < n[2]; ++s2) {
                double v;
                ASSERT_TRUE(values >> v) << "value " << s2;
                const int64_t s[3] = {s0, s1, s2};
                int64_t idx[3];
                for (int a = 0; a < 3; ++a) {
                    // perm takes a file axis to its canonical axis, and flip is indexed by the
                    // canonical one. Reversed, index 2 of 10 becomes 7.
                    const int sign = img.flip[img.perm[a]];
                    idx[img.perm[a]] = sign > 0 ? s[a] : n[a] - 1 - s[a];
                }
                ASSERT_EQ(img.data[idx[0] + c0 * (idx[1] + c1 * idx[2])], static_cast<float>(v))
                    << s0 << " " << s1 << " " << s2;
            }
        }
    }
}
