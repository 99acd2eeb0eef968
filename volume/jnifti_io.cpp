// JNIfTI (JSON text) and BNIfTI (BJData) reader of one 3-D scalar volume.
//
// The document is parsed whole by the JSON library; the header matrix comes
// from "Affine", else the qform, else "Orientation", else the voxel sizes;
// "NIFTIData" is a JData annotated array, zlib-compressed ("_ArrayZipData_",
// optionally byte-shuffled) or given directly ("_ArrayData_"), stored
// row-major. The voxels then go through the same canonical reorientation as
// NIfTI-1 input. Every count from the document is checked against the bytes
// it comes with before anything of that size is allocated.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "codec/codec.h"
#include "codec/file_error.h"
#include "codec/file_io.h"
#include "meshio/kor_jdata.h"
#include "meshio/kor_json_depth.h"
#include "volume/detail/file_io.h"
#include "volume/detail/jdata.h"
#include "volume/detail/readers.h"
#include "volume/jnifti_io.h"

namespace dorv {

using Json = nlohmann::ordered_json;

namespace detail {

// Raises the library's own type error, number 302, so a non-number found by a hand-written test is
// reported like one found by get.
[[noreturn]] void throw_not_number(const Json& v) {
    throw(nlohmann::detail::type_error::create(
        302, nlohmann::detail::concat("type must be number, but is ", v.type_name()), &v));
}

// Bytes per element of a JData type name. An unknown name gives 0, which decode_jdata_array turns
// into its "unsupported" error.
int jdata_element_size(const std::string& type) {
    tn::JDataElement e;
    return tn::jdata_element(type, e) ? e.size : 0;
}

namespace {

// Deflate cannot expand more than 1032:1.
constexpr uint64_t kMaxPackedRatio = 1032;

Mat44 identity() {
    Mat44 m{};
    m[0] = m[5] = m[10] = m[15] = 1.0f;
    return m;
}

const char* const kAffineForm =
    "NIFTIHeader.Affine must be a nested JSON array or a JData annotated matrix";

// One "Affine" entry as a float. A number beyond single precision would
// become infinite and the whole matrix be dropped for unit voxels: refused.
float affine_entry(const Json& v) {
    const double d = v.get<double>();  // the library's type error for non-numbers
    // Written as a negated "fits" test so that NaN, which fails every comparison, is refused along
    // with infinities and values such as 1e39.
    if (!(std::fabs(d) <= double(std::numeric_limits<float>::max()))) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", d);
        throw std::runtime_error(std::string("NIFTIHeader.Affine: entry ") + text +
                                 " does not fit single precision");
    }
    return static_cast<float>(d);
}

// "Affine": a nested array of 3 or 4 rows of 4, or an annotated 3x4 / 4x4 matrix.
Mat44 affine_field(const Json& v) {
    // Starting from the identity leaves the last row at 0 0 0 1 when the document gives three
    // rows.
    Mat44 m = identity();
    if (v.is_object()) {
        if (!v.contains("_ArrayData_") || !v.contains("_ArraySize_"))
            throw std::runtime_error(kAffineForm);
        const Json& size = v["_ArraySize_"];
        if (!size.is_array() || size.size() != 2 || !size[0].is_number() || !size[1].is_number())
            throw std::runtime_error("NIFTIHeader.Affine: annotated _ArraySize_ must be 2D");
        // Read as double so that 3 and 3.0 both pass while 3.5 fails the equality test below. Only
        // 3 or 4 gets through, which makes the later cast to size_t exact.
        const double rows = size[0].get<double>(), cols = size[1].get<double>();
        if (!((rows == 3 || rows == 4) && cols == 4))
            throw std::runtime_error("NIFTIHeader.Affine annotated shape must be 3x4 or 4x4");
        const Json& data = v["_ArrayData_"];
        const size_t nrows = static_cast<size_t>(rows);
        if (!data.is_array() || data.size() != nrows * 4)
            throw std::runtime_error("NIFTIHeader.Affine: _ArrayData_ length mismatch");
        // The flat data is row-major like Mat44, so indices carry over: entry 7 is row 1, column
        // 3, the y translation. The length test above keeps i inside both arrays.
        for (size_t i = 0; i < nrows * 4; ++i) m[i] = affine_entry(data[i]);
        return m;
    }
    if (v.is_array()) {
        if (v.size() != 3 && v.size() != 4)
            throw std::runtime_error("NIFTIHeader.Affine must have 3 or 4 rows");
        for (size_t r = 0; r < v.size(); ++r) {
            const Json& row = v[r];
            if (!row.is_array() || row.size() != 4)
                throw std::runtime_error("NIFTIHeader.Affine row must be length-4 array");
            for (size_t c = 0; c < 4; ++c) m[4 * r + c] = affine_entry(row[c]);
        }
        return m;
    }
    throw std::runtime_error(kAffineForm);
}

// Determinant of the upper 3 x 3, worked in double. Indices 3, 7 and 11 are skipped because they
// hold the translation. extract_affine uses its size to tell whether the matrix can be used.
double det3(const Mat44& m) {
    const double a = m[0], b = m[1], c = m[2], d = m[4], e = m[5], f = m[6], g = m[8],
                 h = m[9], i = m[10];
    return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
}

// The qform code: numbers truncate; "", "unknown" and "0" mean none; other
// strings parse as a decimal integer, a word or an overflow counting as 1.
int qform_code(const Json& hdr) {
    if (!hdr.contains("QForm")) return 0;
    const Json& q = hdr["QForm"];
    if (q.is_number_integer()) {
        const int64_t v = q.get<int64_t>();
        return v > 0 ? 1 : 0;  // only the sign matters below
    }
    if (q.is_number_float()) {
        const double v = q.get<double>();
        // Truncation comes before the sign test, so 0.9 counts as no qform and 1.0 as one.
        return std::isfinite(v) && std::trunc(v) > 0 ? 1 : 0;
    }
    if (q.is_string()) {
        const std::string& s = q.get_ref<const std::string&>();
        if (s.empty() || s == "unknown" || s == "0") return 0;
        // strtol sets errno on overflow but does not clear it, so a stale ERANGE would otherwise
        // look like an overflow here.
        errno = 0;
        char* end = nullptr;
        const long v = std::strtol(s.c_str(), &end, 10);
        // No digits at the start means a word, so "scanner" gives 1. Trailing text is ignored:
        // "2abc" gives 2, and "-1" gives -1, which the caller treats as no qform.
        if (end == s.c_str() || errno == ERANGE || v > std::numeric_limits<int>::max() ||
            v < std::numeric_limits<int>::min())
            return 1;
        return static_cast<int>(v);
    }
    return 0;
}

// A null or missing object, a missing key and a non-number all give 0. A quaternion without "b"
// therefore has b = 0, and a header without offsets puts the origin at 0.
float number_or_zero(const Json& obj, const char* key) {
    if (!obj.is_object() || !obj.contains(key)) return 0.0f;
    const Json& v = obj[key];
    return v.is_number() ? v.get<float>() : 0.0f;
}

// "Orientation" {"x": .., "y": .., "z": ..}: world axis and sign per voxel axis.
bool orientation(const Json& hdr, int world[3], float sgn[3]) {
    if (!hdr.contains("Orientation") || !hdr["Orientation"].is_object()) return false;
    const Json& o = hdr["Orientation"];
    bool used[3] = {false, false, false};
    const char* keys[3] = {"x", "y", "z"};
    for (int k = 0; k < 3; ++k) {
        if (!o.contains(keys[k]) || !o[keys[k]].is_string()) return false;
        const std::string& s = o[keys[k]].get_ref<const std::string&>();
        if (s.empty()) return false;
        int w;
        float sg;
        // Only the first letter counts, in either case: "L" and "left" both give world axis 0 with
        // sign -1. The cast is needed because tolower is undefined for negative char values.
        switch (std::tolower(static_cast<unsigned char>(s[0]))) {
            case 'r': w = 0; sg = 1.0f; break;
            case 'l': w = 0; sg = -1.0f; break;
            case 'a': w = 1; sg = 1.0f; break;
            case 'p': w = 1; sg = -1.0f; break;
            case 's': w = 2; sg = 1.0f; break;
            case 'i': w = 2; sg = -1.0f; break;
            default: return false;
        }
        // Two voxel axes along one world axis would leave a zero row in the matrix, so the whole
        // field is rejected and the caller falls back to plain voxel sizes.
        if (used[w]) return false;
        used[w] = true;
        world[k] = w;
        sgn[k] = sg;
    }
    return true;
}

}  // namespace

Mat44 extract_affine(const Json& hdr, const float spacing[3]) {
    if (hdr.contains("Affine")) {
        const Mat44 m = affine_field(hdr["Affine"]);
        const double d = std::fabs(det3(m));
        // A singular matrix, such as one with a zero row, is passed over and the next source is
        // tried. A malformed "Affine" does not get this far: affine_field has already thrown.
        if (std::isfinite(d) && d > 1e-12) return m;
    }
    if (qform_code(hdr) > 0 && hdr.contains("Quatern") && hdr["Quatern"].is_object()) {
        const Json& q = hdr["Quatern"];
        // Both arms of the conditional below are const lvalues, so off refers to the header's
        // object or to this null value without a copy. The null makes each offset 0.
        const Json empty;
        const Json& off = hdr.contains("QuaternOffset") ? hdr["QuaternOffset"] : empty;
        // Only a negative number flips the handedness of the third axis; a missing field, a
        // non-number or 0 keeps +1.
        float qfac = 1.0f;
        if (hdr.contains("NIIQfac_") && hdr["NIIQfac_"].is_number() &&
            hdr["NIIQfac_"].get<double>() < 0.0)
            qfac = -1.0f;
        Mat44 m{};
        quatern_to_mat44(number_or_zero(q, "b"), number_or_zero(q, "c"), number_or_zero(q, "d"),
                         number_or_zero(off, "x"), number_or_zero(off, "y"),
                         number_or_zero(off, "z"), spacing[0], spacing[1], spacing[2], qfac, m);
        return m;
    }
    int world[3];
    float sgn[3];
    Mat44 m{};
    if (orientation(hdr, world, sgn)) {
        // Column k belongs to voxel axis k and the row to its world axis. If "x" is "P" with
        // spacing 2, then world[0] = 1 and sgn[0] = -1, so m[4] becomes -2. The translation stays
        // 0.
        for (int k = 0; k < 3; ++k) m[4 * world[k] + k] = sgn[k] * spacing[k];
    } else {
        m[0] = spacing[0];
        m[5] = spacing[1];
        m[10] = spacing[2];
    }
    m[15] = 1.0f;
    return m;
}

namespace {

// Stores one "_ArrayData_" entry as element type T. Integers of the narrow
// types are cut to the width, fractions truncated toward zero first.
template <class T>
T narrow_entry(const Json& v) {
    // Tested before the signed case because the library counts unsigned values as integers too,
    // and those above the int64 range need the unsigned read. For uint8, 300 is stored as 44, and
    // -1 from the next line as 255.
    if (v.is_number_unsigned()) return static_cast<T>(v.get<uint64_t>());
    if (v.is_number_integer()) return static_cast<T>(v.get<int64_t>());
    const double d = v.get<double>();  // the library's type error for non-numbers
    // Casting a double outside the int64 range is undefined, so the bound sits just below 2^63,
    // about 9.22e18. Larger and non-finite values are stored as 0.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return T(0);
    return static_cast<T>(static_cast<int64_t>(std::trunc(d)));
}

template <class T>
void store_entries(const Json& arr, std::vector<uint8_t>& bytes) {
    // The caller must have sized bytes to arr.size() elements of T, since nothing is checked here.
    // decode_jdata_array does so by comparing the entry count with _ArraySize_ first.
    T* out = reinterpret_cast<T*>(bytes.data());
    for (size_t i = 0; i < arr.size(); ++i) {
        const Json& v = arr[i];
        T e;
        if constexpr (std::is_same_v<T, float>) {
            e = v.get<float>();
        } else if constexpr (std::is_same_v<T, double>) {
            if (!v.is_number()) throw_not_number(v);
            e = v.get<double>();
        } else {
            e = narrow_entry<T>(v);
        }
        std::memcpy(out + i, &e, sizeof e);
    }
}

}  // namespace

JDataArray decode_jdata_array(const Json& nd, const std::string& where) {
    if (!nd.is_object() || !nd.contains("_ArraySize_") || !nd.contains("_ArrayType_"))
        throw std::runtime_error(
            "NIFTIData must be a JData annotated array with _ArrayType_ + _ArraySize_ (got "
            "non-struct or missing fields)");
    JDataArray out;
    out.type = nd["_ArrayType_"].get<std::string>();

    const Json& size = nd["_ArraySize_"];
    // A bare number is taken as a one-axis shape. A null leaves dims empty and the count at 1;
    // parse_jnifti later refuses both, as neither has rank 3.
    if (size.is_array()) {
        for (const Json& d : size) out.dims.push_back(d.get<int64_t>());
    } else if (!size.is_null()) {
        out.dims.push_back(size.get<int64_t>());
    }
    // _ArraySize_: refuse negative entries and products beyond 2^62 bytes.
    uint64_t n = 1;
    for (int64_t d : out.dims) {
        if (d < 0)
            throw std::runtime_error(where + ": NIFTIData: _ArraySize_ entry " +
                                     std::to_string(d) + " is negative");
        // Dividing the limit tests the product before it is formed, so n cannot wrap: for 2^30 by
        // 2^30, the second step compares 2^30 with 2^28 and refuses. A zero entry skips the
        // division and makes n zero.
        if (d != 0 && n > (uint64_t{1} << 58) / static_cast<uint64_t>(d))
            throw std::runtime_error(where + ": NIFTIData: _ArraySize_ is too large");
        n *= static_cast<uint64_t>(d);
    }
    // Voxel indices stay 32-bit through the mesher, as for NIfTI-1 input;
    // refused before anything of that size is decoded.
    constexpr uint64_t kMostVoxels = 2147483647;
    if (n > kMostVoxels) {
        std::string sizes;
        for (int64_t d : out.dims) sizes += (sizes.empty() ? "" : " ") + std::to_string(d);
        throw std::runtime_error(where + ": NIFTIData: " + std::to_string(n) + " voxels (_ArraySize_ = " + sizes +
                                 "); korvane reads at most " + std::to_string(kMostVoxels));
    }
    const int width = jdata_element_size(out.type);
    if (width == 0) throw std::runtime_error("unsupported _ArrayType_: " + out.type);
    out.count = n;
    // n is below 2^31 here, so the product fits easily: 256 x 256 x 256 elements of width 4 need
    // 67108864 bytes.
    const uint64_t nbytes = n * static_cast<uint64_t>(width);

    if (nd.contains("_ArrayZipData_")) {
        tn::JDataZipRules rules;
        rules.gzip = false;
        rules.odd_payload = "_ArrayZipData_ has unexpected type";
        const tn::JDataPacked packed = tn::jdata_packed(nd, rules);
        // _ArraySize_ against what the compressed bytes can expand to.
        if (nbytes > static_cast<uint64_t>(packed.size) * kMaxPackedRatio + 64)
            throw std::runtime_error(where + ": NIFTIData: _ArraySize_ asks for " +
                                     std::to_string(nbytes) + " bytes but " +
                                     std::to_string(packed.size) +
                                     " compressed bytes cannot hold that many");
        // Reached only when the declared size is plausible: 1000 compressed bytes admit at most
        // 1000 * 1032 + 64 = 1032064 bytes. The extra 64 gives tiny payloads some slack.
        out.bytes = parflate::detail::inflate(packed.data, packed.size, nbytes, packed.format, packed.method);
        // A shape with a zero entry may still come with a compressed stream, but that stream has
        // to expand to nothing.
        if (nbytes == 0 && !out.bytes.empty())
            throw std::runtime_error("_ArrayZipData_ decompressed to " +
                                     std::to_string(out.bytes.size()) + " bytes, expected 0");
        // Must follow inflation, because shuffling rearranges the element bytes before they are
        // compressed. The element width says how many byte planes there are.
        tn::jdata_apply_shuffle(nd, width, out.type, out.bytes);
        return out;
    }
    if (nd.contains("_ArrayData_")) {
        const Json& ad = nd["_ArrayData_"];
        if (ad.is_array()) {
            // store_entries writes one element per entry into a buffer sized from n, so a longer
            // list would run past its end. A nested list fails as well: 2 rows of 3 have size 2,
            // not 6.
            if (ad.size() != n)
                throw std::runtime_error("_ArrayData_ length " + std::to_string(ad.size()) +
                                         " != expected " + std::to_string(n));
            if (n > 0 && (out.type == "int64" || out.type == "uint64"))
                throw std::runtime_error("unsupported _ArrayType_ for direct read: " + out.type);
            out.bytes.assign(nbytes, 0);
            tn::JDataElement e;
            tn::jdata_element(out.type, e);  // known: its width is not 0
            // The tag is passed for its type alone; its value is not used. The buffer was zeroed
            // to n elements of that same type just above.
            tn::with_jdata_type(e.kind, [&](auto tag) { store_entries<decltype(tag)>(ad, out.bytes); });
            return out;
        }
        // JSON text has no binary values, so this case arises from BJData input. With one byte per
        // voxel, the byte count can be compared with n directly.
        if (ad.is_binary() && out.type == "uint8") {
            if (ad.get_binary().size() != n)
                throw std::runtime_error("_ArrayData_ binary length mismatch");
            out.bytes.assign(ad.get_binary().begin(), ad.get_binary().end());
            return out;
        }
        throw std::runtime_error("_ArrayData_ has unexpected type");
    }
    throw std::runtime_error("NIFTIData has neither _ArrayZipData_ nor _ArrayData_");
}

std::vector<float> jdata_to_floats(const JDataArray& a) {
    tn::JDataElement e;
    // 64-bit integers are refused here even when they came compressed, so the check on direct
    // arrays in decode_jdata_array is not the only one.
    if (!tn::jdata_element(a.type, e) || e.kind == tn::JDataKind::u64 || e.kind == tn::JDataKind::i64)
        throw std::runtime_error("unsupported _ArrayType_ in JNIfTI input: " + a.type);
    // Expects a.bytes to hold a.count elements of a.type. A float is exact for whole numbers only
    // up to 2^24, so larger 32-bit labels cannot all stay distinct.
    std::vector<float> f(a.count);
    const uint8_t* p = a.bytes.data();
    tn::with_jdata_type(e.kind, [&](auto tag) {
        using T = decltype(tag);
        for (uint64_t i = 0; i < a.count; ++i) f[i] = tn::jdata_value<float, T>(p, i);
    });
    return f;
}

std::vector<float> row_to_col_major(const std::vector<float>& in,
                                    const std::vector<int64_t>& dims) {
    std::vector<float> out(in.size());
    const size_t rank = dims.size();
    // With fewer than two axes both orders are the same. An empty input also leaves here, so the
    // walk below has at least one element and no zero dimension.
    if (in.empty() || rank < 2) {
        out = in;
        return out;
    }
    // Walk the row-major input in order (last index fastest) with a counter
    // per axis and the column-major stride of each axis.
    std::vector<int64_t> stride(rank), idx(rank, 0);
    int64_t s = 1;
    // For dims (2, 3, 4) the strides are 1, 2 and 6, the first axis being fastest. The product of
    // dims must equal in.size(), or the walk would leave the output.
    for (size_t a = 0; a < rank; ++a) {
        stride[a] = s;
        s *= dims[a];
    }
    int64_t pos = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        out[static_cast<size_t>(pos)] = in[i];
        // Works like an odometer: step the last axis, and when it is full, take its whole run back
        // and carry to the axis before. For dims (2, 3) the six inputs land at 0, 2, 4, 1, 3, 5.
        for (size_t a = rank; a-- > 0;) {
            pos += stride[a];
            if (++idx[a] < dims[a]) break;
            pos -= stride[a] * dims[a];
            idx[a] = 0;
        }
    }
    return out;
}

}  // namespace detail

NiftiImage load_jnifti_ras(const std::string& path) {
    // The suffix alone decides the format, and just these two spellings count: a name ending in
    // ".Bnii" is parsed as JSON text.
    const bool binary = detail::ends_with(path, ".bnii") || detail::ends_with(path, ".BNII");
    // Reading and parsing both run inside the callback, so errors from either step pass through
    // the same wrapper that puts the path in the message.
    return tn::read_naming_file(path, [&path, binary] {
        return detail::parse_jnifti(
            tn::read_file(path),
            binary, path);
    });
}

NiftiImage detail::parse_jnifti(const std::vector<uint8_t>& raw, bool binary,
                                const std::string& path) {
    Json doc = tn::parse_json_bounded<Json>(raw.begin(), raw.end(), binary);
    if (!doc.is_object() || !doc.contains("NIFTIHeader") || !doc.contains("NIFTIData"))
        throw std::runtime_error(
            "JNIfTI file must have NIFTIHeader and NIFTIData top-level fields");
    const Json& hdr = doc["NIFTIHeader"];
    if (!hdr.is_object()) throw std::runtime_error("NIFTIHeader must be an object");

    float spacing[3] = {1.0f, 1.0f, 1.0f};
    if (hdr.contains("VoxelSize")) {
        // The sizes may be a plain list or an annotated array. Entries that are missing, not
        // numbers or not positive keep 1, so [2, 0, 3] gives (2, 1, 3).
        const Json* vs = &hdr["VoxelSize"];
        if (vs->is_object() && vs->contains("_ArrayData_")) vs = &(*vs)["_ArrayData_"];
        if (vs->is_array())
            for (size_t k = 0; k < 3 && k < vs->size(); ++k) {
                const Json& e = (*vs)[k];
                if (e.is_number() && e.get<double>() > 0.0) spacing[k] = e.get<float>();
            }
    }
    NiftiImage img;
    img.src_affine = detail::extract_affine(hdr, spacing);
    // affine_field checks its own entries, but the qform and the voxel sizes reach the matrix
    // without such a test. The first 12 entries are the three rows that map voxels to world.
    for (int i = 0; i < 12; ++i)
        if (!std::isfinite(img.src_affine[i]))
            throw std::runtime_error(path + ": NIFTIHeader: voxel-to-world matrix is not finite");

    detail::JDataArray arr = detail::decode_jdata_array(doc["NIFTIData"], path);
    // Frees the parsed document before the float copies are made. hdr refers into doc, so it must
    // not be used after this line.
    doc = Json();
    // Has to come before the uses of arr.dims[0] to arr.dims[2] below, as any rank can arrive
    // here.
    if (arr.dims.size() != 3)
        throw std::runtime_error("dorvize JNIfTI input must be a 3D scalar volume (got rank " +
                                 std::to_string(arr.dims.size()) + ")");
    std::vector<float> values = detail::jdata_to_floats(arr);
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity while
    // two more float arrays are built.
    std::vector<uint8_t>().swap(arr.bytes);
    values = detail::row_to_col_major(values, arr.dims);

    Axes3 sign{};
    // Fills perm and sign, both indexed by file axis. The voxel copy and the canonical matrix
    // below must use the same pair, or the voxels and their world positions would disagree.
    axes_to_canonical(img.src_affine, img.perm, sign);
    img.src_dims = {arr.dims[0], arr.dims[1], arr.dims[2]};
    copy_reorient_to_canonical(values.data(), arr.dims[0], arr.dims[1], arr.dims[2], img.perm,
                               sign, img);
    img.affine = canonicalize_affine(img.src_affine, img.perm, sign, img.src_dims);
    // The voxel size is the length of each column of the canonical matrix, so it follows canonical
    // axes, not file axes: a column (0, 3, 4) gives 5.
    for (int a = 0; a < 3; ++a)
        img.voxel_size[a] = std::sqrt(img.affine[a] * img.affine[a] +
                                      img.affine[4 + a] * img.affine[4 + a] +
                                      img.affine[8 + a] * img.affine[8 + a]);
    // Stored per canonical axis, the form file_signs turns back when writing. With perm = (2, 0,
    // 1) and sign = (1, -1, 1), flip becomes (-1, 1, 1).
    for (int ax = 0; ax < 3; ++ax) img.flip[img.perm[ax]] = sign[ax];
    img.datatype = 0;
    return img;
}

}  // namespace dorv
