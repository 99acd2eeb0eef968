// JNIfTI / BNIfTI reader: header matrix rules, JData arrays (direct,
// zlib, shuffled, Base64), rank and type checks, and every refusal.
#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "support/kor_test_support.h"
#include "volume/jnifti_io.h"

using Json = nlohmann::ordered_json;
using kor_test::ScratchDir;

namespace {

// Builds JNIfTI documents in memory, writes them to a scratch directory and checks what
// dorv::load_jnifti_ras makes of them. The helpers nest: zlib_pack and base64 turn raw bytes into
// payload text, zipped or direct wraps values as an annotated array, doc joins header and data,
// and save writes the JSON and returns the path to load. error_of calls the same loader but
// returns the exception's text, which the refusal cases compare with the path put in front. kOne
// stands in as data where the header is what matters.
std::vector<uint8_t> zlib_pack(const std::vector<uint8_t>& raw) {
    uLongf n = compressBound(raw.size());
    std::vector<uint8_t> out(n);
    EXPECT_EQ(compress2(out.data(), &n, raw.data(), raw.size(), 6), Z_OK);
    out.resize(n);
    return out;
}

// Packs three bytes into a 24-bit group and writes it as four letters. Bytes missing at the end
// count as 0 and show as '=': the single byte 1 gives v = 65536, letter indices 0 and 16, and so
// "AQ==".
std::string base64(const std::vector<uint8_t>& b) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    for (size_t i = 0; i < b.size(); i += 3) {
        uint32_t v = b[i] << 16;
        if (i + 1 < b.size()) v |= b[i + 1] << 8;
        if (i + 2 < b.size()) v |= b[i + 2];
        // v stays below 2^24, so this top index is at most 63 without a mask.
        s += a[v >> 18];
        s += a[(v >> 12) & 63];
        s += i + 1 < b.size() ? a[(v >> 6) & 63] : '=';
        s += i + 2 < b.size() ? a[v & 63] : '=';
    }
    return s;
}

// Copies the memory of the elements as it lies, in this machine's byte order; three doubles give
// 24 bytes.
template <class T>
std::vector<uint8_t> raw_bytes(const std::vector<T>& v) {
    const auto* p = reinterpret_cast<const uint8_t*>(v.data());
    return std::vector<uint8_t>(p, p + v.size() * sizeof(T));
}

// The size is not checked against raw, which lets the refusal cases declare more voxels than they
// pack. raw must already be in row-major order, and shuffled if the caller adds _ArrayShuffle_.
Json zipped(const std::string& type, Json size, const std::vector<uint8_t>& raw) {
    return Json{{"_ArrayType_", type},
                {"_ArraySize_", std::move(size)},
                {"_ArrayZipType_", "zlib"},
                {"_ArrayZipData_", base64(zlib_pack(raw))}};
}

// As with zipped, size and data may disagree; the reader under test has to notice.
Json direct(const std::string& type, Json size, Json data) {
    return Json{{"_ArrayType_", type}, {"_ArraySize_", std::move(size)}, {"_ArrayData_", std::move(data)}};
}

Json doc(Json header, Json data) {
    return Json{{"NIFTIHeader", std::move(header)}, {"NIFTIData", std::move(data)}};
}

// The default name is the same for each call, so a second save in one directory reuses the path.
// Load a document before saving the next.
std::string save(const ScratchDir& dir, const Json& j, const std::string& name = "v.jnii") {
    const auto p = (dir / name).string();
    kor_test::write_file(p, j.dump());
    return p;
}

// Catching std::exception takes in the JSON library's errors too. A load that succeeds returns a
// text no case expects, so the comparison fails with a readable message.
std::string error_of(const std::string& path) {
    try {
        dorv::load_jnifti_ras(path);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

const Json kOne = direct("uint8", {1, 1, 1}, {1});

}  // namespace

TEST(JniftiRead, AffineMatrixIsUsedAsGiven) {
    ScratchDir dir;
    // Three rows are enough: the loaded matrix is expected to gain the last row 0 0 0 1.
    const Json hdr = {{"Affine", {{2, 0, 0, -90}, {0, 2, 0, -126}, {0, 0, 2, -72}}}};
    const auto img = dorv::load_jnifti_ras(
        save(dir, doc(hdr, zipped("uint8", {91, 109, 91}, std::vector<uint8_t>(91 * 109 * 91, 1)))));
    EXPECT_EQ(img.perm, (dorv::Axes3{0, 1, 2}));
    EXPECT_EQ(img.flip, (dorv::Axes3{1, 1, 1}));
    EXPECT_EQ(img.voxel_size, (std::array<float, 3>{2, 2, 2}));
    EXPECT_EQ(img.affine, (dorv::Mat44{2, 0, 0, -90, 0, 2, 0, -126, 0, 0, 2, -72, 0, 0, 0, 1}));
    EXPECT_EQ(img.src_dims, (dorv::Dims3{91, 109, 91}));
    EXPECT_EQ(img.datatype, 0);
    // The annotated 4x4 form gives the same matrix.
    const Json ann = {{"Affine", {{"_ArraySize_", {4, 4}},
                                  {"_ArrayData_", {2, 0, 0, -90, 0, 2, 0, -126, 0, 0, 2, -72, 0, 0, 0, 1}}}}};
    EXPECT_EQ(dorv::load_jnifti_ras(save(dir, doc(ann, kOne))).src_affine, img.affine);
}

// Walks down the sources of the voxel-to-world matrix: each case disables or omits the better ones
// and expects the next usable one. src_affine is compared because it is the file's own matrix,
// before any axis is reversed.
TEST(JniftiRead, HeaderMatrixFallbacks) {
    ScratchDir dir;
    struct Case {
        const char* name;
        Json hdr;
        dorv::Mat44 want;
    };
    // The second row is all zeros, so the matrix cannot place voxels along that axis and must be
    // passed over as a whole, not patched.
    const Json zero_row_affine = {{1, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 1, 0}};
    const Json quat = {{"b", 0}, {"c", 0}, {"d", 1}};  // 180 degrees about z
    // Worked results: the half turn negates x and y, so sizes 2, 3, 4 give the diagonal -2, -3, 4
    // with the offset 5, 6, 7 in the last column. An orientation that names x twice is dropped and
    // the voxel sizes 2, 0, -1 act as 2, 1, 1. In the permuted case file axis 0 runs towards +y,
    // axis 1 towards -z and axis 2 towards +x, which are the three columns; words and single
    // letters in either case are accepted.
    const Case cases[] = {
        {"zero-row Affine, QForm 0, Orientation LPS",
         {{"Affine", zero_row_affine}, {"QForm", 0}, {"Orientation", {{"x", "L"}, {"y", "P"}, {"z", "S"}}},
          {"VoxelSize", {1, 1, 1}}},
         {-1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
        {"QForm word counts as 1",
         {{"QForm", "scanner"}, {"Quatern", quat}, {"QuaternOffset", {{"x", 5}, {"y", 6}, {"z", 7}}},
          {"VoxelSize", {2, 3, 4}}},
         {-2, 0, 0, 5, 0, -3, 0, 6, 0, 0, 4, 7, 0, 0, 0, 1}},
        {"QForm unknown skips the qform", {{"QForm", "unknown"}, {"Quatern", quat}},
         {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
        {"QForm '0' skips the qform", {{"QForm", "0"}, {"Quatern", quat}},
         {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
        {"NIIQfac_ negative flips z", {{"QForm", 1}, {"Quatern", Json::object()}, {"NIIQfac_", -1}},
         {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1}},
        {"Orientation naming x twice", {{"Orientation", {{"x", "r"}, {"y", "r"}, {"z", "s"}}},
                                        {"VoxelSize", {{"_ArrayData_", {2, 0, -1}}}}},
         {2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
        {"Orientation permuted", {{"Orientation", {{"x", "Anterior"}, {"y", "inferior"}, {"z", "R"}}}},
         {0, 0, 1, 0, 1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        const auto img = dorv::load_jnifti_ras(save(dir, doc(c.hdr, kOne)));
        // The quaternion goes through floating-point arithmetic, so the entries are compared with
        // a tolerance.
        for (int i = 0; i < 16; ++i) EXPECT_NEAR(img.src_affine[i], c.want[i], 1e-6) << c.name << " " << i;
    }
    // Axes 0 and 1 of an LPS header are reversed onto the canonical grid.
    const auto img = dorv::load_jnifti_ras(save(
        dir, doc(cases[0].hdr, direct("uint8", {2, 2, 1}, {1, 2, 3, 4}))));
    // Row-major [2,2,1]: element (x, y) = 2x + y + 1; reversed x and y.
    EXPECT_EQ(img.data, (std::vector<float>{4, 2, 3, 1}));
    // -1 marks a reversed axis. Canonical (1, 0) therefore reads file (0, 1), which is 2, the
    // second value expected above.
    EXPECT_EQ(img.flip, (dorv::Axes3{-1, -1, 1}));
}

// JData lists the last index fastest while the loaded image has the first index fastest. Counting
// values make each position traceable: element (1, 0, 0) is 12 in the file order and must land at
// index 1.
TEST(JniftiRead, RowMajorDataBecomesColumnMajor) {
    ScratchDir dir;
    Json data = Json::array();
    for (int i = 0; i < 24; ++i) data.push_back(i);
    const auto img = dorv::load_jnifti_ras(save(dir, doc(Json::object(), direct("int16", {2, 3, 4}, data))));
    // The loops below index up to 23, so a wrong size has to stop the test here.
    ASSERT_EQ(img.data.size(), 24u);
    for (int k = 0; k < 4; ++k)
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 2; ++i) EXPECT_EQ(img.data[i + 2 * (j + 3 * k)], 12 * i + 4 * j + k);
}

// Entries pass through the declared type first and become float afterwards, so both steps can
// change a value.
TEST(JniftiRead, ElementTypesAndDirectConversions) {
    ScratchDir dir;
    struct Case {
        const char* type;
        Json entries;
        std::vector<float> want;
    };
    // Integers wrap modulo their width: 300 - 256 = 44 for uint8, -129 + 256 = 127 for int8, 40000
    // - 65536 = -25536 for int16. The step to float then rounds what needs more than 24 bits, so
    // 16777217 becomes 16777216, and 1e300 overflows to infinity.
    const Case cases[] = {
        {"uint8", {300, 2.9, -1}, {44, 2, 255}},  // cut to the width, fractions truncated
        {"int8", {-129, 127, 1.5}, {127, 127, 1}},
        {"uint16", {65537, 1, 0}, {1, 1, 0}},
        {"int16", {-2.7, 40000, 3}, {-2, -25536, 3}},
        {"uint32", {4294967295.0, 1, 2}, {4294967296.0f, 1, 2}},
        {"int32", {-7, 16777217, 0}, {-7, 16777216.0f, 0}},
        {"single", {0.1, -1, 2}, {0.1f, -1, 2}},
        {"float64", {0.1, 1e300, 2}, {0.1f, std::numeric_limits<float>::infinity(), 2}},
    };
    for (const Case& c : cases) {
        // With one axis longer than 1, row-major and column-major order are the same, so only the
        // conversion is tested.
        const auto img = dorv::load_jnifti_ras(save(dir, doc(Json::object(), direct(c.type, {3, 1, 1}, c.entries))));
        EXPECT_EQ(img.data, c.want) << c.type;
    }
    // Compressed payloads of the wide types decode bit-exactly.
    const std::vector<double> d = {0.5, -3, 1e-3};
    // Here the three voxels lie along the last axis, and the payload is 24 bytes of doubles
    // narrowed to float after decoding.
    const auto img = dorv::load_jnifti_ras(save(dir, doc(Json::object(), zipped("double", {1, 1, 3}, raw_bytes(d)))));
    EXPECT_EQ(img.data, (std::vector<float>{0.5f, -3, 1e-3f}));
}

// Four spellings of the same four floats must all load as v.
TEST(JniftiRead, ShuffleAndBase64Forms) {
    ScratchDir dir;
    const std::vector<float> v = {1.5f, -2.25f, 1e10f, 7};
    const std::vector<uint8_t> raw = raw_bytes(v);
    std::vector<uint8_t> shuffled(raw.size());
    // Shuffling groups the bytes by their place in the element: all first bytes, then all second
    // bytes. Byte 1 of element 2 moves from raw[9] to shuffled[6].
    for (size_t k = 0; k < 4; ++k)
        for (size_t b = 0; b < 4; ++b) shuffled[b * 4 + k] = raw[k * 4 + b];
    Json nd = zipped("float32", {4, 1, 1}, shuffled);
    // The shuffle value is the element size in bytes, 4 for float32; another size is refused, as
    // the case with 2 below shows.
    nd["_ArrayShuffle_"] = 4;
    EXPECT_EQ(dorv::load_jnifti_ras(save(dir, doc(Json::object(), nd))).data, v);

    // Line breaks and other characters outside the alphabet are skipped.
    Json broken = zipped("float32", {4, 1, 1}, raw);
    broken["_ArrayZipData_"] = kor_test::break_lines(broken["_ArrayZipData_"].get<std::string>(), 8);
    EXPECT_EQ(dorv::load_jnifti_ras(save(dir, doc(Json::object(), broken))).data, v);
    // An array of byte values, and _ArrayShuffle_ 0 meaning none.
    Json arr = zipped("float32", {4, 1, 1}, raw);
    // Assigning a byte vector makes a JSON array of numbers, not a string, so the reader has to
    // skip the Base64 step.
    arr["_ArrayZipData_"] = zlib_pack(raw);
    arr["_ArrayShuffle_"] = 0;
    EXPECT_EQ(dorv::load_jnifti_ras(save(dir, doc(Json::object(), arr))).data, v);
}

TEST(JniftiRead, BnniftiBinaryPayload) {
    ScratchDir dir;
    const std::vector<uint8_t> raw = {1, 2, 3, 4, 5, 6};
    Json j = doc({{"VoxelSize", {0.5, 0.5, 2}}}, zipped("uint8", {1, 2, 3}, raw));
    // The binary form can carry raw bytes, so the Base64 text is replaced by the zlib stream
    // itself.
    j["NIFTIData"]["_ArrayZipData_"] = Json::binary(zlib_pack(raw));
    // The ending selects the binary parser in either case when this loader is called directly.
    for (const char* name : {"v.bnii", "v.BNII"}) {
        const auto p = (dir / name).string();
        // The two flags make the writer put element counts and types in front of containers, a
        // form the reader must accept as well.
        const std::vector<uint8_t> bj = Json::to_bjdata(j, true, true);
        kor_test::write_file(p, std::string(bj.begin(), bj.end()));
        const auto img = dorv::load_jnifti_ras(p);
        EXPECT_EQ(img.data, (std::vector<float>{1, 4, 2, 5, 3, 6})) << name;  // column-major
        EXPECT_EQ(img.voxel_size, (std::array<float, 3>{0.5f, 0.5f, 2}));
    }
}

// Whole messages are compared, so a case also shows which check fires when a document could fail
// several.
TEST(JniftiRead, Refusals) {
    ScratchDir dir;
    const Json h = Json::object();
    // Four zero bytes are exactly one float32, which leaves the shuffle value as the only fault.
    // The copies below change just that value.
    Json shuffled_frac = zipped("float32", {1, 1, 1}, {0, 0, 0, 0});
    shuffled_frac["_ArrayShuffle_"] = 4.5;
    Json shuffled_neg = shuffled_frac;
    shuffled_neg["_ArrayShuffle_"] = -1;
    Json shuffled_two = shuffled_frac;
    shuffled_two["_ArrayShuffle_"] = 2;
    Json gz_type = zipped("uint8", {1, 1, 1}, {1});
    gz_type["_ArrayZipType_"] = "gzip";
    Json bad_payload = zipped("uint8", {1, 1, 1}, {1});
    bad_payload["_ArrayZipData_"] = 5;
    Json bad_b64 = zipped("uint8", {1, 1, 1}, {1});
    // Three letters do not fill a Base64 group of four.
    bad_b64["_ArrayZipData_"] = "abc";
    // Declares two voxels but packs one byte, so the length after inflating gives it away.
    Json wrong_len = zipped("uint8", {2, 1, 1}, {1});
    // Claims 10^9 bytes for a payload of a few; it is checked apart from the table.
    Json lying_size = zipped("uint8", {1000, 1000, 1000}, {1});
    struct Case {
        const char* name;
        Json j;
        std::string want;
    };
    // A trailing size of 1 is not dropped: {2, 3, 1, 1} counts as rank 4 although it holds a
    // single volume. int64 is refused on both routes, with a different message for direct and for
    // zipped data.
    const Case cases[] = {
        {"no data", Json{{"NIFTIHeader", h}}, "JNIfTI file must have NIFTIHeader and NIFTIData top-level fields"},
        {"header type", doc(5, kOne), "NIFTIHeader must be an object"},
        {"affine rows", doc({{"Affine", {{1, 0, 0, 0}}}}, kOne), "NIFTIHeader.Affine must have 3 or 4 rows"},
        {"affine row", doc({{"Affine", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}}, kOne),
         "NIFTIHeader.Affine row must be length-4 array"},
        {"affine form", doc({{"Affine", "eye"}}, kOne),
         "NIFTIHeader.Affine must be a nested JSON array or a JData annotated matrix"},
        {"affine no size", doc({{"Affine", {{"_ArrayData_", Json::array()}}}}, kOne),
         "NIFTIHeader.Affine must be a nested JSON array or a JData annotated matrix"},
        {"affine 1-D size", doc({{"Affine", {{"_ArraySize_", {16}}, {"_ArrayData_", Json::array()}}}}, kOne),
         "NIFTIHeader.Affine: annotated _ArraySize_ must be 2D"},
        {"affine shape", doc({{"Affine", {{"_ArraySize_", {4, 3}}, {"_ArrayData_", Json::array()}}}}, kOne),
         "NIFTIHeader.Affine annotated shape must be 3x4 or 4x4"},
        {"affine length", doc({{"Affine", {{"_ArraySize_", {3, 4}}, {"_ArrayData_", {1, 2}}}}}, kOne),
         "NIFTIHeader.Affine: _ArrayData_ length mismatch"},
        // Beyond single precision: once dropped for unit voxels without a word.
        {"affine overflow", doc({{"Affine", {{1e39, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}}}, kOne),
         "NIFTIHeader.Affine: entry 1e+39 does not fit single precision"},
        {"annotated affine overflow",
         doc({{"Affine", {{"_ArraySize_", {3, 4}}, {"_ArrayData_", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -4e38, 0}}}}}, kOne),
         "NIFTIHeader.Affine: entry -4e+38 does not fit single precision"},
        {"data struct", doc(h, Json{{"_ArrayType_", "uint8"}}),
         "NIFTIData must be a JData annotated array with _ArrayType_ + _ArraySize_ (got non-struct or "
         "missing fields)"},
        {"type name", doc(h, direct("complex64", {1, 1, 1}, {1})), "unsupported _ArrayType_: complex64"},
        {"zip type", doc(h, gz_type), "unsupported _ArrayZipType_: gzip (only 'zlib')"},
        {"payload type", doc(h, bad_payload), "_ArrayZipData_ has unexpected type"},
        {"base64", doc(h, bad_b64), "base64 decode failed"},
        {"inflate length", doc(h, wrong_len), "zlib decode failed (corrupt, or not 2 bytes)"},
        {"shuffle fraction", doc(h, shuffled_frac), "_ArrayShuffle_ must be an integer"},
        {"shuffle negative", doc(h, shuffled_neg), "_ArrayShuffle_ negative (bit-shuffle) not supported"},
        {"shuffle size", doc(h, shuffled_two),
         "_ArrayShuffle_=2 does not match the element size for float32 (4 bytes)"},
        {"direct length", doc(h, direct("uint8", {2, 2, 1}, {1, 2, 3})), "_ArrayData_ length 3 != expected 4"},
        {"direct int64", doc(h, direct("int64", {1, 1, 1}, {1})), "unsupported _ArrayType_ for direct read: int64"},
        {"direct form", doc(h, direct("uint8", {1, 1, 1}, "x")), "_ArrayData_ has unexpected type"},
        {"neither", doc(h, Json{{"_ArrayType_", "uint8"}, {"_ArraySize_", {1, 1, 1}}}),
         "NIFTIData has neither _ArrayZipData_ nor _ArrayData_"},
        {"rank 2", doc(h, direct("uint8", {2, 3}, {1, 2, 3, 4, 5, 6})),
         "dorvize JNIfTI input must be a 3D scalar volume (got rank 2)"},
        {"rank 4", doc(h, direct("uint8", {2, 3, 1, 1}, {1, 2, 3, 4, 5, 6})),
         "dorvize JNIfTI input must be a 3D scalar volume (got rank 4)"},
        {"zipped int64", doc(h, zipped("int64", {1, 1, 1}, std::vector<uint8_t>(8, 0))),
         "unsupported _ArrayType_ in JNIfTI input: int64"},
        {"string entry", doc(h, direct("uint8", {1, 1, 1}, {"a"})),
         "[json.exception.type_error.302] type must be number, but is string"},
        {"bool double", doc(h, direct("double", {1, 1, 1}, {true})),
         "[json.exception.type_error.302] type must be number, but is boolean"},
    };
    // Every message begins with the file's path.
    for (const Case& c : cases) {
        // All cases share one file name, so each must be loaded before the next is saved.
        const std::string p = save(dir, c.j);
        EXPECT_EQ(error_of(p), p + ": " + c.want) << c.name;
    }

    // Negative sizes whose product is positive, and sizes the payload cannot hold.
    const auto neg = save(dir, doc(h, direct("uint8", {-1, -1, 1}, {1})));
    EXPECT_EQ(error_of(neg), neg + ": NIFTIData: _ArraySize_ entry -1 is negative");
    const auto lie = save(dir, doc(h, lying_size));
    // Only the start of the message is fixed here, up to the byte count.
    EXPECT_NE(error_of(lie).find(lie + ": NIFTIData: _ArraySize_ asks for 1000000000 bytes"),
              std::string::npos);
    // Parse errors of the JSON library pass through.
    const auto bad = (dir / "bad.jnii").string();
    kor_test::write_file(bad, R"({"NIFTIHeader":{}} trailing)");
    // rfind with position 0 is a starts-with test; what follows is the library's own wording.
    EXPECT_EQ(error_of(bad).rfind(bad + ": [json.exception.parse_error", 0), 0u) << error_of(bad);
    EXPECT_EQ(error_of((dir / "none.jnii").string()),
              (dir / "none.jnii").string() + ": cannot open (No such file or directory)");
}
