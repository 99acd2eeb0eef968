// Byte layout of the NIfTI-1 header (348 bytes, little-endian) shared by the
// reader and the writers, and an unaligned view to read fields from it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace dorv::detail {

constexpr size_t kNiftiHeaderSize = 348;
constexpr size_t kNiftiDataOffset = 352;  // header + 4-byte extension flag
constexpr int kNiftiMaxDim = 32767;       // dim[] entries are int16

constexpr size_t kOffSizeofHdr = 0;    // int32, 348
constexpr size_t kOffDim = 40;         // 8 x int16
constexpr size_t kOffDatatype = 70;    // int16
constexpr size_t kOffBitpix = 72;      // int16
constexpr size_t kOffPixdim = 76;      // 8 x float32
constexpr size_t kOffVoxOffset = 108;  // float32
constexpr size_t kOffSclSlope = 112;   // float32
constexpr size_t kOffSclInter = 116;   // float32
constexpr size_t kOffQformCode = 252;  // int16
constexpr size_t kOffSformCode = 254;  // int16
constexpr size_t kOffQuaternB = 256;   // 3 x float32: b, c, d
constexpr size_t kOffQoffsetX = 268;   // 3 x float32: x, y, z
constexpr size_t kOffSrowX = 280;      // 3 rows of 4 x float32: srow_x, srow_y, srow_z
constexpr size_t kOffMagic = 344;      // "n+1\0" or "ni1\0"

// Reads little-endian fields at byte offsets of a header of at least 348 bytes.
class NiftiHeaderView {
public:
    explicit NiftiHeaderView(const uint8_t* p) : p_(p) {}
    int16_t i16(size_t off) const { return get<int16_t>(off); }
    int32_t i32(size_t off) const { return get<int32_t>(off); }
    float f32(size_t off) const { return get<float>(off); }

private:
    template <class T>
    T get(size_t off) const {
        T v;
        std::memcpy(&v, p_ + off, sizeof v);
        return v;
    }
    const uint8_t* p_;
};

// The fields of a NIfTI-1 header that the image and probability-map
// readers use; what they do with the voxels is theirs.
struct NiftiHeader {
    int16_t dim[8] = {};       // dim[0] rank, dim[1..7] counts (not yet checked)
    int16_t datatype = 0;      // datatype code
    int16_t bitpix = 0;        // bits per element as the file states them
    float pixdim[8] = {};      // pixdim[0] qfac, pixdim[1..3] voxel sizes
    uint64_t offset = 0;       // first voxel byte: vox_offset, 0 meaning 352
    float slope = 0, inter = 0;          // scl_slope, scl_inter as stored
    int16_t qform_code = 0, sform_code = 0;
    float quatern[3] = {};     // quatern_b, _c, _d
    float qoffset[3] = {};     // qoffset_x, _y, _z
    float srow[12] = {};       // srow_x, srow_y, srow_z
};

// Checks and reads the header at the start of a NIfTI-1 file image of
// `size` bytes: at least 348 bytes, sizeof_hdr 348 (little-endian), magic
// "n+1" or "ni1", vox_offset a whole byte offset. Throws
// std::runtime_error beginning with path: "file too short to contain a
// NIfTI-1 header", "byte-swapped NIfTI not supported (sizeof_hdr=N)", "not a
// NIfTI-1 image (bad magic)", "NIfTI header: vox_offset V is not a valid
// byte offset".
NiftiHeader read_nifti_header(const uint8_t* p, uint64_t size, const std::string& path);

// Refuses negative voxel counts dim[1..3]: "PATH: NIfTI header: negative
// voxel count (dim = X Y Z)", and more than 2^31 - 1 voxels.
void check_nifti_counts(const NiftiHeader& h, const std::string& path);

// Writes little-endian fields into a zeroed header buffer.
template <class T>
inline void put(uint8_t* hdr, size_t off, T v) {
    std::memcpy(hdr + off, &v, sizeof v);
}

}  // namespace dorv::detail
