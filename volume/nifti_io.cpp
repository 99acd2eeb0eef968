// NIfTI-1 single-file reader: header checks, the voxel-to-world matrix from
// the sform, the qform or the pixdim (in that order of preference), and the
// voxels converted to float on the canonical grid.
//
// Every size taken from the header is checked against the bytes actually
// present before anything is allocated or read: the data offset, the three
// voxel counts (64-bit product) and the element width. A gzip file is decoded
// whole by the codec first (decided by content, not by name).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "codec/codec.h"
#include "codec/file_error.h"
#include "codec/file_io.h"
#include "volume/detail/file_io.h"
#include "volume/detail/nifti_layout.h"
#include "volume/detail/tpm_read.h"
#include "volume/detail/readers.h"
#include "volume/nifti_io.h"

namespace dorv {

static_assert(std::endian::native == std::endian::little,
              "the image readers take little-endian elements in place");

void quatern_to_mat44(float qb, float qc, float qd, float qx, float qy, float qz, float dx,
                      float dy, float dz, float qfac, Mat44& out) {
    double b = qb, c = qc, d = qd;
    double a = 1.0 - (b * b + c * c + d * d);
    if (a < 1.e-7) {  // special case: a 180-degree rotation; normalise (b, c, d)
        a = 1.0 / std::sqrt(b * b + c * c + d * d);
        b *= a;
        c *= a;
        d *= a;
        a = 0.0;
    } else {
        a = std::sqrt(a);
    }
    const double xd = dx > 0.0f ? dx : 1.0;
    const double yd = dy > 0.0f ? dy : 1.0;
    double zd = dz > 0.0f ? dz : 1.0;
    if (qfac < 0.0f) zd = -zd;
    const double r[3][3] = {
        {(a * a + b * b - c * c - d * d) * xd, 2.0 * (b * c - a * d) * yd,
         2.0 * (b * d + a * c) * zd},
        {2.0 * (b * c + a * d) * xd, (a * a + c * c - b * b - d * d) * yd,
         2.0 * (c * d - a * b) * zd},
        {2.0 * (b * d - a * c) * xd, 2.0 * (c * d + a * b) * yd,
         (a * a + d * d - c * c - b * b) * zd},
    };
    const double t[3] = {qx, qy, qz};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) out[4 * i + j] = static_cast<float>(r[i][j]);
        out[4 * i + 3] = static_cast<float>(t[i]);
    }
    out[12] = out[13] = out[14] = 0.0f;
    out[15] = 1.0f;
}

namespace detail {

// Deflate cannot expand more than 1032:1 (a 258-byte match per 2 bits at best).
constexpr uint64_t kMaxDeflateRatio = 1032;

// Decodes a whole gzip file (every member). The last member's ISIZE (size
// mod 2^32) is checked against what deflate can expand the file to before
// any decoding: a claim above that bound is a certain lie, and such a file
// (a truncated one usually looks like this) gets the decoder's own message.
// Most files hold one member whose ISIZE is the whole size: decoding into a
// buffer of that size first saves the growing buffer's copies; any other
// file (several members, size 4 GiB or more) fails that attempt quickly and
// is decoded to its end.
// The ISIZE of a gzip file's last member (0 for a file too short to have
// one), refused when deflate could not expand the file that far.
uint32_t checked_isize(const std::vector<uint8_t>& file) {
    uint32_t isize = 0;
    if (file.size() >= 18) {
        std::memcpy(&isize, file.data() + file.size() - 4, 4);
        if (isize > static_cast<uint64_t>(file.size()) * kMaxDeflateRatio)
            throw std::runtime_error("gzip decode failed (corrupt stream)");
    }
    return isize;
}

std::vector<uint8_t> inflate_gzip_file(const std::vector<uint8_t>& file) {
    const uint32_t isize = checked_isize(file);  // ISIZE of the last member
    if (isize >= 348) {
        try {
            return parflate::detail::inflate(file.data(), file.size(), isize,
                                             orbasu::zlib::Format::gzip, "gzip");
        } catch (const std::runtime_error&) {
            // not a single member of that size: decode without a size below
        }
    }
    return parflate::detail::inflate(file.data(), file.size(), 0, orbasu::zlib::Format::gzip,
                                     "gzip");
}

// Where a NIfTI-1 file's voxel data ends by its header (offset plus the
// voxels of every dimension times the element width); 0 when the header
// cannot say or the end lies beyond 2^40 bytes, which no label image here
// reaches.
uint64_t nifti_data_end(const NiftiHeader& h) {
    if (h.dim[0] < 1 || h.dim[0] > 7 || h.bitpix <= 0) return 0;
    uint64_t bytes = static_cast<uint64_t>((h.bitpix + 7) / 8);
    for (int a = 1; a <= h.dim[0]; ++a) {
        if (h.dim[a] < 0) return 0;
        bytes *= static_cast<uint64_t>(std::max<int16_t>(h.dim[a], 1));  // int16 factors: no overflow below 2^40
        if (bytes > (uint64_t{1} << 40)) return 0;
    }
    const uint64_t offset = h.offset == 0 ? kNiftiDataOffset : h.offset;
    return offset + bytes;
}

// Decodes a gzip NIfTI-1 file no further than its header says the data
// goes: trailing data, or a stream far longer than its header, is never
// inflated. Streams that cannot be cut this way are decoded whole.
std::vector<uint8_t> inflate_nifti_gzip(const std::vector<uint8_t>& file, const std::string& path) {
    const uint32_t isize = checked_isize(file);
    std::vector<uint8_t> head, plain;
    if (tn::detail::gzip_head(file, kNiftiDataOffset, head)) {
        const uint64_t end = nifti_data_end(read_nifti_header(head.data(), head.size(), path));
        // A stream of just the data is decoded whole, its check value tested.
        if (end > 0 && uint32_t(end) != isize && tn::detail::gzip_head(file, end, plain)) return plain;
    }
    return inflate_gzip_file(file);
}

}  // namespace detail

namespace {

// One instance per element type: the elements start at an address aligned for T.
template <class T>
void copy_elements(const uint8_t* at, const Dims3& n, const Axes3& perm, const Axes3& sign,
                   Volume& out) {
    copy_reorient_to_canonical(reinterpret_cast<const T*>(at), n[0], n[1], n[2], perm, sign,
                               out);
}

int element_size(int datatype) {
    switch (datatype) {
        case 2: case 256: return 1;
        case 4: case 512: return 2;
        case 8: case 16: case 768: return 4;
        case 64: return 8;
        default: return 0;
    }
}

}  // namespace

NiftiImage load_nifti_ras(const std::string& path) {
    return tn::read_naming_file(path, [&path] {
        return detail::parse_nifti(
            tn::read_file(path),
            path);
    });
}

NiftiImage detail::parse_nifti(std::vector<uint8_t> buf, const std::string& path) {
    if (buf.size() > 1 && buf[0] == 0x1f && buf[1] == 0x8b) {
        std::vector<uint8_t> plain = detail::inflate_nifti_gzip(buf, path);
        buf.swap(plain);
    }
    const detail::NiftiHeader h = detail::read_nifti_header(buf.data(), buf.size(), path);
    const int16_t* dim = h.dim;
    if (dim[0] <= 2) throw std::runtime_error(path + ": NIfTI must be at least 3D");
    if (dim[0] > 7)  // dim[0]
        throw std::runtime_error(path + ": NIfTI header: dim[0] = " + std::to_string(dim[0]) +
                                 " is above 7 dimensions");
    if (dim[0] != 3 && dim[4] > 1)
        throw std::runtime_error(path + ": 4D NIfTI not supported; use a 3D volume");
    for (int a = 5; a <= dim[0]; ++a)  // dim[5..7]: one volume only, never the first of many
        if (dim[a] > 1)
            throw std::runtime_error(path + ": NIfTI of " + std::to_string(dim[0]) + " dimensions holds more than one volume (dim[" +
                                     std::to_string(a) + "] = " + std::to_string(dim[a]) + "); use a 3D volume");

    NiftiImage img;
    img.datatype = h.datatype;
    img.src_dims = {dim[1], dim[2], dim[3]};
    detail::check_nifti_counts(h, path);

    const float* pixdim = h.pixdim;
    const int16_t qform_code = h.qform_code;
    const int16_t sform_code = h.sform_code;
    Mat44& a = img.src_affine;
    a = Mat44{};
    if (sform_code > 0) {
        for (int i = 0; i < 12; ++i) a[i] = h.srow[i];
        a[15] = 1.0f;
    } else if (qform_code > 0) {
        quatern_to_mat44(h.quatern[0], h.quatern[1], h.quatern[2], h.qoffset[0], h.qoffset[1], h.qoffset[2],
                         pixdim[1], pixdim[2], pixdim[3], pixdim[0] < 0.0f ? -1.0f : 1.0f, a);
    } else {
        a[0] = pixdim[1];
        a[5] = pixdim[2];
        a[10] = pixdim[3];
        a[15] = 1.0f;
    }
    for (int i = 0; i < 12; ++i)
        if (!std::isfinite(a[i]))
            throw std::runtime_error(path + ": NIfTI header: voxel-to-world matrix (" +
                                     (sform_code > 0   ? std::string("srow")
                                      : qform_code > 0 ? std::string("quatern/qoffset/pixdim")
                                                       : std::string("pixdim")) +
                                     ") is not finite");
    Axes3 sign{};
    axes_to_canonical(a, img.perm, sign);

    const uint64_t offset = h.offset;
    const uint64_t count = static_cast<uint64_t>(dim[1]) * static_cast<uint64_t>(dim[2]) *
                           static_cast<uint64_t>(dim[3]);  // <= 32767^3, no overflow
    const int16_t bitpix = h.bitpix;
    const uint64_t size = buf.size();
    auto fits = [&](uint64_t width) {  // offset + count*width <= size, without overflow
        return offset <= size && count * width <= size - offset;
    };
    if (!fits(bitpix > 0 ? static_cast<uint64_t>(bitpix / 8) : 0))  // bitpix
        throw std::runtime_error("NIfTI file truncated: data extends past EOF");
    const int width = element_size(img.datatype);
    if (width == 0)
        throw std::runtime_error("unsupported NIfTI datatype: " + std::to_string(img.datatype));
    if (!fits(static_cast<uint64_t>(width)))  // bitpix below the element width
        throw std::runtime_error("NIfTI file truncated: data extends past EOF");

    // Elements must be aligned for their type; a rare odd offset moves them down.
    const uint8_t* at = buf.data() + offset;
    if (reinterpret_cast<uintptr_t>(at) % static_cast<uintptr_t>(width) != 0) {
        std::memmove(buf.data(), at, count * static_cast<uint64_t>(width));
        at = buf.data();
    }
    const Dims3 n = img.src_dims;
    switch (img.datatype) {
        case 2: copy_elements<uint8_t>(at, n, img.perm, sign, img); break;
        case 4: copy_elements<int16_t>(at, n, img.perm, sign, img); break;
        case 8: copy_elements<int32_t>(at, n, img.perm, sign, img); break;
        case 16: copy_elements<float>(at, n, img.perm, sign, img); break;
        case 64: copy_elements<double>(at, n, img.perm, sign, img); break;
        case 256: copy_elements<int8_t>(at, n, img.perm, sign, img); break;
        case 512: copy_elements<uint16_t>(at, n, img.perm, sign, img); break;
        case 768: copy_elements<uint32_t>(at, n, img.perm, sign, img); break;
    }

    // Scaling. A non-finite slope means none, a non-finite intercept counts as 0.
    const float slope = h.slope;
    float inter = h.inter;
    if (!std::isfinite(inter)) inter = 0.0f;
    if (std::isfinite(slope) && slope != 0.0f && !(slope == 1.0f && inter == 0.0f)) {
        for (float& v : img.data) {
            const float m = slope * v;
            v = m + inter;
        }
    }
    std::vector<uint8_t>().swap(buf);

    img.affine = canonicalize_affine(a, img.perm, sign, img.src_dims);
    img.voxel_size = {std::fabs(img.affine[0]), std::fabs(img.affine[5]),
                      std::fabs(img.affine[10])};
    for (int ax = 0; ax < 3; ++ax) img.flip[img.perm[ax]] = sign[ax];
    return img;
}

}  // namespace dorv
