// Probability maps from NIfTI-1 files, and the test that tells a map from
// a label image. Hand-built headers show each header rule; gzip copies are
// made by the system gzip.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <zlib.h>

#include "support/kor_test_support.h"
#include "tpm_test_util.h"
#include "volume/detail/tpm_read.h"
#include "volume/kor_tpm.h"
#include "volume_fixtures.h"

using kor_test::ScratchDir;
using tpm_test::error_of;

namespace {

// A 4-D header of nx x ny x nz x nchan elements of the given type.
vol_test::NiftiHeader header4(int16_t nx, int16_t ny, int16_t nz, int16_t nchan,
                              int16_t datatype = 16, int16_t bitpix = 32) {
    vol_test::NiftiHeader h;
    // dim[0] is the number of dimensions and dim[4] the channel count; the tests below edit these
    // entries to turn a valid map into something else.
    h.dim = {4, nx, ny, nz, nchan, 1, 1, 1};
    // The defaults 16 and 32 are NIfTI's code and bit width for float32. A test that passes
    // another type has to give the matching width as well.
    h.datatype = datatype;
    h.bitpix = bitpix;
    return h;
}

// 2 x 3 x 2 voxels, 2 channels: value n at file index n (x fastest, channel last).
std::vector<float> ramp(size_t n) {
    std::vector<float> v(n);
    // All values differ, so a reader that swapped axes or channels could not produce an equal
    // vector.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) / 100.0f;
    return v;
}

std::string write(const ScratchDir& dir, const std::string& name, const std::string& bytes) {
    const auto p = (dir / name).string();
    kor_test::write_file(p, bytes);
    return p;
}

std::string gzip_copy(const std::string& path, const std::string& to) {
    // With -c gzip writes to standard output and leaves the source in place, so a test can load
    // both the plain and the compressed file.
    const auto r = kor_test::run_command({"/bin/sh", "-c", "gzip -c '" + path + "' > '" + to + "'"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return to;
}

}  // namespace

TEST(TpmNifti, VoxelsStayInFileOrderWithTheSformAndEmptyNames) {
    ScratchDir dir;
    vol_test::NiftiHeader h = header4(2, 3, 2, 2);
    h.sform_code = 1;
    // The rows swap the axes and flip one: the first voxel axis runs along -y with length 1.2, the
    // second along z with 1.2, the third along x with 1.5. A reader that assumed a diagonal matrix
    // would fail here.
    h.srow = {0, 0, 1.5f, -90, -1.2f, 0, 0, 126, 0, 1.2f, 0, -72};
    h.qform_code = 1;  // never used
    h.quatern = {0.5f, 0.5f, 0.5f};
    // 2 x 3 x 2 voxels times 2 channels make 24 values.
    const std::vector<float> v = ramp(24);
    const std::string plain = write(dir, "m.nii", vol_test::make_nifti(h, vol_test::bytes_of(v)));
    // The upper-case ending also checks that the extension is matched without regard to case.
    const std::string gz = gzip_copy(plain, (dir / "m.NII.GZ").string());
    for (const std::string& p : {plain, gz}) {
        SCOPED_TRACE(p);
        ASSERT_TRUE(tn::is_tpm_file(p));
        const tn::Tpm t = tn::load_tpm(p);
        EXPECT_EQ(t.nx, 2);
        EXPECT_EQ(t.ny, 3);
        EXPECT_EQ(t.nz, 2);
        EXPECT_EQ(t.nchan, 2);
        EXPECT_EQ(t.prob, v);
        const double srow[12] = {0, 0, 1.5f, -90, -1.2f, 0, 0, 126, 0, 1.2f, 0, -72};
        // Exact comparison works because both sides are the same float widened to double.
        for (int i = 0; i < 12; ++i) EXPECT_EQ(t.affine[i], srow[i]) << i;
        EXPECT_EQ(t.affine[12], 0);
        EXPECT_EQ(t.affine[15], 1);
        // The edges are the lengths of the matrix columns. They need a tolerance because 1.2f is
        // not exactly 1.2.
        EXPECT_NEAR(t.voxel_size[0], 1.2, 1e-6);
        EXPECT_NEAR(t.voxel_size[1], 1.2, 1e-6);
        EXPECT_NEAR(t.voxel_size[2], 1.5, 1e-6);
        // The NIfTI map gets one empty name per channel, so names stays as long as nchan.
        EXPECT_EQ(t.names, std::vector<std::string>(2, ""));
    }
}

TEST(TpmNifti, PixdimGivesTheMatrixWithoutAnSform) {
    ScratchDir dir;
    vol_test::NiftiHeader h = header4(1, 1, 1, 2);
    // The negative edge must come out as 2: the sign is dropped both in voxel_size and in the
    // matrix.
    h.pixdim = {1, -2, 2, 3, 0, 0, 0, 0};
    h.qform_code = 1;
    // This quaternion is a half turn about z, which would make the first two diagonal entries
    // negative if the qform were applied. The plain diagonal expected below shows that it is not,
    // even with qform_code set.
    h.quatern = {0, 0, 1};
    const tn::Tpm t = tn::load_tpm(write(dir, "m.nii", vol_test::make_nifti(h, vol_test::bytes_of(ramp(2)))));
    EXPECT_EQ(t.voxel_size, (std::array<double, 3>{2, 2, 3}));
    EXPECT_EQ(t.affine, (std::array<double, 16>{2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1}));
}

TEST(TpmNifti, ScalingAndDataOffset) {
    ScratchDir dir;
    const float nan = std::nanf(""), inf = INFINITY;
    // Every row follows expect = raw * slope + inter after the replacements noted beside it. With
    // slope inf and inter 1, the slope counts as 1 and 0.25 becomes 1.25.
    const struct {
        float slope, inter, vox_offset;
        float raw, expect;
    } cases[] = {
        {0, 0.5f, 352, 0.25f, 0.75f},   // slope 0 means 1; the intercept still adds
        {2, 0, 352, 0.25f, 0.5f},
        {nan, 0, 352, 0.25f, 0.25f},     // a slope that is no number means 1
        {inf, 1, 352, 0.25f, 1.25f},
        {1, nan, 352, 0.25f, 0.25f},     // a non-finite intercept counts as 0
        {1, 0, 0, 0.25f, 0.25f},         // vox_offset 0: the voxels start at 352
        {1, 0, 400, 0.25f, 0.25f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.slope << " " << c.inter << " " << c.vox_offset);
        vol_test::NiftiHeader h = header4(1, 1, 1, 2);
        h.scl_slope = c.slope;
        h.scl_inter = c.inter;
        h.vox_offset = c.vox_offset;
        const std::string p = write(dir, "m.nii", vol_test::make_nifti(h, vol_test::bytes_of(std::vector<float>{c.raw, c.raw})));
        const tn::Tpm t = tn::load_tpm(p);
        // Both channels hold the same raw value, so the scaling has to reach the second channel
        // too.
        EXPECT_EQ(t.prob, (std::vector<float>{c.expect, c.expect}));
    }
    // int16 0..500 with slope 0.002 is 0..1.
    vol_test::NiftiHeader h = header4(3, 1, 1, 2, 4, 16);
    h.scl_slope = 0.002f;
    // 250 * 0.002 gives 0.5. The slope is not exact in float32, hence the tolerance in the
    // comparison.
    const std::vector<int16_t> raw = {0, 250, 500, 500, 250, 0};
    const tn::Tpm t = tn::load_tpm(write(dir, "i.nii", vol_test::make_nifti(h, vol_test::bytes_of(raw))));
    for (size_t i = 0; i < raw.size(); ++i) EXPECT_NEAR(t.prob[i], raw[i] / 500.0, 1e-6);
}

TEST(TpmNifti, EveryElementType) {
    ScratchDir dir;
    // The file holds 2 voxels in 2 channels, so each call must supply exactly four elements of the
    // type it names.
    auto load_one = [&](int16_t datatype, int16_t bitpix, const std::string& bytes) {
        const std::string p = write(dir, "e.nii", vol_test::make_nifti(header4(2, 1, 1, 2, datatype, bitpix), bytes));
        return tn::load_tpm(p).prob;
    };
    // 200 does not fit a signed byte, so reading uint8 data as int8 would show up as -56.
    const std::vector<float> expect = {0, 1, 200, 3};
    EXPECT_EQ(load_one(16, 32, vol_test::bytes_of(expect)), expect);
    EXPECT_EQ(load_one(64, 64, vol_test::bytes_of(std::vector<double>{0, 1, 200, 3})), expect);
    EXPECT_EQ(load_one(2, 8, vol_test::bytes_of(std::vector<uint8_t>{0, 1, 200, 3})), expect);
    // -56 has the same bit pattern as the 200 of the uint8 case; only the datatype code tells them
    // apart.
    EXPECT_EQ(load_one(256, 8, vol_test::bytes_of(std::vector<int8_t>{0, 1, -56, 3})),
              (std::vector<float>{0, 1, -56, 3}));
    EXPECT_EQ(load_one(512, 16, vol_test::bytes_of(std::vector<uint16_t>{0, 1, 200, 3})), expect);
    EXPECT_EQ(load_one(4, 16, vol_test::bytes_of(std::vector<int16_t>{0, 1, 200, 3})), expect);
    // 4000000000 lies above the int32 range and would turn negative if read as signed. It is
    // exactly representable in float32, so equality holds.
    EXPECT_EQ(load_one(768, 32, vol_test::bytes_of(std::vector<uint32_t>{0, 1, 4000000000u, 3})),
              (std::vector<float>{0, 1, 4e9f, 3}));
    EXPECT_EQ(load_one(8, 32, vol_test::bytes_of(std::vector<int32_t>{0, 1, 200, 3})), expect);
}

TEST(TpmNifti, BadFilesAreRefusedNamingTheFile) {
    ScratchDir dir;
    const std::string two = vol_test::bytes_of(std::vector<float>{0.5f, 0.5f});
    // Starts from a valid file of 352 + 8 bytes and changes one thing, so each message below comes
    // from that edit or from the shortening by substr. At 347 bytes the header is incomplete, at
    // 351 the data start is not reached, and at 359 the last float lacks a byte.
    auto with = [&](auto edit) {
        vol_test::NiftiHeader h = header4(1, 1, 1, 2);
        edit(h);
        return vol_test::make_nifti(h, two);
    };
    const std::string p = (dir / "bad.nii").string();
    // The whole message is compared, so a change of wording in the reader has to be made here too.
    // 1543569408 is 348 with its bytes reversed. The voxel count leaves out the channels: 32767 *
    // 32767 * 5 = 5368381445, above the limit of 2^31 - 1.
    const struct {
        std::string bytes, expect;
    } cases[] = {
        {with([](auto&) {}).substr(0, 347), p + ": file too short to contain a NIfTI-1 header"},
        {with([](auto&) {}).substr(0, 351), "NIfTI: truncated data in " + p},
        {with([](auto& h) { h.sizeof_hdr = 1543569408; }), p + ": byte-swapped NIfTI not supported (sizeof_hdr=1543569408)"},
        {with([](auto& h) { h.magic[1] = 'x'; }), p + ": not a NIfTI-1 image (bad magic)"},
        {with([](auto& h) { h.datatype = 128; }), "unsupported NIfTI datatype 128"},
        {with([](auto&) {}).substr(0, 352 + 7), "NIfTI: truncated data in " + p},
        {with([](auto& h) { h.dim[2] = -3; }), p + ": NIfTI header: negative voxel count (dim = 1 -3 1)"},
        {with([](auto& h) { h.vox_offset = -4; }), p + ": NIfTI header: vox_offset -4.000000 is not a valid byte offset"},
        {with([](auto& h) { h.pixdim[2] = 0; }), p + ": voxel size 1.000000 x 0.000000 x 1.000000 mm: every edge must be finite and above 0"},
        {with([](auto& h) { h.pixdim[3] = std::nanf(""); }), p + ": voxel size 1.000000 x 1.000000 x nan mm: every edge must be finite and above 0"},
        {with([](auto& h) { h.dim = {4, 32767, 32767, 5, 2, 1, 1, 1}; }),
         p + ": NIfTI header: 5368381445 voxels (dim = 32767 32767 5); korvane reads at most 2147483647"},
    };
    for (const auto& c : cases) {
        kor_test::write_file(p, c.bytes);
        EXPECT_EQ(error_of([&] { tn::load_tpm(p); }), c.expect);
    }
    EXPECT_EQ(error_of([&] { tn::load_tpm((dir / "none.nii").string()); }),
              (dir / "none.nii").string() + ": cannot open (No such file or directory)");
    // A device is no input (a link to /dev/zero would be read without end).
    std::filesystem::create_symlink("/dev/null", dir / "dev.nii");
    EXPECT_EQ(error_of([&] { tn::load_tpm((dir / "dev.nii").string()); }),
              (dir / "dev.nii").string() + ": not a regular file (a character device); korvane reads files and pipes");
    // No m.tpm was ever written, so this message also shows that the extension is judged before
    // the file is opened.
    EXPECT_EQ(error_of([&] { tn::load_tpm((dir / "m.tpm").string()); }),
              "unsupported TPM extension (want .jnii/.bnii/.nii/.nii.gz): " + (dir / "m.tpm").string());
    // The explicit length keeps the zero byte inside the string; without it the text would end
    // after three bytes. The first bytes are a valid gzip magic and method, so the failure comes
    // from decoding.
    kor_test::write_file(dir / "c.nii.gz", std::string("\x1f\x8b\x08\x00garbage-garbage-garbage", 26));
    EXPECT_EQ(error_of([&] { tn::load_tpm((dir / "c.nii.gz").string()); }), "gzip decode failed (corrupt stream)");
    // Not a map: tn::NotATpm.
    for (auto dims : {std::array<int16_t, 8>{3, 1, 1, 2, 1, 1, 1, 1}, std::array<int16_t, 8>{4, 1, 1, 2, 1, 1, 1, 1}}) {
        vol_test::NiftiHeader h = header4(1, 1, 1, 2);
        // One header has three dimensions, the other four with a single channel. Both describe two
        // voxels, which matches the eight data bytes, so only the shape can be the reason for the
        // refusal.
        h.dim = dims;
        kor_test::write_file(p, vol_test::make_nifti(h, two));
        // The type is checked apart from the text, since error_of() reports any standard exception
        // alike.
        EXPECT_THROW(tn::load_tpm(p), tn::NotATpm);
        EXPECT_EQ(error_of([&] { tn::load_tpm(p); }), "not a 4-D TPM");
    }
}

TEST(TpmTest, TellsMapsFromOtherImagesAndNeverThrows) {
    ScratchDir dir;
    const std::string two = vol_test::bytes_of(std::vector<float>{0.5f, 0.5f});
    auto nifti = [&](std::array<int16_t, 8> dim) {
        vol_test::NiftiHeader h = header4(1, 1, 1, 2);
        h.dim = dim;
        return vol_test::make_nifti(h, two);
    };
    const std::string map = nifti({4, 1, 1, 1, 2, 1, 1, 1});
    // The header's dim[] starts at byte 40, so dim[4] takes bytes 48 and 49; the 49-byte file ends
    // in the middle of the channel count. A NIfTI file with one channel is no map, while for
    // JNIfTI four entries in Dim are enough, even with a last entry of 1.
    const struct {
        std::string name, bytes;
        bool is_map;
    } cases[] = {
        {"a.nii", map, true},
        {"b.tpm", map, false},
        {"c.nii", nifti({4, 1, 1, 1, 1, 1, 1, 1}), false},  // one channel
        {"d.nii", nifti({5, 1, 1, 1, 2, 1, 1, 1}), false},  // 5-D
        {"e.nii", map.substr(0, 49), false},
        {"f.nii", map.substr(0, 351), true},  // only dim[] is looked at
        {"g.nii.gz", "\x1f\x8b not gzip", false},
        {"h.jnii", R"({"NIFTIHeader": {"Dim": [181, 217, 181, 6]}})", true},
        {"i.jnii", R"({"NIFTIHeader": {"Dim": [181, 217, 181]}})", false},
        {"j.JNII", R"({"NIFTIHeader": {"Dim": [181, 217, 181, 1]}, "NIFTIData": {}})", true},  // the values are not examined
        {"k.jnii", R"({"NIFTIHeader": {"Dims": [181, 217, 181, 6]}})", false},
        {"l.bnii", "not bjdata", false},
    };
    for (const auto& c : cases) {
        const std::string p = write(dir, c.name, c.bytes);
        EXPECT_EQ(tn::is_tpm_file(p), c.is_map) << c.name;
    }
    // Uses the a.nii that the loop above has written, so it has to come after it.
    EXPECT_TRUE(tn::is_tpm_file(gzip_copy((dir / "a.nii").string(), (dir / "a.NII.GZ").string())));
    EXPECT_FALSE(tn::is_tpm_file((dir / "missing.nii").string()));
    // Here the whole file name is the extension, and no such file exists; the answer must be false
    // and not an exception.
    EXPECT_FALSE(tn::is_tpm_file(dir.path().string() + "/.nii"));
    // What passes the test may still fail to load.
    EXPECT_EQ(error_of([&] { tn::load_tpm((dir / "f.nii").string()); }), "NIfTI: truncated data in " + (dir / "f.nii").string());
    // Dim ends in 1, which is_tpm_file() accepts for JNIfTI but load_tpm() refuses.
    EXPECT_EQ(error_of([&] { tn::load_tpm((dir / "j.JNII").string()); }), "not a 4-D TPM");
}

// A gzip file is told by the NIfTI header at the front of its stream: the
// header fields of the gzip member (extra field, name, comment, header CRC)
// are stepped over, a stream of many blocks gives its header from the first
// ones, and a stream cut after its first blocks is still told by its header
// (loading it then fails). The system gzip makes the streams and checks the
// hand-flagged one.
TEST(TpmTest, GzipMapsAreToldByTheirHeader) {
    ScratchDir dir;
    // 48 x 48 x 48 x 2 floats of a scrambled ramp: some 900 KB, many blocks
    std::vector<float> v(48 * 48 * 48 * 2);
    uint32_t x = 12345;
    // The multiplication wraps modulo 2^32 by design. The shift leaves 24 bits, which a float
    // holds exactly, and the division by 2^24 brings them into 0 to just below 1. Such values
    // compress badly, which keeps the gzip stream long.
    for (float& f : v) f = static_cast<float>((x = x * 1103515245u + 12345u) >> 8) / 16777216.0f;
    const std::string big = vol_test::make_nifti(header4(48, 48, 48, 2), vol_test::bytes_of(v));
    // 48 x 48 x 96 is the same number of elements as the map's 48 x 48 x 48 x 2, so the same data
    // fits and only the header tells the two files apart.
    vol_test::NiftiHeader h3 = header4(48, 48, 96, 1);
    h3.dim[0] = 3;
    const std::string big3 = vol_test::make_nifti(h3, vol_test::bytes_of(v));
    auto gz = [&](const std::string& name, const std::string& bytes) {
        const std::string plain = write(dir, name, bytes);
        // With -n gzip stores no name, which leaves a fixed header of 10 bytes; the splice below
        // cuts at exactly that place.
        const auto r = kor_test::run_command({"/bin/sh", "-c", "gzip -n -1 -c '" + plain + "' > '" + plain + ".gz'"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return kor_test::read_file(plain + ".gz");
    };
    const std::string map_gz = gz("map.nii", big), vol_gz = gz("vol.nii", big3);
    // the same member with every optional header field set (FHCRC, FEXTRA,
    // FNAME, FCOMMENT), the header CRC the low half of its CRC-32
    std::string flagged = map_gz.substr(0, 10);
    // Byte 3 holds the flags: 2 + 4 + 8 + 16 = 0x1e.
    flagged[3] = 0x1e;
    // The fields must follow in the order the format fixes: extra field, name, comment. The extra
    // field starts with its length, 4, low byte first. The literal is split because a hex escape
    // would otherwise swallow the letters a and b as further digits.
    flagged += std::string("\x04\x00" "ab" "cd", 6) + "map.nii" + '\0' + "a comment" + '\0';
    // Taken before the CRC itself is appended, as it covers all header bytes in front of it. Its
    // low 16 bits follow, low byte first.
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(flagged.data()), static_cast<uInt>(flagged.size()));
    flagged += static_cast<char>(crc & 0xff);
    flagged += static_cast<char>((crc >> 8) & 0xff);
    // The compressed data and the trailer are taken over unchanged; the trailer's checksum covers
    // the uncompressed content, so the longer header does not affect it.
    flagged += map_gz.substr(10);
    const std::string flagged_path = write(dir, "flagged.nii.gz", flagged);
    const auto check = kor_test::run_command({"gzip", "-t", flagged_path});
    ASSERT_EQ(check.exit_code, 0) << "the hand-flagged member is no gzip file: " << check.err;
    // Guards the cut cases: half of the stream must still hold far more than the 352 bytes of the
    // NIfTI header.
    ASSERT_GT(map_gz.size(), 200000u);
    const struct {
        std::string name, bytes;
        bool is_map;
    } cases[] = {
        {"m.nii.gz", map_gz, true},
        {"v.nii.gz", vol_gz, false},
        {"flagged.nii.gz", flagged, true},
        {"cut.nii.gz", map_gz.substr(0, map_gz.size() / 2), true},
        {"flagged-cut.nii.gz", flagged.substr(0, flagged.size() / 2), true},
        {"header-only.nii.gz", map_gz.substr(0, 12), false},
    };
    // The 12-byte case has the gzip header and only two bytes of compressed data, too little to
    // yield dim[], so the answer is false.
    for (const auto& c : cases) {
        const std::string p = write(dir, c.name, c.bytes);
        EXPECT_EQ(tn::is_tpm_file(p), c.is_map) << c.name;
    }
    // Stepping over the optional fields must end at the right byte for loading as well, so every
    // value is compared.
    EXPECT_EQ(tn::load_tpm(flagged_path).prob, v);
    EXPECT_ANY_THROW(tn::load_tpm((dir / "cut.nii.gz").string()));
}
