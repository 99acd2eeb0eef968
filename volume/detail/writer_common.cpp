// Geometry checks shared by the image writers.
#include "volume/detail/writer_common.h"

#include <cmath>
#include <stdexcept>

#include "volume/detail/nifti_layout.h"

namespace dorv::detail {

void check_writer_geometry(const NiftiImage& image, const std::string& who, bool nifti_limit) {
    const Dims3& n = image.src_dims;
    bool seen[3] = {false, false, false};
    for (int a = 0; a < 3; ++a) {
        if (n[a] < 0)
            throw std::runtime_error(who + ": negative voxel count " + std::to_string(n[a]));
        if (nifti_limit && n[a] > kNiftiMaxDim)
            throw std::runtime_error(who + ": voxel count " + std::to_string(n[a]) +
                                     " exceeds the NIfTI-1 limit of 32767");
        const int p = image.perm[a];
        // The range tests come first, so seen is indexed with 0 to 2.
        if (p < 0 || p > 2 || seen[p]) throw std::runtime_error(who + ": invalid axis permutation");
        seen[p] = true;
        if (image.flip[a] != 1 && image.flip[a] != -1)
            throw std::runtime_error(who + ": invalid axis flip");
    }
    // The canonical counts (slowest first) must be the permuted file counts.
    int64_t c[3];
    // The loop above has proved perm a permutation, so every entry of c is set. With n = (10, 20,
    // 30) and perm = (2, 0, 1), c is (20, 30, 10) and dims must be (10, 30, 20).
    for (int a = 0; a < 3; ++a) c[image.perm[a]] = n[a];
    if (image.dims[0] != c[2] || image.dims[1] != c[1] || image.dims[2] != c[0])
        throw std::runtime_error(who + ": canonical dims do not match the file's dims");
    // Dividing the bound avoids forming the triple product first. A zero among the first two
    // counts would make the divisor zero, so it skips the test.
    if (n[0] != 0 && n[1] != 0 &&
        static_cast<uint64_t>(n[2]) > (uint64_t{1} << 60) /
                                          (static_cast<uint64_t>(n[0]) * static_cast<uint64_t>(n[1])))
        throw std::runtime_error(who + ": volume too large");
}

// Expects counts that passed check_writer_geometry: a negative one would turn into a huge unsigned
// value.
uint64_t voxel_count(const NiftiImage& image) {
    return static_cast<uint64_t>(image.src_dims[0]) * static_cast<uint64_t>(image.src_dims[1]) *
           static_cast<uint64_t>(image.src_dims[2]);
}

Axes3 file_signs(const NiftiImage& image) {
    Axes3 s{};
    // flip is stored per canonical axis, the result per file axis: with perm = (2, 0, 1), file
    // axis 0 takes flip[2].
    for (int a = 0; a < 3; ++a) s[a] = image.flip[image.perm[a]];
    return s;
}

float column_length(const Mat44& a, int k) {
    const float x = a[k], y = a[4 + k], z = a[8 + k];
    return std::sqrt(x * x + y * y + z * z);
}

}  // namespace dorv::detail
