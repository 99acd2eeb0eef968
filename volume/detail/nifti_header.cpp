// The one NIfTI-1 header parser: the label and gray-scale image reader and
// the probability-map reader both start here and differ only in what they
// do with the voxels.
#include <stdexcept>

#include "volume/detail/nifti_layout.h"

namespace dorv::detail {

NiftiHeader read_nifti_header(const uint8_t* p, uint64_t size, const std::string& path) {
    if (size < kNiftiHeaderSize) throw std::runtime_error(path + ": file too short to contain a NIfTI-1 header");
    const NiftiHeaderView v(p);
    const int32_t sizeof_hdr = v.i32(kOffSizeofHdr);
    // sizeof_hdr: 348 read the other way round is a big-endian NIfTI-1 file,
    // 540 either way round a NIfTI-2 file; anything else is no NIfTI header.
    if (sizeof_hdr != 348) {
        const std::string value = " (sizeof_hdr=" + std::to_string(sizeof_hdr) + ")";
        if (sizeof_hdr == 0x5C010000) throw std::runtime_error(path + ": byte-swapped NIfTI not supported" + value);
        if (sizeof_hdr == 540 || sizeof_hdr == 0x1C020000)
            throw std::runtime_error(path + ": NIfTI-2 is not supported" + value);
        throw std::runtime_error(path + ": not a NIfTI-1 file" + value);
    }
    const uint8_t* magic = p + kOffMagic;
    if (!(magic[0] == 'n' && (magic[1] == '+' || magic[1] == 'i') && magic[2] == '1'))  // magic
        throw std::runtime_error(path + ": not a NIfTI-1 image (bad magic)");
    NiftiHeader h;
    for (int i = 0; i < 8; ++i) h.dim[i] = v.i16(kOffDim + 2 * static_cast<size_t>(i));
    h.datatype = v.i16(kOffDatatype);
    h.bitpix = v.i16(kOffBitpix);
    for (int i = 0; i < 8; ++i) h.pixdim[i] = v.f32(kOffPixdim + 4 * static_cast<size_t>(i));
    // vox_offset: whole bytes, 0 meaning right after header and extension flag.
    const float vox_offset = v.f32(kOffVoxOffset);
    if (!(vox_offset >= 0.0f) || vox_offset > 9.0e15f)
        throw std::runtime_error(path + ": NIfTI header: vox_offset " + std::to_string(vox_offset) +
                                 " is not a valid byte offset");
    h.offset = static_cast<uint64_t>(vox_offset);
    if (h.offset == 0) h.offset = kNiftiDataOffset;
    h.slope = v.f32(kOffSclSlope);
    h.inter = v.f32(kOffSclInter);
    h.qform_code = v.i16(kOffQformCode);
    h.sform_code = v.i16(kOffSformCode);
    for (int i = 0; i < 3; ++i) {
        h.quatern[i] = v.f32(kOffQuaternB + 4 * static_cast<size_t>(i));
        h.qoffset[i] = v.f32(kOffQoffsetX + 4 * static_cast<size_t>(i));
    }
    for (int i = 0; i < 12; ++i) h.srow[i] = v.f32(kOffSrowX + 4 * static_cast<size_t>(i));
    return h;
}

void check_nifti_counts(const NiftiHeader& h, const std::string& path) {
    const std::string dims = std::to_string(h.dim[1]) + " " + std::to_string(h.dim[2]) + " " + std::to_string(h.dim[3]);
    if (h.dim[1] < 0 || h.dim[2] < 0 || h.dim[3] < 0)  // dim[1..3]
        throw std::runtime_error(path + ": NIfTI header: negative voxel count (dim = " + dims + ")");
    // Voxel indices stay 32-bit through the mesher, as for the built-in shapes.
    constexpr uint64_t kMostVoxels = 2147483647;
    const uint64_t count = uint64_t(h.dim[1]) * uint64_t(h.dim[2]) * uint64_t(h.dim[3]);
    if (count > kMostVoxels)
        throw std::runtime_error(path + ": NIfTI header: " + std::to_string(count) + " voxels (dim = " + dims +
                                 "); korvane reads at most " + std::to_string(kMostVoxels));
}

}  // namespace dorv::detail
