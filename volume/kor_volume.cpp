// Label volumes from images, and gray-scale images turned into labels by
// sorted thresholds after an optional separable Gaussian pre-smoothing.
#include "volume/kor_volume.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "codec/file_error.h"
#include "pool/parallel_for.h"
#include "pool/fresh_array.h"
#include "volume/detail/file_io.h"
#include "volume/detail/smooth.h"
#include "volume/detail/tpm_read.h"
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

// A value stored as a label: a whole number 0..65534, to within the
// rounding of a float written from an integer by way of a scale factor.
inline bool is_label_value(float v) {
    return v >= 0.0f && v <= 65534.0f && std::fabs(v - std::nearbyint(v)) <= 1e-3f;
}

// Voxels whose value is no label, and the first of them.
struct NonLabels {
    uint64_t count = 0;
    uint64_t first = std::numeric_limits<uint64_t>::max();  // voxel index
};

// labels[i] = to_label(values[i]), on every core; returns the largest label.
// Values that are no label are counted in `bad` (when given).
uint16_t labels_of(const std::vector<float>& values, std::vector<uint16_t>& labels, NonLabels* bad) {
    const size_t n = values.size();
    tn::reserve_fresh(labels, n);
    labels.resize(n);
    const float* src = values.data();
    uint16_t* dst = labels.data();
    const size_t chunks = (n + kLabelChunk - 1) / kLabelChunk;
    std::vector<uint16_t> top(chunks, 0);
    std::vector<NonLabels> odd(chunks);
    pool::parallel_for_ranges(n, kLabelChunk, 0, [&](uint64_t begin, uint64_t end) {
        uint16_t mx = 0;
        NonLabels here;
        for (size_t i = begin; i < end; ++i) {
            const uint16_t l = to_label(src[i]);
            dst[i] = l;
            mx = std::max(mx, l);
            if (!is_label_value(src[i])) {
                if (here.count++ == 0) here.first = i;
            }
        }
        top[begin / kLabelChunk] = mx;
        odd[begin / kLabelChunk] = here;
    });
    if (bad != nullptr)
        for (const NonLabels& o : odd) {
            bad->count += o.count;
            bad->first = std::min(bad->first, o.first);
        }
    return top.empty() ? 0 : *std::max_element(top.begin(), top.end());
}

// A label image whose values are not all labels would be meshed with
// regions merged (values clamped to 65534), holes (negative and NaN values
// taken as exterior) or labels rounded: refused, naming a value.
void refuse_non_labels(const NonLabels& bad, float first_value) {
    if (bad.count == 0) return;
    char value[48];
    std::snprintf(value, sizeof value, "%.9g", double(first_value));
    throw std::runtime_error(std::to_string(bad.count) + " voxel" + (bad.count == 1 ? " holds" : "s hold") +
                             " a value that is no label (labels are whole numbers 0..65534), the first " +
                             value + "; give --thresholds to mesh a gray-scale image");
}

LabelVolume label_volume_of(const std::string& path, bool keep_gray) {
    using dorv::detail::ends_with;
    dorv::NiftiImage img;
    if (path.size() > 4 && (ends_with(path, ".jnii") || ends_with(path, ".bnii"))) {
        img = dorv::load_jnifti_ras(path);
    } else if (ends_with(path, ".nii") || (path.size() > 6 && ends_with(path, ".nii.gz"))) {
        img = dorv::load_nifti_ras(path);
    } else if (ends_with(path, ".json")) {  // a shapes document would have been taken before
        throw std::runtime_error(file_message(
            path, "not a shapes document (no \"Shapes\", \"Shape...\" or \"CSG...\" key near its start) and not an image"));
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
    const double edges[3] = {img.voxel_size[0], img.voxel_size[1], img.voxel_size[2]};
    detail::check_voxel_edges(edges, path);

    LabelVolume vol;
    vol.nx = static_cast<int32_t>(c0);
    vol.ny = static_cast<int32_t>(c1);
    vol.nz = static_cast<int32_t>(c2);
    for (int a = 0; a < 3; ++a) vol.voxel_size[a] = img.voxel_size[a];
    for (int i = 0; i < 16; ++i) vol.affine[i] = img.affine[i];

    NonLabels bad;
    vol.max_label = labels_of(img.data, vol.labels, keep_gray ? nullptr : &bad);
    if (bad.count != 0) refuse_non_labels(bad, img.data[bad.first]);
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
