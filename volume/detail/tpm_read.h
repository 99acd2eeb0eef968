// The pieces of the probability-map readers that the map test, the readers
// and their tests share: the element table, the NIfTI-1 reader, the BNIfTI
// payload search, the parse around a located payload and the JData array
// decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "volume/detail/lean_dom.h"
#include "volume/kor_tpm.h"

namespace tn::detail {

// The eight element types both readers convert to float.
enum class Elem : int { f32 = 0, f64, u8, i8, u16, i16, u32, i32 };

// Bytes per element, indexed by Elem.
inline constexpr int kElemSize[8] = {4, 8, 1, 1, 2, 2, 4, 4};

// The element of a NIfTI-1 datatype code or of a JData "_ArrayType_" name;
// false when there is none.
bool elem_of_nifti(int datatype, Elem& out);
bool elem_of_jdata(const std::string& type, Elem& out);

// Converts count little-endian elements at src to float, dst[i] =
// float(src[i]) * slope + inter, on every core.
void elements_to_float(const uint8_t* src, Elem type, uint64_t count, float slope, float inter,
                       float* dst);

// Converts the row-major elements (x slowest, channel fastest) of an
// nx x ny x nz x nchan array to the map's channel-major float layout.
void row_major_to_float(const uint8_t* src, Elem type, int64_t nx, int64_t ny, int64_t nz,
                        int64_t nchan, float* dst);

// Inflates one stream of the given framing into exactly `expected` bytes at
// dst (the codec's settings from the environment); false when the stream is
// corrupt or of another size.
bool inflate_fixed(const uint8_t* data, uint64_t size, orbasu::zlib::Format format, uint8_t* dst,
                   uint64_t expected);

// Where the deflate data of the gzip member at file[0..] begins (after the
// optional extra field, name, comment and header CRC); 0 when the header
// runs past the file.
uint64_t gzip_body_offset(const std::vector<uint8_t>& file);

// The first `want` bytes a gzip file decodes to, decoding no further than
// the whole deflate blocks that hold them (memory stays within `want`
// whatever the stream would expand to); false when the stream cannot give
// that many this way.
bool gzip_head(const std::vector<uint8_t>& file, uint64_t want, std::vector<uint8_t>& head);

// Sets each voxel size to the length of its column of the affine where that
// length is above 0. Changes: tpm.voxel_size.
void voxel_size_from_affine(Tpm& tpm);

// Path endings compared on a lower-cased copy.
std::string lower_copy(const std::string& path);

// The NIfTI-1 map reader on the file's bytes (gzip or not).
Tpm load_tpm_nifti(std::vector<uint8_t> file, const std::string& path);

// Where a BNIfTI payload lies in the searched bytes.
struct BjPayload {
    uint64_t value_pos = 0;  // the '[' that opens the payload array
    uint64_t data_pos = 0;   // first payload byte
    uint64_t data_len = 0;   // payload bytes (the array's count); may run past the bytes
};

// Byte search for "_ArrayZipData_", then "_ArrayData_", written as an
// optimized uint8 array with a count. Reads nothing outside the n bytes.
bool find_bj_payload(const uint8_t* bytes, uint64_t n, BjPayload& out);

// The document of head[0, value_pos) + "[]" + tail (BJData, strict).
TpmJson parse_bj_around(const uint8_t* head, uint64_t value_pos, const uint8_t* tail,
                        uint64_t tail_len);

// Numbers of a value, depth-first; an object gives those of its
// "_ArrayData_" array; anything else none.
std::vector<double> numbers(const TpmJson& value);

// The raw bytes of a "NIFTIData" annotated array; payload (payload_len
// bytes) is a located payload or null, and expected its decoded size (0 when
// none is located).
std::vector<uint8_t> array_bytes(const TpmJson& data, const uint8_t* payload,
                                 uint64_t payload_len, uint64_t expected);

// The JNIfTI (JSON text) / BNIfTI (BJData) map reader.
Tpm load_jnifti(const std::string& path);
// The same on the file's bytes (BJData when `binary`); path names the file
// in messages only.
Tpm parse_tpm_jnifti(std::vector<uint8_t> file, bool binary, const std::string& path);

// Refuses maps of 2^32 voxels or more: their voxel queues are 32-bit.
// `who` starts the message.
void check_voxel_count(int64_t nx, int64_t ny, int64_t nz, const std::string& who);

// Refuses voxel edges that are not finite and above 0, or that lie outside
// kMinVoxelEdge..kMaxVoxelEdge, naming the file.
void check_voxel_edges(const double v[3], const std::string& path);
void check_voxel_size(const Tpm& tpm, const std::string& path);

}  // namespace tn::detail
