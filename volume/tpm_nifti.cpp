// Tissue-probability maps: the test that tells a 4-D map from a label image
// by reading as little as it can, the entry point of the map readers, and the
// NIfTI-1 map reader.
//
// A map keeps its file's grid: no reorientation, the file's own voxel order
// (x fastest, then y, z, channel) and its voxel-to-world matrix. The test
// never throws; the reader checks every size against the bytes present
// before it allocates, and refuses geometry the conversion cannot mesh
// (negative counts, 2^32 voxels or more, voxel sizes that are not finite and
// above 0).
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "codec/codec.h"
#include "codec/file_io.h"
#include "meshio/kor_jdata.h"
#include "meshio/kor_json_depth.h"
#include "codec/inflate.h"
#include "pool/parallel_for.h"
#include "pool/fresh_array.h"
#include "volume/detail/file_io.h"
#include "volume/detail/nifti_layout.h"
#include "volume/detail/readers.h"
#include "volume/detail/tpm_read.h"
#include "volume/kor_tpm.h"

namespace tn {

namespace detail {

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kJniiHead = 65536;  // bytes of a .jnii the test looks at

bool gzipped(const std::vector<uint8_t>& file) {
    return file.size() >= 2 && file[0] == 0x1f && file[1] == 0x8b;
}

template <class T>
T read_le(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Calls f(T{}) with the C++ type of the element.
template <class F>
void with_elem(Elem type, F&& f) {
    switch (type) {
        case Elem::f32: f(float{}); break;
        case Elem::f64: f(double{}); break;
        case Elem::u8: f(uint8_t{}); break;
        case Elem::i8: f(int8_t{}); break;
        case Elem::u16: f(uint16_t{}); break;
        case Elem::i16: f(int16_t{}); break;
        case Elem::u32: f(uint32_t{}); break;
        case Elem::i32: f(int32_t{}); break;
    }
}

// A .jnii is a map when its first "Dim" array has four entries.
bool jnii_is_tpm(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string head(kJniiHead, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    const size_t key = head.find("\"Dim\"");
    if (key == std::string::npos) return false;
    const size_t open = head.find('[', key), close = head.find(']', key);
    if (open == std::string::npos || close == std::string::npos || open > close) return false;
    return std::count(head.begin() + static_cast<std::ptrdiff_t>(open),
                      head.begin() + static_cast<std::ptrdiff_t>(close), ',') == 3;
}

// A NIfTI-1 file is a map when it has four dimensions and more than one
// volume; a gzip file's header is the first 348 bytes it decodes to.
bool nifti_is_tpm(const std::string& path) {
    std::vector<uint8_t> file = read_file(path);
    if (gzipped(file)) {
        std::vector<uint8_t> head;
        file = gzip_head(file, dorv::detail::kNiftiDataOffset, head) ? std::move(head)
                                                                     : dorv::detail::inflate_gzip_file(file);
    }
    if (file.size() < 50) return false;
    using namespace dorv::detail;
    return read_le<int16_t>(file.data() + kOffDim) == 4 && read_le<int16_t>(file.data() + kOffDim + 8) > 1;
}

// The document of a .bnii for the test: head and tail around a payload found
// in the first MiB, read with one seek past it; else the whole file.
TpmJson bnii_document(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const auto end = in ? static_cast<std::streamoff>(in.tellg()) : std::streamoff(0);
    const uint64_t size = end > 0 ? static_cast<uint64_t>(end) : 0;
    std::vector<uint8_t> head(std::min(size, kMiB));
    bool head_ok = false;
    if (in) {
        in.seekg(0);
        in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
        head_ok = static_cast<bool>(in);
    }
    BjPayload p;
    // data_len is checked against the bytes left, never added to data_pos:
    // a count near 2^64 would wrap the sum past the size.
    if (head_ok && find_bj_payload(head.data(), head.size(), p) && p.data_len <= size - p.data_pos) {
        const uint64_t tail_at = p.data_pos + p.data_len;
        std::vector<uint8_t> tail(size - tail_at);
        in.seekg(static_cast<std::streamoff>(tail_at));
        in.read(reinterpret_cast<char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
        if (!in) throw std::runtime_error("read failed: " + path);
        return parse_bj_around(head.data(), p.value_pos, tail.data(), tail.size());
    }
    const std::vector<uint8_t> file = read_file(path);
    return parse_bjdata_lean(file.data(), file.size());
}

bool bnii_is_tpm(const std::string& path) {
    const TpmJson doc = bnii_document(path);
    const TpmJson& data = doc.at("NIFTIData");
    const std::vector<double> sizes = data.is_object() && data.contains("_ArraySize_")
                                          ? numbers(data["_ArraySize_"])
                                          : numbers(doc.at("NIFTIHeader").at("Dim"));
    return sizes.size() == 4 && sizes[3] > 1;
}

float finite_or(float v, float fallback) { return std::isfinite(v) ? v : fallback; }

}  // namespace

// Where the deflate data of the gzip member at file[0..] begins (RFC 1952:
// the fixed 10 bytes, then the optional extra field, name, comment and
// header CRC); 0 when the header runs past the file.
uint64_t gzip_body_offset(const std::vector<uint8_t>& file) {
    if (file.size() < 10) return 0;
    const uint8_t flags = file[3];
    uint64_t at = 10;
    if ((flags & 0x04) != 0) {  // extra field: 2-byte length, then the bytes
        if (at + 2 > file.size()) return 0;
        at += 2 + static_cast<uint64_t>(read_le<uint16_t>(file.data() + at));
    }
    for (const uint8_t text : {uint8_t{0x08}, uint8_t{0x10}}) {  // name, comment: zero-terminated
        if ((flags & text) == 0) continue;
        while (at < file.size() && file[at] != 0) ++at;
        ++at;
    }
    if ((flags & 0x02) != 0) at += 2;  // header CRC
    return at < file.size() ? at : 0;
}

// The first bytes of a gzip file's data, at least `want` of them (whole
// deflate blocks, so usually some more), without decoding the rest; false
// when the stream cannot give that many this way (the caller then decodes
// the whole file, which reports any fault).
bool gzip_head(const std::vector<uint8_t>& file, uint64_t want, std::vector<uint8_t>& head) {
    namespace z = orbasu::zlib::detail;
    const uint64_t at = gzip_body_offset(file);
    if (at == 0) return false;
    orbasu::zlib::Buffer buf;
    z::Out out = z::Out::over(buf, want);
    const z::SegmentResult r =
        z::segment(orbasu::zlib::Engine::own, file.data() + at, file.size() - at, 0, z::kNoBound, out);
    out.sync();
    if (r.status == 2 || out.len < want) return false;
    head.assign(out.data, out.data + want);
    return true;
}


bool elem_of_nifti(int datatype, Elem& out) {
    switch (datatype) {
        case 16: out = Elem::f32; return true;
        case 64: out = Elem::f64; return true;
        case 2: out = Elem::u8; return true;
        case 256: out = Elem::i8; return true;
        case 512: out = Elem::u16; return true;
        case 4: out = Elem::i16; return true;
        case 768: out = Elem::u32; return true;
        case 8: out = Elem::i32; return true;
        default: return false;
    }
}

bool elem_of_jdata(const std::string& type, Elem& out) {
    JDataElement e;
    if (!jdata_element(type, e)) return false;
    switch (e.kind) {
        case JDataKind::f32: out = Elem::f32; return true;
        case JDataKind::f64: out = Elem::f64; return true;
        case JDataKind::u8: out = Elem::u8; return true;
        case JDataKind::i8: out = Elem::i8; return true;
        case JDataKind::u16: out = Elem::u16; return true;
        case JDataKind::i16: out = Elem::i16; return true;
        case JDataKind::u32: out = Elem::u32; return true;
        case JDataKind::i32: out = Elem::i32; return true;
        case JDataKind::u64:
        case JDataKind::i64: return false;  // beyond what a float map holds exactly
    }
    return false;
}

void elements_to_float(const uint8_t* src, Elem type, uint64_t count, float slope, float inter,
                       float* dst) {
    constexpr uint64_t kChunk = uint64_t{1} << 20;
    const uint64_t chunks = (count + kChunk - 1) / kChunk;
    with_elem(type, [&](auto tag) {
        using T = decltype(tag);
        tn::pool::parallel_for(chunks, 0, [&](uint64_t k) {
            const uint64_t lo = k * kChunk, hi = std::min(count, lo + kChunk);
            if (slope == 1.0f && inter == 0.0f) {  // stored values pass unchanged
                for (uint64_t i = lo; i < hi; ++i)
                    dst[i] = static_cast<float>(read_le<T>(src + i * sizeof(T)));
                return;
            }
            for (uint64_t i = lo; i < hi; ++i) {
                const float v = static_cast<float>(read_le<T>(src + i * sizeof(T)));
                const float scaled = v * slope;
                dst[i] = scaled + inter;
            }
        });
    });
}

void row_major_to_float(const uint8_t* src, Elem type, int64_t nx, int64_t ny, int64_t nz,
                        int64_t nchan, float* dst) {
    const uint64_t block = static_cast<uint64_t>(nx) * static_cast<uint64_t>(ny) *
                           static_cast<uint64_t>(nz);
    with_elem(type, [&](auto tag) {
        using T = decltype(tag);
        // One x slab per task: its source elements are contiguous.
        tn::pool::parallel_for(static_cast<uint64_t>(nx), 0, [&](uint64_t x) {
            uint64_t s = x * static_cast<uint64_t>(ny * nz * nchan);
            for (int64_t y = 0; y < ny; ++y)
                for (int64_t z = 0; z < nz; ++z) {
                    const uint64_t v = x + static_cast<uint64_t>(nx * (y + ny * z));
                    for (int64_t c = 0; c < nchan; ++c, ++s)
                        dst[static_cast<uint64_t>(c) * block + v] =
                            static_cast<float>(read_le<T>(src + s * sizeof(T)));
                }
        });
    });
}

bool inflate_fixed(const uint8_t* data, uint64_t size, orbasu::zlib::Format format, uint8_t* dst,
                   uint64_t expected) {
    if (expected > orbasu::zlib::detail::max_inflated_size(size)) return false;
    orbasu::zlib::detail::Out out = orbasu::zlib::detail::Out::fixed(dst, expected);
    return orbasu::zlib::detail::inflate_framed(data, size, out, format, parflate::detail::env_threads(),
                                                orbasu::zlib::Engine::automatic, false, nullptr,
                                                nullptr) &&
           out.len == expected;
}

void voxel_size_from_affine(Tpm& tpm) {
    for (int c = 0; c < 3; ++c) {
        const double len = std::sqrt(tpm.affine[c] * tpm.affine[c] + tpm.affine[4 + c] * tpm.affine[4 + c] +
                                     tpm.affine[8 + c] * tpm.affine[8 + c]);
        if (len > 0) tpm.voxel_size[c] = len;
    }
}

std::string lower_copy(const std::string& path) {
    std::string s = path;
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

void check_voxel_count(int64_t nx, int64_t ny, int64_t nz, const std::string& who) {
    // Each count is below 2^31 here, so nx * ny cannot overflow.
    const uint64_t plane = static_cast<uint64_t>(nx) * static_cast<uint64_t>(ny);
    constexpr uint64_t kMax = (uint64_t{1} << 32) - 1;
    if (nz > 0 && plane > kMax / static_cast<uint64_t>(nz))
        throw std::runtime_error(who + ": " + std::to_string(nx) + " x " + std::to_string(ny) +
                                 " x " + std::to_string(nz) +
                                 " voxels: a map may hold at most 2^32 - 1 voxels");
}

void check_voxel_edges(const double v[3], const std::string& path) {
    const std::string head = path + ": voxel size " + std::to_string(v[0]) + " x " + std::to_string(v[1]) +
                             " x " + std::to_string(v[2]) + " mm: ";
    for (int a = 0; a < 3; ++a)
        if (!std::isfinite(v[a]) || !(v[a] > 0.0)) throw std::runtime_error(head + "every edge must be finite and above 0");
    for (int a = 0; a < 3; ++a)
        if (v[a] < kMinVoxelEdge || v[a] > kMaxVoxelEdge)
            throw std::runtime_error(head + "every edge must lie between 1e-06 and 1e+06 mm");
}

void check_voxel_size(const Tpm& tpm, const std::string& path) {
    const double v[3] = {tpm.voxel_size[0], tpm.voxel_size[1], tpm.voxel_size[2]};
    check_voxel_edges(v, path);
}

namespace {

// What the header says about the voxels.
struct NiftiData {
    uint64_t offset = 0;  // first voxel byte
    uint64_t count = 0;   // values: nx*ny*nz*nchan
    Elem elem = Elem::f32;
    float slope = 1.0f, inter = 0.0f;
};

// Reads and checks the header of the `size` bytes at p into tpm (all but
// prob); the voxels lie within the bytes.
NiftiData parse_nifti_header(const uint8_t* p, uint64_t size, const std::string& path, Tpm& tpm) {
    const dorv::detail::NiftiHeader h = dorv::detail::read_nifti_header(p, size, path);
    const int16_t* dim = h.dim;
    if (dim[0] != 4 || dim[4] < 2) throw NotATpm("not a 4-D TPM");  // dim[0], dim[4]
    dorv::detail::check_nifti_counts(h, path);
    tpm.nx = dim[1];
    tpm.ny = dim[2];
    tpm.nz = dim[3];
    tpm.nchan = dim[4];
    check_voxel_count(tpm.nx, tpm.ny, tpm.nz, path);
    NiftiData d;
    if (!elem_of_nifti(h.datatype, d.elem))
        throw std::runtime_error("unsupported NIfTI datatype " + std::to_string(h.datatype));
    d.offset = h.offset;
    d.slope = h.slope;
    if (d.slope == 0.0f || !std::isfinite(d.slope)) d.slope = 1.0f;
    d.inter = finite_or(h.inter, 0.0f);

    for (int a = 0; a < 3; ++a) tpm.voxel_size[a] = std::fabs(static_cast<double>(h.pixdim[a + 1]));
    tpm.affine = {tpm.voxel_size[0], 0, 0, 0, 0, tpm.voxel_size[1], 0, 0,
                  0, 0, tpm.voxel_size[2], 0, 0, 0, 0, 1};
    if (h.sform_code > 0) {  // sform_code; the qform is never used
        for (int i = 0; i < 12; ++i) tpm.affine[i] = h.srow[i];
        voxel_size_from_affine(tpm);
    }
    check_voxel_size(tpm, path);

    d.count = static_cast<uint64_t>(tpm.nx) * static_cast<uint64_t>(tpm.ny) *
              static_cast<uint64_t>(tpm.nz) * static_cast<uint64_t>(tpm.nchan);
    const auto width = static_cast<uint64_t>(kElemSize[static_cast<int>(d.elem)]);
    if (d.offset > size || d.count > (size - d.offset) / width)
        throw std::runtime_error("NIfTI: truncated data in " + path);
    tpm.names.assign(static_cast<size_t>(tpm.nchan), std::string());
    return d;
}

// Inflates a single-member gzip file into float-aligned storage sized by its
// ISIZE, so that float32 voxels can become the map without a second buffer.
// False (nothing decided) for anything else: several members, 4 GiB or more,
// a corrupt stream; the general decoder then runs and reports.
bool inflate_to_words(const std::vector<uint8_t>& file, std::vector<float>& words, uint64_t& size) {
    if (file.size() < 18) return false;
    const uint32_t isize = read_le<uint32_t>(file.data() + file.size() - 4);
    if (isize < dorv::detail::kNiftiDataOffset ||
        isize > orbasu::zlib::detail::max_inflated_size(file.size()))
        return false;
    tn::assign_fresh(words, (isize + 3) / 4, 0.0f);
    size = isize;
    return inflate_fixed(file.data(), file.size(), orbasu::zlib::Format::gzip,
                         reinterpret_cast<uint8_t*>(words.data()), isize);
}

}  // namespace

Tpm load_tpm_nifti(std::vector<uint8_t> file, const std::string& path) {
    std::vector<float> words;  // the inflated file, when it went there
    uint64_t size = 0;
    const uint8_t* bytes = nullptr;
    if (gzipped(file) && inflate_to_words(file, words, size)) {
        std::vector<uint8_t>().swap(file);
        bytes = reinterpret_cast<const uint8_t*>(words.data());
    } else {
        std::vector<float>().swap(words);
        if (gzipped(file)) file = dorv::detail::inflate_gzip_file(file);
        bytes = file.data();
        size = file.size();
    }
    Tpm tpm;
    const NiftiData d = parse_nifti_header(bytes, size, path, tpm);
    if (!words.empty() && d.elem == Elem::f32 && d.offset % 4 == 0) {
        // float32 voxels move to the front of their own buffer.
        if (d.count > 0) std::memmove(words.data(), words.data() + d.offset / 4, 4 * d.count);
        words.resize(d.count);
        tpm.prob = std::move(words);
        if (d.slope != 1.0f || d.inter != 0.0f)
            elements_to_float(reinterpret_cast<const uint8_t*>(tpm.prob.data()), Elem::f32,
                              d.count, d.slope, d.inter, tpm.prob.data());
        return tpm;
    }
    tn::assign_fresh(tpm.prob, d.count, 0.0f);
    elements_to_float(bytes + d.offset, d.elem, d.count, d.slope, d.inter, tpm.prob.data());
    return tpm;
}

}  // namespace detail

bool is_tpm_file(const std::string& path) {
    try {
        const std::string p = detail::lower_copy(path);
        if (dorv::detail::ends_with(p, ".jnii")) return detail::jnii_is_tpm(path);
        if (dorv::detail::ends_with(p, ".nii") || dorv::detail::ends_with(p, ".nii.gz"))
            return detail::nifti_is_tpm(path);
        if (dorv::detail::ends_with(p, ".bnii")) return detail::bnii_is_tpm(path);
    } catch (const std::exception&) {
    }
    return false;
}

namespace detail {

namespace {

// At most the first `limit` bytes of a file; empty when it cannot be read.
std::vector<uint8_t> file_prefix(const std::string& path, uint64_t limit) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> head(limit);
    in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return head;
}

bool holds(const TpmJson& v, const char* key) { return v.is_object() && v.contains(key); }

// A JNIfTI document's parse that leaves out the voxels: the value of
// "NIFTIData"."_ArrayZipData_" or "_ArrayData_" is kept as null, and the
// parse stops at it once "NIFTIData" has told its "_ArraySize_" and
// "_ArrayType_" (as writers put them), so the usual file is read only up to
// its payload.
class HeaderOnlyDom {
public:
    explicit HeaderOnlyDom(TpmJson& doc) : doc_(doc), dom_(doc, true) {}

    bool null() { return scalar([&] { return dom_.null(); }); }
    bool boolean(bool v) { return scalar([&] { return dom_.boolean(v); }); }
    bool number_integer(TpmJson::number_integer_t v) { return scalar([&] { return dom_.number_integer(v); }); }
    bool number_unsigned(TpmJson::number_unsigned_t v) { return scalar([&] { return dom_.number_unsigned(v); }); }
    bool number_float(TpmJson::number_float_t v, const TpmJson::string_t& s) {
        return scalar([&] { return dom_.number_float(v, s); });
    }
    bool string(TpmJson::string_t& v) { return scalar([&] { return dom_.string(v); }); }
    bool binary(TpmJson::binary_t& v) { return scalar([&] { return dom_.binary(v); }); }
    bool start_object(std::size_t n) { return open([&] { return dom_.start_object(n); }); }
    bool start_array(std::size_t n) { return open([&] { return dom_.start_array(n); }); }
    bool end_object() { return close([&] { return dom_.end_object(); }); }
    bool end_array() { return close([&] { return dom_.end_array(); }); }
    bool key(TpmJson::string_t& k) {
        if (skipping_ > 0) return true;
        if (depth_ == 1) top_key_ = k;
        if (depth_ == 2 && top_key_ == "NIFTIData" && (k == "_ArrayZipData_" || k == "_ArrayData_")) {
            const TpmJson& root = doc_;
            if (holds(root, "NIFTIData") && holds(root["NIFTIData"], "_ArraySize_") &&
                holds(root["NIFTIData"], "_ArrayType_"))
                return false;  // all that is needed
            skip_next_ = true;
        }
        return dom_.key(k);
    }
    template <class Exception>
    bool parse_error(std::size_t pos, const std::string& token, const Exception& ex) {
        return dom_.parse_error(pos, token, ex);
    }

private:
    template <class F>
    bool scalar(F&& put) {
        if (skipping_ > 0) return true;
        if (skip_next_) {
            skip_next_ = false;
            return dom_.null();
        }
        return put();
    }
    template <class F>
    bool open(F&& put) {
        ++depth_;
        if (skipping_ > 0 || skip_next_) {
            if (skip_next_) dom_.null();
            skip_next_ = false;
            ++skipping_;
            return true;
        }
        return put();
    }
    template <class F>
    bool close(F&& put) {
        --depth_;
        if (skipping_ > 0) {
            --skipping_;
            return true;
        }
        return put();
    }

    TpmJson& doc_;
    nlohmann::detail::json_sax_dom_parser<TpmJson> dom_;
    size_t depth_ = 0;     // containers open around the next event
    size_t skipping_ = 0;  // containers open inside a left-out value
    bool skip_next_ = false;
    std::string top_key_;
};

TpmJson jnii_header_document(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return TpmJson();
    TpmJson doc;
    HeaderOnlyDom header(doc);
    DepthBoundedSax<TpmJson, HeaderOnlyDom> bounded(header);
    TpmJson::sax_parse(in, &bounded, TpmJson::input_format_t::json, true);
    return doc;
}

// The extent a JNIfTI / BNIfTI document's sizes give: "NIFTIData"
// "_ArraySize_" (else "NIFTIHeader" "Dim") as x, y, z and the volumes
// behind them, elements of "_ArrayType_" (else single). False for sizes
// that are not whole numbers or whose product passes 2^62.
bool jnifti_extent(const TpmJson& doc, ImageExtent& out) {
    if (!holds(doc, "NIFTIData")) return false;
    const TpmJson& data = doc["NIFTIData"];
    const TpmJson* sizes_at = holds(data, "_ArraySize_") ? &data["_ArraySize_"]
                              : holds(doc, "NIFTIHeader") && holds(doc["NIFTIHeader"], "Dim")
                                  ? &doc["NIFTIHeader"]["Dim"]
                                  : nullptr;
    if (sizes_at == nullptr) return false;
    const std::vector<double> sizes = numbers(*sizes_at);
    if (sizes.size() < 3 || sizes.size() > 7) return false;
    double product = 1;
    for (double s : sizes) {
        if (!(s >= 0 && std::trunc(s) == s)) return false;
        product *= std::max(s, 1.0);
    }
    if (product > 4.6e18) return false;
    std::string type = "single";
    if (holds(data, "_ArrayType_") && data["_ArrayType_"].is_string()) type = data["_ArrayType_"].get<std::string>();
    JDataElement element;
    if (!jdata_element(type, element)) return false;
    ImageExtent e;
    for (int a = 0; a < 3; ++a) e.dims[a] = int64_t(std::max(sizes[size_t(a)], 1.0));
    for (size_t a = 3; a < sizes.size(); ++a) e.volumes *= uint64_t(std::max(sizes[a], 1.0));
    e.element_bytes = uint32_t(element.size);
    out = e;
    return true;
}

}  // namespace

}  // namespace detail

bool read_image_extent(const std::string& path, ImageExtent& out) {
    using namespace dorv::detail;
    try {
        const std::string p = detail::lower_copy(path);
        if (ends_with(p, ".jnii")) return detail::jnifti_extent(detail::jnii_header_document(path), out);
        if (ends_with(p, ".bnii")) return detail::jnifti_extent(detail::bnii_document(path), out);
        if (!ends_with(p, ".nii") && !ends_with(p, ".nii.gz")) return false;
        std::vector<uint8_t> head = detail::file_prefix(path, detail::kMiB);
        if (detail::gzipped(head)) {
            std::vector<uint8_t> plain;
            if (!detail::gzip_head(head, kNiftiDataOffset, plain)) return false;
            head.swap(plain);
        }
        if (head.size() < kNiftiDataOffset || detail::read_le<int32_t>(head.data() + kOffSizeofHdr) != 348)
            return false;
        int16_t dim[8];
        for (int a = 0; a < 8; ++a) dim[a] = detail::read_le<int16_t>(head.data() + kOffDim + 2 * size_t(a));
        const int16_t bitpix = detail::read_le<int16_t>(head.data() + kOffBitpix);
        if (dim[0] < 1 || dim[0] > 7 || bitpix <= 0) return false;
        ImageExtent e;
        for (int a = 1; a <= 3; ++a) {
            if (dim[a] < 0) return false;
            e.dims[a - 1] = a <= dim[0] ? std::max<int16_t>(dim[a], 1) : 1;
        }
        for (int a = 4; a <= dim[0]; ++a) e.volumes *= uint64_t(std::max<int16_t>(dim[a], 1));
        e.element_bytes = uint32_t((bitpix + 7) / 8);
        out = e;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

Tpm load_tpm(const std::string& path) {
    const std::string p = detail::lower_copy(path);
    if (dorv::detail::ends_with(p, ".jnii") || dorv::detail::ends_with(p, ".bnii"))
        return detail::load_jnifti(path);
    if (dorv::detail::ends_with(p, ".nii") || dorv::detail::ends_with(p, ".nii.gz"))
        return detail::load_tpm_nifti(read_file(path), path);
    throw std::runtime_error("unsupported TPM extension (want .jnii/.bnii/.nii/.nii.gz): " + path);
}

}  // namespace tn
