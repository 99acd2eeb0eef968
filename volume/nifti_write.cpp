// NIfTI-1 writers: probability volumes (float32, any number of volumes) and
// label volumes (uint8), put back into the file's own axis order with the
// file's matrix as the sform. A path ending in ".gz" / ".GZ" is written as
// one gzip stream from the codec's multi-threaded compressor.
#include <cstring>
#include <stdexcept>
#include <vector>

#include "codec/codec.h"
#include "codec/file_io.h"
#include "volume/detail/file_io.h"
#include "volume/detail/nifti_layout.h"
#include "volume/detail/writer_common.h"
#include "volume/nifti_io.h"

namespace dorv {

namespace {

// Fills the 352 leading bytes of `file`: header and a zero extension flag.
void fill_header(uint8_t* file, const NiftiImage& image, bool tpm, int64_t count) {
    using namespace detail;
    // Clearing all leading bytes first leaves every header field not set below, and the four
    // extension flag bytes after the 348-byte header, at zero.
    std::memset(file, 0, kNiftiDataOffset);
    put<int32_t>(file, kOffSizeofHdr, 348);
    const int16_t dim[8] = {static_cast<int16_t>(tpm ? 4 : 3),
                            static_cast<int16_t>(image.src_dims[0]),
                            static_cast<int16_t>(image.src_dims[1]),
                            static_cast<int16_t>(image.src_dims[2]),
                            static_cast<int16_t>(tpm ? count : 1),
                            1,
                            1,
                            1};
    // The counts were narrowed to 16 bits, so each must be at most 32767. Labels give 3, N0, N1,
    // N2, 1, 1, 1, 1; a probability file gives 4 and puts the volume count fifth.
    for (int i = 0; i < 8; ++i) put<int16_t>(file, kOffDim + 2 * i, dim[i]);
    // NIfTI code 16 is float32 and 2 is uint8; the bit width on the next line has to agree with
    // it.
    put<int16_t>(file, kOffDatatype, tpm ? 16 : 2);
    put<int16_t>(file, kOffBitpix, tpm ? 32 : 8);
    put<float>(file, kOffPixdim, -1.0f);
    for (int k = 0; k < 3; ++k)
        put<float>(file, kOffPixdim + 4 * (k + 1), column_length(image.src_affine, k));
    put<float>(file, kOffPixdim + 16, tpm ? 1.0f : 0.0f);
    put<float>(file, kOffVoxOffset, 352.0f);
    // Qform code 0 marks the quaternion as unused, so readers take the orientation from the sform
    // rows below.
    put<int16_t>(file, kOffQformCode, 0);
    put<int16_t>(file, kOffSformCode, 2);
    // Each row takes 16 bytes: entry (1, 3), element 7 of the matrix, lands 28 bytes past the
    // start of the first row.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            put<float>(file, kOffSrowX + 16 * r + 4 * c, image.src_affine[4 * r + c]);
    std::memcpy(file + kOffMagic, "n+1\0", 4);
}

// Compresses by the path's ending and writes the file beside-then-rename.
void write_nifti_file(const std::string& path, const std::vector<uint8_t>& file) {
    // Only all-lower or all-upper endings count; a path ending in ".Gz" is written uncompressed.
    const bool gz = path.size() >= 3 && (detail::ends_with(path, ".gz") ||
                                         detail::ends_with(path, ".GZ"));
    const std::string open_error = "failed to open file for writing: " + path;
    const std::string write_error = "failed to write file: " + path;
    if (gz) {
        const std::vector<uint8_t> packed =
            parflate::detail::deflate(file.data(), file.size(), orbasu::zlib::Format::gzip, 6);
        tn::replace_file(path, {{packed.data(), packed.size()}}, {open_error, write_error});
    } else {
        tn::replace_file(path, {{file.data(), file.size()}}, {open_error, write_error});
    }
}

}  // namespace

// Builds the whole file in memory before anything is written, so the peak is the file plus one
// reordered volume, and the packed copy too for gzip. `data` must hold count times the voxel count
// of floats.
void save_nifti_tpm(const std::string& path, const NiftiImage& image, const float* data,
                    long long count) {
    detail::check_writer_geometry(image, "save_nifti_tpm", true);
    // Zero volumes pass: the loop does not run and the file is the header alone.
    if (count < 0 || count > detail::kNiftiMaxDim)
        throw std::runtime_error("save_nifti_tpm: volume count " + std::to_string(count) +
                                 " is outside 0..32767");
    const uint64_t nvox = detail::voxel_count(image);
    std::vector<uint8_t> file(detail::kNiftiDataOffset + 4 * nvox * static_cast<uint64_t>(count));
    fill_header(file.data(), image, true, count);
    // image.flip is indexed by canonical axis, while the copy wants one sign per file axis.
    const Axes3 sign = detail::file_signs(image);
    const Dims3& n = image.src_dims;
    std::vector<float> vol(nvox);
    for (long long c = 0; c < count; ++c) {
        copy_reorient_from_canonical(data + static_cast<uint64_t>(c) * nvox, image.dims[0],
                                     image.dims[1], image.dims[2], n[0], n[1], n[2], image.perm,
                                     sign, vol.data());
        // The floats are reordered in a real float array and then copied as bytes. With 10 voxels,
        // volume 1 is read from data + 10 and stored 40 bytes after the data offset.
        std::memcpy(file.data() + detail::kNiftiDataOffset + 4 * nvox * static_cast<uint64_t>(c),
                    vol.data(), 4 * nvox);
    }
    write_nifti_file(path, file);
}

void save_nifti_labels(const std::string& path, const NiftiImage& image,
                       const unsigned char* labels) {
    detail::check_writer_geometry(image, "save_nifti_labels", true);
    const uint64_t nvox = detail::voxel_count(image);
    std::vector<uint8_t> file(detail::kNiftiDataOffset + nvox);
    fill_header(file.data(), image, false, 1);
    const Dims3& n = image.src_dims;
    // Labels are single bytes, so they are reordered straight into the file buffer without a
    // scratch volume. image.dims is slowest first, src_dims fastest first.
    copy_reorient_from_canonical(labels, image.dims[0], image.dims[1], image.dims[2], n[0], n[1],
                                 n[2], image.perm, detail::file_signs(image),
                                 file.data() + detail::kNiftiDataOffset);
    write_nifti_file(path, file);
}

}  // namespace dorv
