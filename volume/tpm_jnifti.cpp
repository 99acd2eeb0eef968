// JNIfTI (JSON text) and BNIfTI (BJData) probability maps.
//
// Nearly all of a BNIfTI file is one optimized uint8 array: the compressed
// voxels. It is found by a byte search for its key and array header, the
// document is parsed with that array cut out, and the compressed bytes are
// inflated straight from the file buffer into a buffer of the known size.
// When the search finds nothing the whole file is parsed, and the packing
// builder keeps the payload as one byte vector even then. The stored array
// is row-major (x slowest, channel fastest) and is transposed to the map's
// channel-major layout on the file's own grid.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "codec/codec.h"
#include "codec/file_io.h"
#include "meshio/kor_jdata.h"
#include "meshio/kor_json_depth.h"
#include "pool/fresh_array.h"
#include "volume/detail/file_io.h"
#include "volume/detail/jdata.h"
#include "volume/detail/tpm_read.h"

namespace tn::detail {

namespace {

const char* const kPayloadKeys[2] = {"_ArrayZipData_", "_ArrayData_"};

// Width of a BJData count marker; 0 for a marker that is none.
int count_width(uint8_t marker, bool& is_signed) {
    is_signed = marker == 'i' || marker == 'I' || marker == 'l' || marker == 'L';
    switch (marker) {
        case 'i': case 'U': return 1;
        case 'I': case 'u': return 2;
        case 'l': case 'm': return 4;
        case 'L': case 'M': return 8;
        default: return 0;
    }
}

// The count of `width` little-endian bytes at p; false when a signed count is negative.
bool read_count(const uint8_t* p, int width, bool is_signed, uint64_t& out) {
    uint64_t v = 0;
    std::memcpy(&v, p, static_cast<size_t>(width));
    if (is_signed && width < 8 && (v >> (8 * width - 1)) != 0) return false;
    if (is_signed && width == 8 && (v >> 63) != 0) return false;
    out = v;
    return true;
}

bool find_key(const uint8_t* b, uint64_t n, const std::string& key, BjPayload& out) {
    const uint64_t L = key.size();
    if (n < L + 8) return false;
    for (uint64_t i = 2; i <= n - L - 6; ++i) {
        if (std::memcmp(b + i, key.data(), L) != 0) continue;
        if (b[i - 1] != L || (b[i - 2] != 'i' && b[i - 2] != 'U')) continue;
        const uint8_t* a = b + i + L;
        if (a[0] != '[' || a[1] != '$' || a[2] != 'U' || a[3] != '#') continue;
        bool is_signed = false;
        const int width = count_width(a[4], is_signed);
        if (width == 0) continue;
        const uint64_t data_pos = i + L + 5 + static_cast<uint64_t>(width);
        if (data_pos > n) continue;  // the count itself must lie within the bytes
        uint64_t count = 0;
        if (!read_count(a + 5, width, is_signed, count)) continue;
        out.value_pos = i + L;
        out.data_pos = data_pos;
        out.data_len = count;
        return true;
    }
    return false;
}

std::vector<uint8_t> doubles_as_bytes(const std::vector<double>& values) {
    std::vector<uint8_t> out(values.size() * sizeof(double));
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

bool holds_key(const TpmJson& v, const char* key) { return v.is_object() && v.contains(key); }

// Sizes must be whole numbers 1 .. 2^31 - 1 before they become int32.
void check_sizes(const std::vector<double>& sizes, const std::string& path) {
    for (double s : sizes)
        if (!(s >= 1.0 && s <= 2147483647.0 && std::trunc(s) == s))
            throw std::runtime_error(path + ": NIFTIData: size " + TpmJson(s).dump() +
                                     " is not a positive whole number below 2^31");
}

// The LabelTable names: member keys read as decimal channel numbers.
void read_names(const TpmJson& header, Tpm& tpm) {
    if (!holds_key(header, "_DataInfo_") || !holds_key(header["_DataInfo_"], "LabelTable")) return;
    const TpmJson& table = header["_DataInfo_"]["LabelTable"];
    for (auto it = table.begin(); it != table.end(); ++it) {
        const std::string& key = it.key();  // the library's error for no object
        errno = 0;
        const long index = std::strtol(key.c_str(), nullptr, 10);
        if (errno == ERANGE || index < 0 || index >= tpm.nchan) continue;
        if (holds_key(it.value(), "Label"))
            tpm.names[static_cast<size_t>(index)] = it.value()["Label"].get<std::string>();
    }
}

}  // namespace

bool find_bj_payload(const uint8_t* bytes, uint64_t n, BjPayload& out) {
    for (const char* key : kPayloadKeys)
        if (find_key(bytes, n, key, out)) return true;
    return false;
}

TpmJson parse_bj_around(const uint8_t* head, uint64_t value_pos, const uint8_t* tail,
                        uint64_t tail_len) {
    std::vector<uint8_t> doc(value_pos + 2 + tail_len);
    if (value_pos > 0) std::memcpy(doc.data(), head, value_pos);
    doc[value_pos] = '[';
    doc[value_pos + 1] = ']';
    if (tail_len > 0) std::memcpy(doc.data() + value_pos + 2, tail, tail_len);
    return parse_bjdata_lean(doc.data(), doc.size());
}

std::vector<double> numbers(const TpmJson& value) {
    std::vector<double> out;
    if (value.is_array()) {
        for (const TpmJson& e : value) {
            const std::vector<double> sub = numbers(e);
            out.insert(out.end(), sub.begin(), sub.end());
        }
    } else if (value.is_number()) {
        out.push_back(value.get<double>());
    } else if (value.is_object() && value.contains("_ArrayData_") && value["_ArrayData_"].is_array()) {
        out = numbers(value["_ArrayData_"]);
    }
    return out;
}

std::vector<uint8_t> array_bytes(const TpmJson& data, const uint8_t* payload,
                                 uint64_t payload_len, uint64_t expected) {
    if (holds_key(data, "_ArrayZipData_")) {
        tn::JDataPacked packed = tn::jdata_packed(data, tn::JDataZipRules{});
        if (payload != nullptr) {  // located in the file: the member was cut out of the document
            packed.data = payload;
            packed.size = payload_len;
        }
        if (payload != nullptr && expected > 0) {
            // Straight into storage of the known size.
            std::vector<uint8_t> out;
            tn::assign_fresh(out, expected, uint8_t{0});
            if (!inflate_fixed(packed.data, packed.size, packed.format, out.data(), expected))
                throw std::runtime_error(packed.method + " decode failed (corrupt, or not " +
                                         std::to_string(expected) + " bytes)");
            return out;
        }
        return parflate::detail::inflate(packed.data, packed.size, expected, packed.format, packed.method);
    }
    if (holds_key(data, "_ArrayData_")) {
        if (payload != nullptr) return std::vector<uint8_t>(payload, payload + payload_len);
        const TpmJson& member = data["_ArrayData_"];
        if (member.is_binary()) return member.get_binary();
        if (member.is_array()) return doubles_as_bytes(numbers(member));
    }
    throw std::runtime_error("NIFTIData: no _ArrayZipData_ / _ArrayData_");
}

Tpm load_jnifti(const std::string& path) {
    return parse_tpm_jnifti(read_file(path), dorv::detail::ends_with(lower_copy(path), ".bnii"), path);
}

Tpm parse_tpm_jnifti(std::vector<uint8_t> file, bool binary, const std::string& path) {
    TpmJson doc;
    BjPayload p;
    bool located = false;
    if (binary) {
        // data_len against the bytes left: a count near 2^64 must not wrap.
        located = find_bj_payload(file.data(), file.size(), p) &&
                  p.data_len <= file.size() - p.data_pos;
        const uint64_t tail_at = p.data_pos + p.data_len;
        doc = located ? parse_bj_around(file.data(), p.value_pos, file.data() + tail_at,
                                        file.size() - tail_at)
                      : parse_bjdata_lean(file.data(), file.size());
    } else {
        doc = parse_json_bounded<TpmJson>(file.begin(), file.end(), false);
    }
    if (!doc.is_object() || !doc.contains("NIFTIHeader") || !doc.contains("NIFTIData"))
        throw std::runtime_error("not a JNIfTI file (no NIFTIHeader / NIFTIData): " + path);
    const TpmJson& header = doc["NIFTIHeader"];
    const TpmJson& data = doc["NIFTIData"];

    const std::vector<double> sizes =
        holds_key(data, "_ArraySize_") ? numbers(data["_ArraySize_"]) : numbers(header.at("Dim"));
    if (sizes.size() != 4 || !(sizes[3] >= 2)) throw NotATpm("not a 4-D TPM");
    check_sizes(sizes, path);
    Tpm tpm;
    tpm.nx = static_cast<int32_t>(sizes[0]);
    tpm.ny = static_cast<int32_t>(sizes[1]);
    tpm.nz = static_cast<int32_t>(sizes[2]);
    tpm.nchan = static_cast<int32_t>(sizes[3]);
    check_voxel_count(tpm.nx, tpm.ny, tpm.nz, path);

    if (holds_key(header, "VoxelSize")) {
        const std::vector<double> v = numbers(header["VoxelSize"]);
        for (size_t a = 0; a < 3 && a < v.size(); ++a) tpm.voxel_size[a] = v[a];
    }
    if (holds_key(header, "Affine")) {
        const std::vector<double> a = numbers(header["Affine"]);
        if (a.size() == 12 || a.size() == 16) {
            for (size_t i = 0; i < 12; ++i) tpm.affine[i] = a[i];
            voxel_size_from_affine(tpm);
        }
    } else {
        tpm.affine = {tpm.voxel_size[0], 0, 0, 0, 0, tpm.voxel_size[1], 0, 0,
                      0, 0, tpm.voxel_size[2], 0, 0, 0, 0, 1};
    }
    check_voxel_size(tpm, path);
    tpm.names.assign(static_cast<size_t>(tpm.nchan), std::string());
    read_names(header, tpm);

    const std::string type = holds_key(data, "_ArrayType_") ? data["_ArrayType_"].get<std::string>()
                             : data.is_object()         ? std::string("single")
                                                        : data.at("_ArrayType_").get<std::string>();
    Elem elem;
    if (!elem_of_jdata(type, elem)) throw std::runtime_error("unsupported _ArrayType_ " + type);
    const uint64_t count = static_cast<uint64_t>(tpm.nx) * static_cast<uint64_t>(tpm.ny) *
                           static_cast<uint64_t>(tpm.nz) * static_cast<uint64_t>(tpm.nchan);
    const uint64_t width = static_cast<uint64_t>(kElemSize[static_cast<int>(elem)]);
    std::vector<uint8_t> bytes =
        array_bytes(data, located ? file.data() + p.data_pos : nullptr, located ? p.data_len : 0,
                    located ? width * count : 0);
    std::vector<uint8_t>().swap(file);
    // A list of numbers arrives as doubles whatever the stored type says.
    if (!holds_key(data, "_ArrayZipData_") && !(located || data["_ArrayData_"].is_binary()))
        elem = Elem::f64;
    if (bytes.size() != static_cast<uint64_t>(kElemSize[static_cast<int>(elem)]) * count)
        throw std::runtime_error("NIFTIData: decoded size mismatch in " + path);
    if (holds_key(data, "_ArrayZipData_"))
        tn::jdata_apply_shuffle(data, kElemSize[static_cast<int>(elem)], std::string(), bytes);
    tn::assign_fresh(tpm.prob, count, 0.0f);
    row_major_to_float(bytes.data(), elem, tpm.nx, tpm.ny, tpm.nz, tpm.nchan, tpm.prob.data());
    return tpm;
}

}  // namespace tn::detail
