// Probability maps from JNIfTI and BNIfTI documents: copies written by our
// writers and by Debian's python3-jdata load to the NIfTI's record bit for
// bit; the payload search, its guards, and the decoding rules.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "support/kor_test_support.h"
#include "tpm_test_util.h"
#include "volume/detail/tpm_read.h"
#include "volume/jnifti_io.h"
#include "volume/kor_tpm.h"
#include "volume/nifti_io.h"

using PlainJson = nlohmann::json;
using kor_test::ScratchDir;
using tpm_test::error_of;

namespace {

// A 5 x 4 x 3 map of 3 channels with random values, in a LAS-like grid.
tn::Tpm random_map() {
    tn::Tpm t;
    t.nx = 5;
    t.ny = 4;
    t.nz = 3;
    t.nchan = 3;
    // No names are set here, so the tests that care about channel names compare them apart from
    // the record. The fixed seed gives the same values on each run with the same standard library.
    t.affine = {-2, 0, 0, 90, 0, 2, 0, -126, 0, 0, 2.5, -72, 0, 0, 0, 1};
    t.voxel_size = {2, 2, 2.5};
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0, 1);
    // 5 * 4 * 3 voxels times 3 channels.
    t.prob.resize(180);
    for (float& v : t.prob) v = u(rng);
    // Negative zero compares equal to 0.0f but has its sign bit set, so only a bytewise comparison
    // notices a reader or writer that loses it.
    t.prob[3] = -0.0f;
    return t;
}

// Compares grid and values, not names: a NIfTI copy and a JNIfTI copy of one map may differ there.
// Matrix and voxel sizes must match exactly, without a tolerance.
void expect_same_map(const tn::Tpm& a, const tn::Tpm& b) {
    EXPECT_EQ(a.nx, b.nx);
    EXPECT_EQ(a.ny, b.ny);
    EXPECT_EQ(a.nz, b.nz);
    EXPECT_EQ(a.nchan, b.nchan);
    EXPECT_EQ(a.affine, b.affine);
    EXPECT_EQ(a.voxel_size, b.voxel_size);
    // Stops this helper when the lengths differ, because the memcmp below reads a.prob.size()
    // floats from both vectors.
    ASSERT_EQ(a.prob.size(), b.prob.size());
    EXPECT_EQ(std::memcmp(a.prob.data(), b.prob.data(), 4 * a.prob.size()), 0) << "bit for bit";
}

std::vector<uint8_t> zlib_packed(const std::vector<uint8_t>& raw) {
    // compressBound gives the worst-case size for the buffer. compress then overwrites n with the
    // bytes really used, and the resize cuts the rest off; without it the payload would carry
    // trailing bytes.
    uLongf n = compressBound(raw.size());
    std::vector<uint8_t> out(n);
    EXPECT_EQ(compress(out.data(), &n, raw.data(), raw.size()), Z_OK);
    out.resize(n);
    return out;
}

std::string write_bytes(const std::filesystem::path& p, const std::vector<uint8_t>& b) {
    kor_test::write_file(p, std::string(b.begin(), b.end()));
    return p.string();
}

// A BNIfTI document whose payload count is written with `marker` and the
// given count bytes, the payload bytes following.
std::vector<uint8_t> with_count(const PlainJson& doc, uint8_t marker, const std::vector<uint8_t>& count) {
    // With size and type both requested, the byte array starts with four bytes, '[', '$', the
    // element type and '#', and then its count. Keeping value_pos + 4 bytes therefore stops just
    // before the count's own marker, which is replaced together with the count. The payload from
    // data_pos on is copied unchanged, so the new count may contradict it.
    const std::vector<uint8_t> b = PlainJson::to_bjdata(doc, true, true);
    tn::detail::BjPayload p;
    EXPECT_TRUE(tn::detail::find_bj_payload(b.data(), b.size(), p));
    std::vector<uint8_t> out(b.begin(), b.begin() + static_cast<long>(p.value_pos + 4));
    out.push_back(marker);
    out.insert(out.end(), count.begin(), count.end());
    out.insert(out.end(), b.begin() + static_cast<long>(p.data_pos), b.end());
    return out;
}

// Copies the value in the host's byte order, which is the little-endian order BJData wants only on
// a little-endian machine.
template <class T>
std::vector<uint8_t> le(T v) {
    std::vector<uint8_t> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// Bytes this process has read so far.
uint64_t bytes_read() {
    // Each line of this Linux file is a name ending in a colon and a number. rchar counts what
    // read calls returned, whether or not the disk was touched, so cached data counts too. Without
    // the entry the result is 0.
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t v = 0;
    while (io >> key >> v)
        if (key == "rchar:") return v;
    return 0;
}

// Builds a uint8 document with the same sizes in the header and the data. The payload is not
// checked against them, so callers can make mismatched documents on purpose. nlohmann::json keeps
// its keys sorted, so when written out NIFTIData, payload included, comes before NIFTIHeader.
PlainJson small_doc(const std::vector<uint8_t>& payload, const char* key, PlainJson sizes) {
    PlainJson nd = {{"_ArrayType_", "uint8"}, {"_ArraySize_", sizes}};
    nd[key] = PlainJson::binary(payload);
    if (std::string(key) == "_ArrayZipData_") nd["_ArrayZipType_"] = "zlib";
    return {{"NIFTIHeader", {{"Dim", sizes}}}, {"NIFTIData", nd}};
}

}  // namespace

// The NIfTI round trip is checked first, so the loaded reference is known to equal the source map.
// Each JNIfTI copy is then held against that reference, and shuffling the bytes before compression
// must not change what is loaded.
TEST(TpmJnifti, OurWritersCopiesLoadAsTheNiftiRecord) {
    ScratchDir dir;
    const tn::Tpm t = random_map();
    const dorv::NiftiImage grid = tpm_test::file_grid(t);
    const auto nii = (dir / "m.nii.gz").string();
    dorv::save_nifti_tpm(nii, grid, t.prob.data(), t.nchan);
    const tn::Tpm ref = tn::load_tpm(nii);
    expect_same_map(ref, t);
    int compared = 0;
    for (const char* format : {"jnii", "bnii"})
        for (bool shuffle : {false, true}) {
            SCOPED_TRACE(testing::Message() << format << (shuffle ? " shuffled" : ""));
            const auto p = (dir / (std::string("m.") + format)).string();
            // Both shuffle settings write to the same path, so the second copy of a format
            // replaces the first after it has been checked.
            dorv::save_jnifti_tpm(p, grid, t.prob.data(), t.nchan, format, dorv::ClassSet::SPM6, shuffle);
            ASSERT_TRUE(tn::is_tpm_file(p));
            const tn::Tpm j = tn::load_tpm(p);
            expect_same_map(j, ref);
            EXPECT_EQ(j.names, (std::vector<std::string>{"GM", "WM", "CSF"}));
            ++compared;
        }
    // Guards against the loops passing without having compared anything.
    EXPECT_EQ(compared, 4);
}

TEST(TpmJnifti, PythonJdataCopiesLoadAsTheNiftiRecord) {
    KOR_SKIP_UNLESS(kor_test::run_python("import jdata, bjdata, nibabel").exit_code == 0,
                "python3 with jdata, bjdata and nibabel");
    ScratchDir dir;
    // The script stores each random array twice, once through nibabel as the reference and once
    // through jdata. The header matrix has only three rows, so the reader has to supply the last
    // one. The small map gives no VoxelSize, so its edges of 2 mm must come from the matrix.
    const auto r = kor_test::run_python(R"(
import sys, json, numpy as np, nibabel as nib, jdata as jd
rng = np.random.default_rng(3)
p = rng.random((6, 5, 4, 3), dtype=np.float32)
aff = np.array([[-2, 0, 0, 90], [0, 2, 0, -126], [0, 0, 2, -72], [0, 0, 0, 1]], float)
img = nib.Nifti1Image(p, aff)
img.set_sform(aff, 1)
nib.save(img, sys.argv[1] + '/m.nii')
hdr = {'Dim': [6, 5, 4, 3], 'VoxelSize': [2, 2, 2], 'Affine': aff[:3].tolist(),
       '_DataInfo_': {'LabelTable': {'0': {'Label': 'csf'}, '2': {'Label': 'wm'}, '7': {'Label': 'x'}}}}
doc = {'NIFTIHeader': hdr, 'NIFTIData': p}
# jdata's own .jnii writer leaves bytes out (null): its encoder, then json.
enc = jd.encode(doc, {'compression': 'zlib', 'base64': True})
enc['NIFTIData']['_ArrayZipData_'] = enc['NIFTIData']['_ArrayZipData_'].decode()
json.dump(enc, open(sys.argv[1] + '/m.jnii', 'w'))
# python3-bjdata 0.2.6 writes numbers of more than one byte big-endian (an
# early draft of BJData): a map small enough that every count and number of
# its .bnii fits one byte.
q = rng.random((2, 2, 2, 3), dtype=np.float32)
small = np.array([[-2, 0, 0, 90], [0, 2, 0, -126], [0, 0, 2, -72], [0, 0, 0, 1]])
img = nib.Nifti1Image(q, small)
img.set_sform(small, 1)
nib.save(img, sys.argv[1] + '/s.nii')
hdr = {'Dim': [2, 2, 2, 3], 'Affine': small[:3].tolist(),
       '_DataInfo_': {'LabelTable': {'0': {'Label': 'csf'}, '2': {'Label': 'wm'}, '7': {'Label': 'x'}}}}
jd.save({'NIFTIHeader': hdr, 'NIFTIData': q}, sys.argv[1] + '/s.bnii', {'compression': 'zlib'})
)", {dir.path().string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    int compared = 0;
    for (const char* name : {"m.jnii", "s.bnii"}) {
        SCOPED_TRACE(name);
        const auto p = (dir / name).string();
        // The first letter of the copy's name picks its reference: m.jnii goes with m.nii, s.bnii
        // with s.nii.
        const tn::Tpm ref = tn::load_tpm((dir / (name[0] + std::string(".nii"))).string());
        EXPECT_TRUE(tn::is_tpm_file(p));
        const tn::Tpm j = tn::load_tpm(p);
        expect_same_map(j, ref);
        // Table keys are channel numbers: 0 and 2 get their labels, channel 1 has no entry and
        // stays empty, and key 7 is dropped because the map has 3 channels.
        EXPECT_EQ(j.names, (std::vector<std::string>{"csf", "", "wm"}));
        ++compared;
    }
    EXPECT_EQ(compared, 2);
}

TEST(TpmJnifti, StoredRowMajorElementsLandChannelMajor) {
    ScratchDir dir;
    std::vector<uint8_t> raw(120);
    // Each byte holds its own stored position, so a loaded value tells where it came from. In the
    // file the channel varies fastest, in memory x does. With sizes 2 x 3 x 4 x 5, stored element
    // 1 is channel 1 of voxel (0, 0, 0) and lands at index 24, while voxel (1, 0, 0) of channel 0
    // is stored at 60 and lands at index 1.
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i);
    const PlainJson sizes = {2, 3, 4, 5};
    for (const char* key : {"_ArrayData_", "_ArrayZipData_"}) {
        SCOPED_TRACE(key);
        const PlainJson doc = small_doc(std::string(key) == "_ArrayData_" ? raw : zlib_packed(raw), key, sizes);
        const auto p = write_bytes(dir / "t.bnii", PlainJson::to_bjdata(doc, true, true));
        const tn::Tpm t = tn::load_tpm(p);
        ASSERT_EQ(t.prob.size(), 120u);
        for (int x = 0; x < 2; ++x)
            for (int y = 0; y < 3; ++y)
                for (int z = 0; z < 4; ++z)
                    for (int c = 0; c < 5; ++c)
                        EXPECT_EQ(t.prob[static_cast<size_t>(c * 24 + x + 2 * (y + 3 * z))],
                                  static_cast<float>(((x * 3 + y) * 4 + z) * 5 + c));
        // With neither a matrix nor voxel sizes in the header, the grid falls back to the
        // identity.
        EXPECT_EQ(t.affine, (std::array<double, 16>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
    }
    // A list of numbers arrives as doubles whatever the type says.
    const auto p = (dir / "l.jnii").string();
    kor_test::write_file(p, R"({"NIFTIHeader": {"VoxelSize": [2, 2, 2]}, "NIFTIData": {"_ArrayType_": "uint8",
        "_ArraySize_": [1, 1, 2, 2], "_ArrayData_": [[[[1, 2], [3, 4]]]]}})");
    const tn::Tpm t = tn::load_tpm(p);
    // The innermost pairs are the two channels of one voxel: (1, 2) at z = 0 and (3, 4) at z = 1.
    // Channel 0 is therefore 1, 3 and channel 1 is 2, 4.
    EXPECT_EQ(t.prob, (std::vector<float>{1, 3, 2, 4}));
    // Voxel sizes without a matrix give a plain diagonal with its origin at 0.
    EXPECT_EQ(t.affine, (std::array<double, 16>{2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1}));
}

TEST(TpmJnifti, PayloadSearchAndItsGuards) {
    ScratchDir dir;
    std::vector<uint8_t> raw(120, 7);
    const PlainJson doc = small_doc(zlib_packed(raw), "_ArrayZipData_", {2, 3, 4, 5});
    const size_t n = zlib_packed(raw).size();
    tn::detail::BjPayload p;
    // A uint32 count is located.
    const std::vector<uint8_t> m = with_count(doc, 'm', le(uint32_t(n)));
    ASSERT_TRUE(tn::detail::find_bj_payload(m.data(), m.size(), p));
    EXPECT_EQ(p.data_len, n);
    EXPECT_EQ(m[p.value_pos], '[');
    EXPECT_EQ(tn::load_tpm(write_bytes(dir / "m.bnii", m)).prob, std::vector<float>(120, 7.0f));
    EXPECT_TRUE(tn::is_tpm_file((dir / "m.bnii").string()));
    // A negative count is no payload; the whole parse then fails.
    const std::vector<uint8_t> neg = with_count(doc, 'L', le(int64_t(-1)));
    EXPECT_FALSE(tn::detail::find_bj_payload(neg.data(), neg.size(), p));
    // Counts past the end of the file, one a little and one near 2^64 (whose
    // end would wrap around), are not used: the whole parse fails cleanly.
    for (uint64_t count : {uint64_t(n + 10), ~uint64_t(0) - 8}) {
        const std::vector<uint8_t> past = with_count(doc, 'M', le(count));
        // The search itself still succeeds and reports the count as written. Comparing it with the
        // file's size is left to whoever uses the result.
        ASSERT_TRUE(tn::detail::find_bj_payload(past.data(), past.size(), p));
        const auto path = write_bytes(dir / "past.bnii", past);
        // rfind with position 0 tests for a prefix, so the byte number in the message is left
        // open.
        EXPECT_EQ(error_of([&] { tn::load_tpm(path); }).rfind("BJData parse error at byte ", 0), 0u) << count;
        EXPECT_FALSE(tn::is_tpm_file(path));
    }
    const auto path = write_bytes(dir / "neg.bnii", neg);
    EXPECT_EQ(error_of([&] { tn::load_tpm(path); }).rfind("BJData parse error at byte ", 0), 0u);
    // Only the bytes the search may look at.
    EXPECT_FALSE(tn::detail::find_bj_payload(m.data(), p.value_pos + 5, p));
}

TEST(TpmJnifti, WrongSizeOfALocatedPayloadFailsInTheCodec) {
    ScratchDir dir;
    std::vector<uint8_t> raw(100, 1);  // the sizes call for 120
    const PlainJson doc = small_doc(zlib_packed(raw), "_ArrayZipData_", {2, 3, 4, 5});
    const auto b = write_bytes(dir / "s.bnii", PlainJson::to_bjdata(doc, true, true));
    // For the located binary payload the expected size, 2 * 3 * 4 * 5 bytes, goes into the
    // decompression, which fails by itself. The text copy below is decoded first and compared with
    // the sizes afterwards, hence the different message.
    EXPECT_EQ(error_of([&] { tn::load_tpm(b); }), "zlib decode failed (corrupt, or not 120 bytes)");
    PlainJson text = doc;
    const std::vector<uint8_t> packed = zlib_packed(raw);
    static const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    for (size_t i = 0; i < packed.size(); i += 3) {
        const uint32_t v = (uint32_t(packed[i]) << 16) | (i + 1 < packed.size() ? uint32_t(packed[i + 1]) << 8 : 0) |
                           (i + 2 < packed.size() ? packed[i + 2] : 0);
        // With r bytes left, the first r + 1 characters carry data and the others are padding: one
        // byte gives two characters and "==", two bytes give three and "=". From three bytes on,
        // all four carry data.
        for (size_t k = 0; k < 4; ++k) s += k <= (packed.size() - i) ? kB64[(v >> (18 - 6 * k)) & 63] : '=';
    }
    // JSON text has no binary type, and dump() would write the byte array as an object, so a
    // base64 string takes its place.
    text["NIFTIData"]["_ArrayZipData_"] = s;
    const auto j = (dir / "s.jnii").string();
    kor_test::write_file(j, text.dump());
    EXPECT_EQ(error_of([&] { tn::load_tpm(j); }), "NIFTIData: decoded size mismatch in " + j);
}

TEST(TpmJnifti, BadDocumentsAreRefused) {
    ScratchDir dir;
    const auto p = (dir / "b.jnii").string();
    // Each text overwrites the same file, so p is the path that the expected messages quote.
    auto load_text = [&](const std::string& text) {
        kor_test::write_file(p, text);
        return error_of([&] { tn::load_tpm(p); });
    };
    // Left open inside NIFTIData: each case that uses it adds its own keys and closes both
    // objects.
    const std::string head = R"({"NIFTIHeader": {}, "NIFTIData": {"_ArraySize_": [1, 1, 1, 2], )";
    // The size cases hit separate limits. 3e9 is refused by itself because it is not below 2^31.
    // Two sizes of 65536 pass that check, but their product is 2^32, one more than the largest
    // voxel count allowed.
    const struct {
        std::string text, expect;
    } cases[] = {
        {R"({"NIFTIHeader": {}})", "not a JNIfTI file (no NIFTIHeader / NIFTIData): " + p},
        {R"({"NIFTIHeader": {}, "NIFTIData": {"_ArraySize_": [1, 1, 2]}})", "not a 4-D TPM"},
        {head + R"("_ArrayType_": "float16", "_ArrayData_": [1, 2]}})", "unsupported _ArrayType_ float16"},
        {head + R"("_ArrayZipType_": "lzma", "_ArrayZipData_": "QQ=="}})", "unsupported _ArrayZipType_ lzma"},
        {head + R"("_ArrayZipData_": "QQ="}})", "base64 decode failed"},
        {head + R"("_ArrayData_": "text"}})", "NIFTIData: no _ArrayZipData_ / _ArrayData_"},
        {head + R"("_ArrayData_": [1, 2, 3]}})", "NIFTIData: decoded size mismatch in " + p},
        {R"({"NIFTIHeader": {}, "NIFTIData": {"_ArraySize_": [1, 2.5, 1, 2], "_ArrayData_": [1, 2]}})",
         p + ": NIFTIData: size 2.5 is not a positive whole number below 2^31"},
        {R"({"NIFTIHeader": {}, "NIFTIData": {"_ArraySize_": [0, 1, 1, 2], "_ArrayData_": []}})",
         p + ": NIFTIData: size 0.0 is not a positive whole number below 2^31"},
        {R"({"NIFTIHeader": {}, "NIFTIData": {"_ArraySize_": [1, 1, 3e9, 2], "_ArrayData_": []}})",
         p + ": NIFTIData: size 3000000000.0 is not a positive whole number below 2^31"},
        {R"({"NIFTIHeader": {}, "NIFTIData": {"_ArraySize_": [65536, 65536, 1, 2], "_ArrayData_": []}})",
         p + ": 65536 x 65536 x 1 voxels: a map may hold at most 2^32 - 1 voxels"},
        {R"({"NIFTIHeader": {"VoxelSize": [-1, 1, 1]}, "NIFTIData": {"_ArraySize_": [1, 1, 1, 2], "_ArrayData_": [1, 2]}})",
         p + ": voxel size -1.000000 x 1.000000 x 1.000000 mm: every edge must be finite and above 0"},
        {head + R"("_ArrayType_": "single", "_ArrayShuffle_": 2, "_ArrayZipData_": "eJxjYIAAAAAIAAE="}})",
         "_ArrayShuffle_=2 does not match the element size (4 bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(load_text(c.text), c.expect) << c.text;
    kor_test::write_file(p, "{");
    // Malformed JSON surfaces as the library's own exception type, not as a message of the reader.
    EXPECT_THROW(tn::load_tpm(p), nlohmann::json::parse_error);
    // Without _ArraySize_ the sizes are looked up in the header's Dim, and a header lacking that
    // too ends in the library's missing-key error.
    EXPECT_EQ(load_text(R"({"NIFTIHeader": {}, "NIFTIData": {}})"), "[json.exception.out_of_range.403] key 'Dim' not found");
}

TEST(TpmJnifti, HeaderMatrixVoxelSizesAndNames) {
    ScratchDir dir;
    const auto p = (dir / "h.jnii").string();
    auto load = [&](const std::string& header) {
        // One voxel with three channels, so the data stays valid and only the header varies
        // between the calls.
        kor_test::write_file(p, R"({"NIFTIHeader": )" + header +
                                    R"(, "NIFTIData": {"_ArraySize_": [1, 1, 1, 3], "_ArrayData_": [1, 2, 3]}})");
        return tn::load_tpm(p);
    };
    const tn::Tpm nine = load(R"({"VoxelSize": [2, 2, 2], "Affine": [[1, 0, 0], [0, 1, 0], [0, 0, 1]]})");
    EXPECT_EQ(nine.affine, (std::array<double, 16>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
    // Stated voxel sizes win over the matrix, whose columns have length 1 here.
    EXPECT_EQ(nine.voxel_size, (std::array<double, 3>{2, 2, 2}));
    const tn::Tpm rows = load(R"({"Affine": [[0, 0, 3, 1], [-2, 0, 0, 2], [0, 4, 0, 3]]})");
    EXPECT_EQ(rows.affine, (std::array<double, 16>{0, 0, 3, 1, -2, 0, 0, 2, 0, 4, 0, 3, 0, 0, 0, 1}));
    // Without VoxelSize the edges are the lengths of the matrix columns: (0, -2, 0) gives 2, (0,
    // 0, 4) gives 4 and (3, 0, 0) gives 3. Row lengths would give 3, 2, 4, so this matrix tells
    // the two apart.
    EXPECT_EQ(rows.voxel_size, (std::array<double, 3>{2, 4, 3}));
    const tn::Tpm named = load(R"({"_DataInfo_": {"LabelTable": {"2": {"Label": "WM", "Name": "w"},
        "0": {"Label": "BG"}, "7": {"Label": "x"}, "1": {"Name": "no label"}}}})");
    // Only "Label" supplies a name: channel 1 has just a "Name" and stays empty. The order of the
    // entries in the table does not matter.
    EXPECT_EQ(named.names, (std::vector<std::string>{"BG", "", "WM"}));
    // A key that is not a number puts its label on channel 0 here.
    EXPECT_EQ(load(R"({"_DataInfo_": {"LabelTable": {"gm": {"Label": "GM"}}}})").names,
              (std::vector<std::string>{"GM", "", ""}));
    // A null table counts as no table: there is still one name per channel, each empty. A table
    // that is a list, as in the last check, throws instead.
    EXPECT_EQ(load(R"({"_DataInfo_": {"LabelTable": null}})").names, std::vector<std::string>(3));
    EXPECT_EQ(load("{}").names, std::vector<std::string>(3));
    EXPECT_THROW(load(R"({"_DataInfo_": {"LabelTable": [1]}})"), nlohmann::json::exception);
}

TEST(TpmJnifti, NumbersReadsArraysDepthFirst) {
    // Nested lists are flattened in reading order, strings and nulls are skipped, and an object
    // contributes the contents of its _ArrayData_.
    EXPECT_EQ(tn::detail::numbers(PlainJson::parse(R"([[1, [2, 3]], 4.5, "x", null, {"_ArrayData_": [6]}])")),
              (std::vector<double>{1, 2, 3, 4.5, 6}));
    // Inside an object only a list counts, so a single number under _ArrayData_ yields nothing,
    // while a bare number yields itself.
    EXPECT_EQ(tn::detail::numbers(PlainJson::parse(R"({"_ArrayData_": 6})")), std::vector<double>{});
    EXPECT_EQ(tn::detail::numbers(PlainJson(-3)), std::vector<double>{-3});
}

// The test reads the head and the tail of a large BNIfTI file, seeking past
// its payload (a hole here, never read).
TEST(TpmJnifti, MapTestOfALargeBniiReadsOnlyHeadAndTail) {
    ScratchDir dir;
    // The one-byte payload is just a placeholder to be cut out. As the sorted keys put NIFTIHeader
    // behind the payload, the sizes in the header can be found only in the tail of the file.
    const PlainJson doc = small_doc({1}, "_ArrayZipData_", {100, 100, 100, 3});
    const std::vector<uint8_t> b = PlainJson::to_bjdata(doc, true, true);
    tn::detail::BjPayload p;
    ASSERT_TRUE(tn::detail::find_bj_payload(b.data(), b.size(), p));
    const uint64_t big = uint64_t(120) << 20;
    const auto path = (dir / "big.bnii").string();
    {
        std::ofstream out(path, std::ios::binary);
        // Writes everything up to and including the '#', then a new count of 120 MiB as a uint64.
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(p.value_pos + 4));
        const std::vector<uint8_t> head = {'M'};
        out.write(reinterpret_cast<const char*>(head.data()), 1);
        const std::vector<uint8_t> count = le(big);
        out.write(reinterpret_cast<const char*>(count.data()), 8);
        // Seeking past the end does not enlarge the file by itself; the write of the tail after it
        // does. The tail starts at data_pos + 1, behind the original payload byte.
        out.seekp(static_cast<std::streamoff>(big), std::ios::cur);
        out.write(reinterpret_cast<const char*>(b.data() + p.data_pos + 1),
                  static_cast<std::streamsize>(b.size() - p.data_pos - 1));
    }
    // The inner block has closed the stream by now, so everything is flushed and the size is
    // final.
    ASSERT_GT(std::filesystem::file_size(path), big);
    const uint64_t before = bytes_read();
    EXPECT_TRUE(tn::is_tpm_file(path));
    const uint64_t read = bytes_read() - before;
    EXPECT_GT(read, 0u);
    // The allowance is 1 MiB for the head and tail, plus 64 KiB for other reads such as that of
    // /proc/self/io, which the counter includes. Reading the payload would exceed it more than a
    // hundredfold.
    EXPECT_LE(read, (uint64_t(1) << 20) + 64 * 1024);
}
