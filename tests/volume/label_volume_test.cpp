// Label volumes from images: reader choice by ending, rounding and clamping,
// gray values, geometry, and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/kor_test_support.h"
#include "volume/kor_volume.h"
#include "volume_fixtures.h"

using kor_test::ScratchDir;
using vol_test::bytes_of;
using vol_test::header3;
using vol_test::make_nifti;

namespace {

// Writes images into a scratch directory, loads them with tn::load_label_volume and checks labels,
// gray values, geometry and error texts. The loader's second argument decides how values are
// treated: true keeps the gray values and rounds and clamps the labels, false refuses anything
// that is no label. float_nifti gives the value tests a single row of float voxels, so list
// position equals voxel index. label_error_of returns the exception's text for exact comparison.
std::string float_nifti(const std::vector<float>& v) {
    return make_nifti(header3(static_cast<int16_t>(v.size()), 1, 1, 16, 32), bytes_of(v));
}

// Only std::runtime_error is caught; another exception type escapes and fails the test. By default
// the strict label rules apply.
std::string label_error_of(const std::string& path, bool keep_gray = false) {
    try {
        tn::load_label_volume(path, keep_gray);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

// The ending is matched with its case, so good bytes under a.NII are still refused, and so is
// a.JNII. The plain bytes under a.nii.gz load, which shows that the ending picks the reader but
// does not promise compression.
TEST(LabelVolume, ReaderChosenByEnding) {
    ScratchDir dir;
    const std::string nii = float_nifti({1, 2});
    const std::string jnii =
        R"({"NIFTIHeader":{},"NIFTIData":{"_ArrayType_":"uint8","_ArraySize_":[2,1,1],"_ArrayData_":[3,4]}})";
    struct Case {
        const char* name;
        // Points at one of the two strings above, which outlive the table.
        const std::string* bytes;
        bool ok;
    };
    const Case cases[] = {
        {"a.nii", &nii, true},      {"a.nii.gz", &nii, true},  {".nii", &nii, true},
        {"a.NII", &nii, false},     {"a.Nii.gz", &nii, false}, {"a.nii.GZ", &nii, false},
        {"a.jnii", &jnii, true},   {"a.JNII", &jnii, false},
        {"a.img", &nii, false},
    };
    for (const Case& c : cases) {
        const auto p = (dir / c.name).string();
        kor_test::write_file(p, *c.bytes);
        if (c.ok)
            EXPECT_NO_THROW(tn::load_label_volume(p, false)) << c.name;
        else
            EXPECT_EQ(label_error_of(p),
                      p + ": unsupported extension (want .nii/.nii.gz/.jnii/.bnii)") << c.name;
    }
}

// With --thresholds the values are gray levels: the labels beside them are
// only rounded and clamped.
TEST(LabelVolume, GrayValuesRoundAndClamp) {
    ScratchDir dir;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> v = {0.49f, 0.5f, 1.5f, 2.5f, -0.5f, -2.5f, 65534.4f,
                                  65534.5f, 70000, 1e6f, 3e9f, -3e9f, nan, inf, -inf};
    // Halves go up, not to the even neighbour: 0.5 gives 1 and 2.5 gives 3. Anything above 65534
    // is held there, infinity included, while negative values and NaN become 0.
    const std::vector<uint16_t> want = {0, 1, 2, 3, 0, 0, 65534, 65534, 65534,
                                        65534, 65534, 0, 0, 65534, 0};
    const auto p = (dir / "r.nii").string();
    kor_test::write_file(p, float_nifti(v));
    const tn::LabelVolume vol = tn::load_label_volume(p, true);
    EXPECT_EQ(vol.labels, want);
    EXPECT_EQ(vol.max_label, 65534);
    // Stops before gray[0] is read from a list of the wrong size.
    ASSERT_EQ(vol.gray.size(), v.size());
    EXPECT_EQ(vol.gray[0], 0.49f);  // unrounded
    // Loading fills in neither thresholds nor any of these other fields, even when gray values are
    // kept.
    EXPECT_TRUE(vol.thresholds.empty() && vol.soft.empty() && vol.soft_count == 0 &&
                vol.soft_volumes.empty() && vol.sdf_program.empty() && vol.features.empty());
}

// As labels, a value that is no whole number 0..65534 would merge regions
// (clamped), open holes (negative, NaN) or move a voxel to another label
// (rounded): refused, naming the count and the first value.
TEST(LabelVolume, ValuesThatAreNoLabelsAreRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The count covers all bad voxels, but only the first in file order is shown. It is printed
    // with nine significant digits, enough to tell floats apart, hence 0.1f as 0.100000001. In {0,
    // 1e38f, inf} the 0 is a valid label, so two are counted.
    const struct {
        std::vector<float> values;
        std::string said;  // the message after the path
    } cases[] = {
        {{1, 65535, 2}, "1 voxel holds a value that is no label (labels are whole numbers 0..65534), the first 65535"},
        {{1, 1e5f, 4e9f}, "2 voxels hold a value that is no label (labels are whole numbers 0..65534), the first 100000"},
        {{0, 1e38f, inf}, "2 voxels hold a value that is no label (labels are whole numbers 0..65534), the first 9.99999968e+37"},
        {{-1, 3}, "1 voxel holds a value that is no label (labels are whole numbers 0..65534), the first -1"},
        {{2, nan}, "1 voxel holds a value that is no label (labels are whole numbers 0..65534), the first nan"},
        {{1.5f, 2.7f, 3}, "2 voxels hold a value that is no label (labels are whole numbers 0..65534), the first 1.5"},
        {{0.1f, 0.49f, -3}, "3 voxels hold a value that is no label (labels are whole numbers 0..65534), the first 0.100000001"},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        const auto p = (dir / "l.nii").string();
        kor_test::write_file(p, float_nifti(c.values));
        try {
            tn::load_label_volume(p, false);
            // Reached only when nothing was thrown; it records the failure and lets the remaining
            // cases run.
            ADD_FAILURE() << c.said;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), p + ": " + c.said + "; give --thresholds to mesh a gray-scale image");
        }
    }
    // Whole numbers written as floats, and 65534 itself, are labels.
    ScratchDir dir;
    const auto p = (dir / "w.nii").string();
    kor_test::write_file(p, float_nifti({0, 2, 65534, 7}));
    EXPECT_EQ(tn::load_label_volume(p, false).labels, (std::vector<uint16_t>{0, 2, 65534, 7}));
}

TEST(LabelVolume, GeometryOnTheCanonicalGrid) {
    ScratchDir dir;
    // File axes: 0 along -y (3 mm), 1 along +x (2 mm), 2 along +z (1 mm).
    vol_test::NiftiHeader h = header3(2, 3, 4);
    // A code above 0 makes the srow matrix count.
    h.sform_code = 2;
    // Read by rows: x = 2 * s1 + 10, y = -3 * s0 + 20, z = s2 + 30.
    h.srow = {0, 2, 0, 10, -3, 0, 0, 20, 0, 0, 1, 30};
    std::vector<uint8_t> vox(24);
    // Each voxel holds its own file index, s0 + 2 * (s1 + 3 * s2), so a misplaced one shows where
    // it came from.
    for (int i = 0; i < 24; ++i) vox[i] = static_cast<uint8_t>(i);
    const auto p = (dir / "g.nii").string();
    kor_test::write_file(p, make_nifti(h, bytes_of(vox)));
    const tn::LabelVolume vol = tn::load_label_volume(p, false);
    EXPECT_EQ(vol.nx, 3);
    EXPECT_EQ(vol.ny, 2);
    EXPECT_EQ(vol.nz, 4);
    // Sizes follow the canonical axes, so the file's 3, 2, 1 mm come back as 2, 3, 1.
    EXPECT_EQ(vol.voxel_size, (std::array<double, 3>{2, 3, 1}));
    // Reversing file axis 0 moves the origin to its last voxel, s0 = 1, where y = 20 - 3 = 17; the
    // step along y turns positive.
    const std::array<double, 16> want{2, 0, 0, 10, 0, 3, 0, 20 - 3, 0, 0, 1, 30, 0, 0, 0, 1};
    EXPECT_EQ(vol.affine, want);
    // Canonical (i, j, k) holds file voxel (s0 = 1 - j, s1 = i, s2 = k).
    for (int k = 0; k < 4; ++k)
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(vol.labels[i + 3 * (j + 2 * k)], vox[(1 - j) + 2 * (i + 3 * k)]);
    EXPECT_EQ(vol.max_label, 23);
}

TEST(LabelVolume, Refusals) {
    ScratchDir dir;
    // The expected messages contain this path, so it is fixed before the cases are built, and each
    // case overwrites the file.
    const auto p = (dir / "e.nii").string();
    struct Case {
        const char* name;
        vol_test::NiftiHeader h;
        std::string want;
    };
    std::vector<Case> cases;
    {
        vol_test::NiftiHeader h = header3(0, 2, 2);
        cases.push_back({"dim[1] = 0", h, p + ": empty or malformed volume"});
    }
    const float bad[] = {0.0f, std::numeric_limits<float>::quiet_NaN()};
    const char* shown[] = {"0.000000", "nan"};
    // The two spacings stop at different checks: 0 still gives a finite matrix and fails the voxel
    // size rule, while NaN already fails in the header's matrix.
    for (int i = 0; i < 2; ++i) {
        vol_test::NiftiHeader h = header3(2, 2, 2);
        // Entries 1 to 3 are the spacings, so the bad one lies on the second axis, the middle
        // number of the message.
        h.pixdim = {0, 1, bad[i], 1, 0, 0, 0, 0};
        cases.push_back({"bad spacing", h,
                         i == 0 ? p + ": voxel size 1.000000 x " + shown[i] +
                                      " x 1.000000 mm: every edge must be finite and above 0"
                                : p + ": NIfTI header: voxel-to-world matrix (pixdim) is not finite"});
    }
    for (const Case& c : cases) {
        // Eight zero bytes fill the 2 x 2 x 2 images, so missing voxel data is not what gets
        // refused.
        kor_test::write_file(p, make_nifti(c.h, std::string(8, '\0')));
        EXPECT_EQ(label_error_of(p), c.want) << c.name;
    }
    const auto j = (dir / "e.jnii").string();
    // The empty list matches 2 * 0 * 2 = 0 values, so the length agrees and the refusal is for the
    // empty volume, worded as for NIfTI.
    kor_test::write_file(j, R"({"NIFTIHeader":{},"NIFTIData":{"_ArrayType_":"uint8","_ArraySize_":[2,0,2],"_ArrayData_":[]}})");
    EXPECT_EQ(label_error_of(j), j + ": empty or malformed volume");
}
