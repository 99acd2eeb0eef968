// NIfTI-1 reader: datatypes, the three matrix sources, offsets, scaling,
// gzip (one or several members) and every refusal.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/kor_test_support.h"
#include "volume/nifti_io.h"
#include "volume_fixtures.h"

using kor_test::ScratchDir;
using vol_test::bytes_of;
using vol_test::header3;
using vol_test::make_nifti;
using vol_test::NiftiHeader;

namespace {

// Builds small NIfTI images as byte strings, writes them to a scratch directory and checks what
// load_nifti_ras makes of them. A typical test adjusts the header from header3, lets make_nifti
// join it to a payload, stores the result with write_tmp and compares voxels, matrix or dimensions
// with values worked out by hand. Refusals go through nifti_error_of, which turns the exception
// into text so that the whole message can be compared. Loops reuse one file name, so an image has
// to be loaded before the next one is written. The last two tests read shared sample files
// instead.
std::string write_tmp(const ScratchDir& dir, const std::string& name, const std::string& bytes) {
    const auto p = dir / name;
    kor_test::write_file(p, bytes);
    return p.string();
}

// Catches std::runtime_error alone, so an exception of an unrelated type escapes and fails the
// test. A load that succeeds gives a text without the path prefix, which cannot match an expected
// refusal.
std::string nifti_error_of(const std::string& path) {
    try {
        dorv::load_nifti_ras(path);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

// -k keeps the plain input and -f overwrites an older .gz. The check is EXPECT because ASSERT
// cannot be used in a function that returns a value.
std::string gzip_file(const std::string& path) {
    const auto r = kor_test::run_command({"gzip", "-kf", path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return path + ".gz";
}

}  // namespace

TEST(NiftiRead, EveryDatatypeConvertsToFloat) {
    ScratchDir dir;
    struct Case {
        int16_t datatype, bitpix;
        std::string payload;
        std::vector<float> want;
    };
    // Wants are the nearest floats. 16777217 is 2^24 + 1, halfway between two floats, and goes to
    // the even one, 16777216; 2147483647 rounds up to 2^31; the double 1e300 is beyond float range
    // and becomes infinity.
    const Case cases[] = {
        {2, 8, bytes_of(std::vector<uint8_t>{0, 7, 255}), {0, 7, 255}},
        {256, 8, bytes_of(std::vector<int8_t>{-128, 0, 127}), {-128, 0, 127}},
        {4, 16, bytes_of(std::vector<int16_t>{-32768, 1, 32767}), {-32768, 1, 32767}},
        {512, 16, bytes_of(std::vector<uint16_t>{0, 1, 65535}), {0, 1, 65535}},
        {8, 32, bytes_of(std::vector<int32_t>{-5, 16777217, 2147483647}),
         {-5, 16777216.0f, 2147483648.0f}},
        {768, 32, bytes_of(std::vector<uint32_t>{5, 4294967295u, 3}), {5, 4294967296.0f, 3}},
        {16, 32, bytes_of(std::vector<float>{-1.5f, 0.25f, 1e30f}), {-1.5f, 0.25f, 1e30f}},
        {64, 64, bytes_of(std::vector<double>{0.1, -2.0, 1e300}),
         {0.1f, -2.0f, std::numeric_limits<float>::infinity()}},
    };
    for (const Case& c : cases) {
        const auto path = write_tmp(dir, "t.nii", make_nifti(header3(3, 1, 1, c.datatype, c.bitpix), c.payload));
        const dorv::NiftiImage img = dorv::load_nifti_ras(path);
        // Exact comparison is intended: each stored value has one correctly rounded float, and
        // infinity equals itself.
        EXPECT_EQ(img.data, c.want) << "datatype " << c.datatype;
        EXPECT_EQ(img.datatype, c.datatype);
        // dims runs from the slowest axis to the fastest, so a file of 3 x 1 x 1 voxels reports
        // {1, 1, 3}.
        EXPECT_EQ(img.dims, (dorv::Dims3{1, 1, 3}));
    }
}

TEST(NiftiRead, MatrixFromSformQformOrPixdim) {
    ScratchDir dir;
    // One zero byte per voxel; the values do not matter because this test looks at geometry alone.
    const std::string payload(2 * 3 * 4, '\0');
    struct Case {
        const char* name;
        NiftiHeader h;
        dorv::Mat44 src;
        // Both are compared in canonical order: in the permuted case flip[0] is -1 because world x
        // comes from file axis 1 running backwards.
        dorv::Axes3 perm, flip;
        std::array<float, 3> voxel;
        std::array<float, 3> origin;  // canonical translation
    };
    std::vector<Case> cases;
    {
        NiftiHeader h = header3(2, 3, 4);
        h.sform_code = 1;
        h.qform_code = 1;  // the sform wins
        // This quaternion would turn x and y around, so unflipped axes in the result prove that
        // the qform was not used.
        h.quatern = {0, 0, 1};
        cases.push_back({"identity sform", h, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},
                         {0, 1, 2}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}});
    }
    {
        NiftiHeader h = header3(2, 3, 4);
        h.qform_code = 1;
        h.sform_code = -1;  // negative codes count as absent
        h.quatern = {0, 0, 1};  // 180 degrees about z: x -> -x, y -> -y
        h.qoffset = {10, 20, 30};
        h.pixdim = {1, 2, 3, 4, 0, 0, 0, 0};
        // A flipped axis starts at its former last voxel, so the origin moves by (n - 1) spacings:
        // x is 10 - 2 * (2 - 1) = 8 and y is 20 - 3 * (3 - 1) = 14.
        cases.push_back({"qform 180 about z", h,
                         {-2, 0, 0, 10, 0, -3, 0, 20, 0, 0, 4, 30, 0, 0, 0, 1},
                         {0, 1, 2}, {-1, -1, 1}, {2, 3, 4}, {10 - 2, 20 - 6, 30}});
    }
    {
        NiftiHeader h = header3(2, 3, 4);
        h.qform_code = 2;
        h.pixdim = {-1, 1, 1, 2, 0, 0, 0, 0};  // qfac -1 negates z
        // Four slices at -2 put the last one at z = -2 * 3 = -6, which becomes the canonical
        // origin. The voxel size stays positive.
        cases.push_back({"qform qfac -1", h, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -2, 0, 0, 0, 0, 1},
                         {0, 1, 2}, {1, 1, -1}, {1, 1, 2}, {0, 0, -6}});
    }
    {
        NiftiHeader h = header3(2, 3, 4);
        h.pixdim = {0, -2, 1, 1, 0, 0, 0, 0};  // no codes: pixdim as is
        // The sign of pixdim[1] survives into the source matrix and shows up as a flip of x, while
        // the reported size is 2.
        cases.push_back({"negative pixdim", h, {-2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},
                         {0, 1, 2}, {-1, 1, 1}, {2, 1, 1}, {-2, 0, 0}});
    }
    {
        NiftiHeader h = header3(2, 3, 4);
        h.sform_code = 4;
        h.srow = {0, -3, 0, 5, 2, 0, 0, 6, 0, 0, 1, 7};  // permuted and flipped
        // World x is -3 * j + 5 with j up to 2, so the canonical x origin is 5 - 6 = -1. Sizes are
        // in world order: 3 comes from file axis 1 and 2 from file axis 0.
        cases.push_back({"permuted sform", h, {0, -3, 0, 5, 2, 0, 0, 6, 0, 0, 1, 7, 0, 0, 0, 1},
                         {1, 0, 2}, {-1, 1, 1}, {3, 2, 1}, {5 - 6, 6, 7}});
    }
    for (const Case& c : cases) {
        const auto path = write_tmp(dir, "m.nii", make_nifti(c.h, payload));
        const dorv::NiftiImage img = dorv::load_nifti_ras(path);
        // src_affine is the matrix as the header gives it, before any reorientation; affine below
        // is the canonical one.
        for (int i = 0; i < 16; ++i) EXPECT_NEAR(img.src_affine[i], c.src[i], 1e-6) << c.name << " " << i;
        EXPECT_EQ(img.perm, c.perm) << c.name;
        EXPECT_EQ(img.flip, c.flip) << c.name;
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(img.voxel_size[a], c.voxel[a], 1e-6) << c.name;
        // Elements 3, 7 and 11 are the translation column of a row-major 4 x 4 matrix.
        EXPECT_NEAR(img.affine[3], c.origin[0], 1e-5) << c.name;
        EXPECT_NEAR(img.affine[7], c.origin[1], 1e-5) << c.name;
        EXPECT_NEAR(img.affine[11], c.origin[2], 1e-5) << c.name;
        // Unlike dims, src_dims keeps the order of the file header, fastest axis first.
        EXPECT_EQ(img.src_dims, (dorv::Dims3{2, 3, 4}));
    }
}

TEST(NiftiRead, FlippedAxisReversesVoxels) {
    ScratchDir dir;
    NiftiHeader h = header3(3, 2, 1);
    // No sform or qform code is set, so the negative x spacing alone causes the flip.
    h.pixdim = {0, -1, 1, 1, 0, 0, 0, 0};
    const auto path = write_tmp(dir, "f.nii", make_nifti(h, bytes_of(std::vector<uint8_t>{1, 2, 3, 4, 5, 6})));
    const dorv::NiftiImage img = dorv::load_nifti_ras(path);
    // Each row of three is reversed in place, 1 2 3 to 3 2 1 and 4 5 6 to 6 5 4, while the order
    // of the rows along y stays.
    EXPECT_EQ(img.data, (std::vector<float>{3, 2, 1, 6, 5, 4}));
}

TEST(NiftiRead, DataOffsets) {
    ScratchDir dir;
    const std::string payload = bytes_of(std::vector<uint8_t>{9, 8});
    // vox_offset is what the header claims; data_at is where make_nifti really puts the payload.
    struct Case {
        float vox_offset;
        size_t data_at;
    };
    // 0 means 352; fractions truncate; extension gaps are skipped; odd offsets
    // of wide elements still read correctly.
    for (const Case c : {Case{0, 352}, Case{352.7f, 352}, Case{400, 400}, Case{353, 353}}) {
        NiftiHeader h = header3(2, 1, 1);
        h.vox_offset = c.vox_offset;
        const auto path = write_tmp(dir, "o.nii", make_nifti(h, payload, c.data_at));
        EXPECT_EQ(dorv::load_nifti_ras(path).data, (std::vector<float>{9, 8})) << c.vox_offset;
    }
    // "ni1" (a header meant for a pair of files) still takes the voxels from this file.
    NiftiHeader pair = header3(2, 1, 1);
    // Copies four bytes so that the terminating zero lands in the magic field as well.
    std::memcpy(pair.magic, "ni1", 4);
    EXPECT_EQ(dorv::load_nifti_ras(write_tmp(dir, "ni1.nii", make_nifti(pair, payload))).data,
              (std::vector<float>{9, 8}));
    // Two-byte elements starting at the odd offset 355. Both bytes of -300 and 300 matter, so a
    // start that is off by one byte would change the values.
    NiftiHeader h = header3(2, 1, 1, 4, 16);
    h.vox_offset = 355;
    const auto path = write_tmp(dir, "odd.nii", make_nifti(h, bytes_of(std::vector<int16_t>{-300, 300}), 355));
    EXPECT_EQ(dorv::load_nifti_ras(path).data, (std::vector<float>{-300, 300}));
}

TEST(NiftiRead, Scaling) {
    ScratchDir dir;
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float slope, inter, want;
    };
    // The stored voxel is 3, so {2, 1} gives 2 * 3 + 1 = 7 and {0.5, -1} gives 0.5. A slope of 0
    // turns scaling off as a whole: {0, 5} gives 3, not 5 or 8. The same holds for a NaN slope,
    // where the intercept 1 is dropped too.
    const Case cases[] = {
        {2, 1, 7},    {1, 0, 3},   {0, 5, 3},       {0.5f, -1, 0.5f},
        {nan, 1, 3},  // a non-finite slope means no scaling
        {inf, 0, 3},  {2, nan, 6},  // a non-finite intercept counts as 0
        {2, -inf, 6},
    };
    for (const Case& c : cases) {
        NiftiHeader h = header3(1, 1, 1);
        h.scl_slope = c.slope;
        h.scl_inter = c.inter;
        const auto path = write_tmp(dir, "s.nii", make_nifti(h, std::string(1, '\3')));
        EXPECT_EQ(dorv::load_nifti_ras(path).data[0], c.want) << c.slope << " " << c.inter;
    }
}

TEST(NiftiRead, DimZeroAndFourthDimension) {
    ScratchDir dir;
    NiftiHeader h = header3(2, 1, 1);
    h.dim = {5, 2, 1, 1, 1, 1, 1, 1};  // extra dimensions of size 1 read as 3-D
    EXPECT_EQ(dorv::load_nifti_ras(write_tmp(dir, "a.nii", make_nifti(h, "ab"))).data.size(), 2u);
    // Two bytes are supplied, enough for 2 x 1 x 1 but not for four such volumes, so counting
    // dim[4] could not go unnoticed.
    h.dim = {3, 2, 1, 1, 4, 1, 1, 1};  // dim[0] 3 ignores dim[4]
    EXPECT_EQ(dorv::load_nifti_ras(write_tmp(dir, "b.nii", make_nifti(h, "ab"))).data.size(), 2u);
    // An extent of zero is a valid, empty image: no error, no voxels.
    h.dim = {3, 0, 1, 1, 1, 1, 1, 1};
    EXPECT_TRUE(dorv::load_nifti_ras(write_tmp(dir, "c.nii", make_nifti(h, ""))).data.empty());
}

TEST(NiftiRead, GzipByContentAndMultiMember) {
    ScratchDir dir;
    std::vector<uint8_t> vox(40 * 30 * 20);
    // The pattern repeats every 251 voxels, which does not line up with rows of 40 or slices of
    // 1200, so a lost or repeated stretch at the member boundary shifts the values and is seen.
    for (size_t i = 0; i < vox.size(); ++i) vox[i] = static_cast<uint8_t>((i * 7) % 251);
    const std::string file = make_nifti(header3(40, 30, 20), bytes_of(vox));
    const std::vector<float> want(vox.begin(), vox.end());

    // Two gzip members whose outputs concatenate to the file, written as ".nii".
    const auto a = write_tmp(dir, "part1", file.substr(0, 1000));
    const auto b = write_tmp(dir, "part2", file.substr(1000));
    // The gzip format allows members to be joined end to end; the decoded file is their outputs in
    // the same order.
    const std::string gz = kor_test::read_file(gzip_file(a)) + kor_test::read_file(gzip_file(b));
    EXPECT_EQ(dorv::load_nifti_ras(write_tmp(dir, "multi.nii", gz)).data, want);
    // A plain file named .nii.gz is read without decoding.
    EXPECT_EQ(dorv::load_nifti_ras(write_tmp(dir, "plain.nii.gz", file)).data, want);
    // Trailing zeros behind the last member are ignored.
    EXPECT_EQ(dorv::load_nifti_ras(write_tmp(dir, "pad.nii.gz", gz + std::string(16, '\0'))).data,
              want);

    std::string bad = gz;
    // Changes one byte in the compressed stream. Even if the stream could still be inflated, the
    // checksum of the member would no longer match.
    bad[bad.size() / 3] ^= 0x55;
    const std::string bad_path = write_tmp(dir, "bad.nii.gz", bad);
    EXPECT_EQ(nifti_error_of(bad_path), bad_path + ": gzip decode failed (corrupt stream)");
    // Removes the 8-byte trailer of the second member together with the end of its compressed
    // data.
    const std::string cut = gz.substr(0, gz.size() - 30);
    const std::string cut_path = write_tmp(dir, "cut.nii.gz", cut);
    EXPECT_EQ(nifti_error_of(cut_path), cut_path + ": gzip decode failed (corrupt stream)");
}

TEST(NiftiRead, GzipClaimingMoreThanDeflateCanHoldIsRefusedUpFront) {
    ScratchDir dir;
    const std::string file = make_nifti(header3(4, 4, 4), std::string(64, '\1'));
    std::string gz = kor_test::read_file(gzip_file(write_tmp(dir, "x.nii", file)));
    // The last four bytes of a gzip member hold its uncompressed length modulo 2^32. This claims
    // 4294967280 bytes, while deflate expands at most about 1032 times and the real content is a
    // header and 64 voxels.
    const uint32_t lie = 0xFFFFFFF0u;
    std::memcpy(&gz[gz.size() - 4], &lie, 4);
    const std::string lie_path = write_tmp(dir, "lie.nii.gz", gz);
    EXPECT_EQ(nifti_error_of(lie_path), lie_path + ": gzip decode failed (corrupt stream)");
}

TEST(NiftiRead, Refusals) {
    ScratchDir dir;
    // All cases share one path, since the path is the prefix of each expected message.
    const std::string p = (dir / "e.nii").string();
    struct Case {
        const char* name;
        std::string bytes;
        std::string want;
    };
    std::vector<Case> cases;
    // One byte less than the 348 of a NIfTI-1 header.
    cases.push_back({"short", std::string(347, '\0'),
                     "file too short to contain a NIfTI-1 header"});
    {
        NiftiHeader h = header3(2, 2, 2);
        // 348 is 0x0000015C; with its bytes reversed it reads as 0x5C010000 = 1543569408, the
        // number in the message.
        h.sizeof_hdr = 0x5C010000;  // 348 byte-swapped
        cases.push_back({"swapped", make_nifti(h, std::string(8, '\0')),
                         "byte-swapped NIfTI not supported (sizeof_hdr=1543569408)"});
        h.sizeof_hdr = 540;
        cases.push_back({"nifti2", make_nifti(h, std::string(8, '\0')),
                         "NIfTI-2 is not supported (sizeof_hdr=540)"});
        // 540 is 0x0000021C, reversed 0x1C020000 = 469893120. The version is reported here rather
        // than the byte order.
        h.sizeof_hdr = 0x1C020000;  // 540 byte-swapped
        cases.push_back({"big-endian nifti2", make_nifti(h, std::string(8, '\0')),
                         "NIfTI-2 is not supported (sizeof_hdr=469893120)"});
        // 400 bytes pass the length check, so the refusal comes from the first field, where four
        // 'x' characters read as 0x78787878.
        cases.push_back({"random bytes", std::string(400, 'x'),
                         "not a NIfTI-1 file (sizeof_hdr=2021161080)"});
    }
    {
        NiftiHeader h = header3(2, 2, 2);
        std::memcpy(h.magic, "ni2", 4);
        cases.push_back({"magic", make_nifti(h, std::string(8, '\0')),
                         "not a NIfTI-1 image (bad magic)"});
    }
    {
        NiftiHeader h = header3(2, 2, 2);
        h.dim[0] = 2;
        cases.push_back({"2d", make_nifti(h, std::string(8, '\0')), "NIfTI must be at least 3D"});
        // The 24 bytes are complete data for three volumes of 8 voxels, so truncation cannot be
        // the reason for refusing.
        h.dim = {4, 2, 2, 2, 3, 1, 1, 1};
        cases.push_back({"4d", make_nifti(h, std::string(24, '\0')),
                         "4D NIfTI not supported; use a 3D volume"});
        // Only the first of the volumes along dims 5..7 would be read.
        h.dim = {7, 2, 2, 2, 1, 1, 3, 1};
        // dim[4] is 1 here, so the 4D check does not apply and the message has to name the
        // dimension above 1.
        cases.push_back({"7d", make_nifti(h, std::string(24, '\0')),
                         "NIfTI of 7 dimensions holds more than one volume (dim[6] = 3); use a 3D volume"});
        h.dim = {8, 2, 2, 2, 1, 1, 1, 1};
        cases.push_back({"dim[0] 8", make_nifti(h, std::string(8, '\0')),
                         "NIfTI header: dim[0] = 8 is above 7 dimensions"});
    }
    {
        NiftiHeader h = header3(2, 2, 2);
        h.vox_offset = 0;
        // An offset of 0 stands for 352, which already lies past the end of a file cut to 348
        // bytes.
        cases.push_back({"348 bytes, data past end", make_nifti(h, "").substr(0, 348),
                         "NIfTI file truncated: data extends past EOF"});
        cases.push_back({"one voxel short", make_nifti(h, std::string(7, '\0')),
                         "NIfTI file truncated: data extends past EOF"});
        h.vox_offset = 1e9f;
        // The payload stays at byte 352 while the header points a billion bytes further on.
        cases.push_back({"offset past end", make_nifti(h, std::string(8, '\0'), 352),
                         "NIfTI file truncated: data extends past EOF"});
    }
    {
        // bitpix smaller than the element: the element width still bounds the read.
        NiftiHeader h = header3(2, 2, 2, 64, 8);
        // Eight doubles need 64 bytes. Going by bitpix they would need 8, exactly what is
        // supplied, so a size check based on bitpix would let the read run past the end.
        cases.push_back({"bitpix below element width", make_nifti(h, std::string(8, '\0')),
                         "NIfTI file truncated: data extends past EOF"});
    }
    {
        NiftiHeader h = header3(2, 2, 2, 128, 24);
        // 2 * 2 * 2 voxels of 3 bytes fill the 24 bytes, so the size check passes and the datatype
        // is what gets refused. With 2 bytes, the next case, the size is reported first.
        cases.push_back({"rgb after size check", make_nifti(h, std::string(24, '\0')),
                         "unsupported NIfTI datatype: 128"});
        cases.push_back({"size check first", make_nifti(h, std::string(2, '\0')),
                         "NIfTI file truncated: data extends past EOF"});
    }
    {
        NiftiHeader h = header3(-2, -2, 2);  // product positive
        // -2 * -2 * 2 is 8, which matches the payload; a check on the product alone would accept
        // this header.
        cases.push_back({"negative dims", make_nifti(h, std::string(8, '\0')),
                         "NIfTI header: negative voxel count (dim = -2 -2 2)"});
    }
    {
        NiftiHeader h = header3(2, 2, 2);
        h.vox_offset = -8;
        cases.push_back({"negative offset", make_nifti(h, std::string(8, '\0'), 352),
                         "NIfTI header: vox_offset -8.000000 is not a valid byte offset"});
    }
    {
        NiftiHeader h = header3(2, 2, 2);
        h.sform_code = 1;
        // One infinite element is enough to refuse the matrix.
        h.srow[0] = std::numeric_limits<float>::infinity();
        cases.push_back({"infinite sform", make_nifti(h, std::string(8, '\0')),
                         "NIfTI header: voxel-to-world matrix (srow) is not finite"});
    }
    for (const Case& c : cases) {
        kor_test::write_file(p, c.bytes);
        EXPECT_EQ(nifti_error_of(p), p + ": " + c.want) << c.name;
    }
    // The reason in parentheses is the system's text for a file that does not exist.
    EXPECT_EQ(nifti_error_of((dir / "missing.nii").string()),
              (dir / "missing.nii").string() + ": cannot open (No such file or directory)");
}

TEST(NiftiRead, QuaternSpecialCases) {
    dorv::Mat44 m{};
    // |(b,c,d)| >= 1: normalised, a = 0; spacing 0 becomes 1.
    dorv::quatern_to_mat44(2, 0, 0, 1, 2, 3, 0, -1, 2, 1, m);
    // (2, 0, 0) is scaled to (1, 0, 0), a half turn about x that negates y and z. The spacing of
    // -1 also counts as 1: y gets -1 * 1 = -1, where a signed spacing would have given +1. The z
    // spacing 2 gives -2.
    const dorv::Mat44 want{1, 0, 0, 1, 0, -1, 0, 2, 0, 0, -2, 3, 0, 0, 0, 1};
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(m[i], want[i], 1e-6) << i;
}

TEST(NiftiRead, SharedEdgeSamples) {
    const auto standard = kor_test::shared_data("nifti-edge/standard.nii.gz");
    KOR_REQUIRE_FILE(standard);
    const dorv::NiftiImage img = dorv::load_nifti_ras(standard.string());
    EXPECT_EQ(img.src_dims, (dorv::Dims3{4, 5, 7}));
    // 4 * 5 * 7 voxels.
    EXPECT_EQ(img.data.size(), 140u);
    struct Refused {
        const char* rel;
        std::string want;  // after the path and ": "
    };
    const Refused refused[] = {
        {"nifti-edge/anatomical.nii", "byte-swapped NIfTI not supported (sizeof_hdr=1543569408)"},
        {"nifti-edge/example_nifti2.nii.gz", "NIfTI-2 is not supported (sizeof_hdr=540)"},
        {"nifti-edge/example4d.nii.gz", "4D NIfTI not supported; use a 3D volume"},
        {"nifti-edge/functional.nii", "4D NIfTI not supported; use a 3D volume"},
    };
    // The samples come with standard.nii.gz, which is here: all of them must be.
    size_t compared = 0;
    for (const Refused& r : refused) {
        const auto p = kor_test::shared_data(r.rel);
        // An empty path means the sample is not there. It is noted and skipped so that the
        // remaining samples are still compared.
        if (p.empty()) {
            kor_test::missing_case(r.rel);
            continue;
        }
        EXPECT_EQ(nifti_error_of(p.string()), p.string() + ": " + r.want) << r.rel;
        ++compared;
    }
    // Fails when any sample was skipped above, so a partial set cannot pass unnoticed.
    EXPECT_EQ(compared, std::size(refused));
}

// The atlas recompressed as several gzip members reads as the single-member one.
TEST(NiftiRead, SharedMultiMemberSample) {
    const auto multi = kor_test::shared_data("nifti-edge/JHU-2mm-multimember.nii.gz");
    const auto single = kor_test::shared_data("labels/JHU-WhiteMatter-labels-2mm.nii.gz");
    KOR_REQUIRE_FILE(multi);
    KOR_REQUIRE_FILE(single);
    const dorv::NiftiImage m = dorv::load_nifti_ras(multi.string());
    EXPECT_EQ(m.data, dorv::load_nifti_ras(single.string()).data);
    // Keeps the comparison from passing on two empty images.
    EXPECT_GT(m.data.size(), 100000u);
}
