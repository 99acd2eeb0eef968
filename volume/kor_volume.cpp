// Label volumes from images, and gray-scale images turned into labels by
// sorted thresholds after an optional separable Gaussian pre-smoothing.
#include "volume/kor_volume.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "codec/file_error.h"
#include "pool/parallel_for.h"
#include "pool/fresh_array.h"
#include "volume/detail/file_io.h"
#include "volume/detail/smooth.h"
#include "volume/jnifti_io.h"
#include "volume/nifti_io.h"

namespace tn {

namespace {

// Rounds half away from zero and clamps to 0..65534. NaN, infinities and
// values beyond the 32-bit range have no defined rounding; they clamp by sign
// (NaN to 0).
inline uint16_t to_label(float v) {
    if (!(v > 0.0f)) return 0;  // also NaN
    if (v >= 65534.0f) return 65534;
    const long r = std::lroundf(v);
    return static_cast<uint16_t>(r);
}

// Voxels per work item of the label conversion.
constexpr uint64_t kLabelChunk = uint64_t{1} << 18;

// labels[i] = to_label(values[i]), on every core; returns the largest label.
uint16_t labels_of(const std::vector<float>& values, std::vector<uint16_t>& labels) {
    const size_t n = values.size();
    tn::reserve_fresh(labels, n);
    labels.resize(n);
    const float* src = values.data();
    uint16_t* dst = labels.data();
    std::vector<uint16_t> top((n + kLabelChunk - 1) / kLabelChunk, 0);
    pool::parallel_for_ranges(n, kLabelChunk, 0, [&](uint64_t begin, uint64_t end) {
        uint16_t mx = 0;
        for (size_t i = begin; i < end; ++i) {
            const uint16_t l = to_label(src[i]);
            dst[i] = l;
            mx = std::max(mx, l);
        }
        top[begin / kLabelChunk] = mx;
    });
    return top.empty() ? 0 : *std::max_element(top.begin(), top.end());
}

LabelVolume label_volume_of(const std::string& path, bool keep_gray) {
    using dorv::detail::ends_with;
    dorv::NiftiImage img;
    if (path.size() > 4 && (ends_with(path, ".jnii") || ends_with(path, ".bnii"))) {
        img = dorv::load_jnifti_ras(path);
    } else if (ends_with(path, ".nii") || (path.size() > 6 && ends_with(path, ".nii.gz"))) {
        img = dorv::load_nifti_ras(path);
    } else {
        throw std::runtime_error(file_message(path, "unsupported extension (want .nii/.nii.gz/.jnii/.bnii)"));
    }

    const int64_t c2 = img.dims[0], c1 = img.dims[1], c0 = img.dims[2];
    const int64_t imax = std::numeric_limits<int32_t>::max();
    if (c0 <= 0 || c1 <= 0 || c2 <= 0 || c0 > imax || c1 > imax || c2 > imax ||
        static_cast<uint64_t>(c0) * static_cast<uint64_t>(c1) * static_cast<uint64_t>(c2) !=
            img.data.size())
        throw std::runtime_error(path + ": empty or malformed volume");
    // The grid divides by the voxel size.
    for (int a = 0; a < 3; ++a)
        if (!std::isfinite(img.voxel_size[a]) || !(img.voxel_size[a] > 0.0f))
            throw std::runtime_error(path + ": voxel size " + std::to_string(img.voxel_size[0]) +
                                     " x " + std::to_string(img.voxel_size[1]) + " x " +
                                     std::to_string(img.voxel_size[2]) +
                                     " mm: every edge must be finite and above 0");

    LabelVolume vol;
    vol.nx = static_cast<int32_t>(c0);
    vol.ny = static_cast<int32_t>(c1);
    vol.nz = static_cast<int32_t>(c2);
    for (int a = 0; a < 3; ++a) vol.voxel_size[a] = img.voxel_size[a];
    for (int i = 0; i < 16; ++i) vol.affine[i] = img.affine[i];

    vol.max_label = labels_of(img.data, vol.labels);
    if (keep_gray) vol.gray = std::move(img.data);
    return vol;
}

}  // namespace

LabelVolume load_label_volume(const std::string& path, bool keep_gray) {
    return read_naming_file(path, [&path, keep_gray] { return label_volume_of(path, keep_gray); });
}

void apply_thresholds(LabelVolume& vol, const std::vector<float>& thresholds, float sigma) {
    if (vol.gray.size() != vol.labels.size())
        throw std::runtime_error("apply_thresholds: no gray-scale data");
    std::vector<float> sorted = thresholds;
    std::sort(sorted.begin(), sorted.end());
    vol.thresholds = sorted;

    const int64_t nx = vol.nx, ny = vol.ny, nz = vol.nz;
    if (sigma > 0.0f && !vol.gray.empty() && nx * ny * nz == static_cast<int64_t>(vol.gray.size())) {
        std::vector<float> tmp;
        detail::gaussian_smooth(vol.gray.data(), nx, ny, nz, sigma, tmp);
    }

    int32_t mx = 0;
    const size_t nt = sorted.size();
    for (size_t i = 0; i < vol.labels.size(); ++i) {
        const float g = vol.gray[i];
        size_t count = 0;
        while (count < nt && g >= sorted[count]) ++count;
        const auto l = static_cast<uint16_t>(std::min<size_t>(count, 65534));
        vol.labels[i] = l;
        mx = std::max<int32_t>(mx, l);
    }
    vol.max_label = mx;
}

}  // namespace tn
