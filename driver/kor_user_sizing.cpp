// User sizing: a list of element sizes read by its length.
#include "driver/kor_user_sizing.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace tn {

namespace {

// Turns a caller's flat list of sizes into grid settings, choosing its meaning by length: per
// voxel first, then per map channel, then per label. Voxel sizes replace the sizing field, while
// the other two forms merge into lsize through set_label_size. Lengths are checked before anything
// is written.
void set_label_size(std::vector<float>& lsize, size_t label, double v) {
    if (lsize.size() < label + 1) lsize.resize(label + 1, 0.0f);
    float& e = lsize[label];
    // 0 means no size yet, so the first value is taken as is; after that the smaller wins, so 4
    // then 2 gives 2.
    e = e > 0 ? std::min(e, float(v)) : float(v);
}

}  // namespace

void apply_user_sizing(const LabelVolume& volume, const std::vector<double>& values,
                       const std::vector<int>& channel_labels, PipelineOptions& options) {
    if (values.empty()) return;
    const size_t n = values.size();
    const size_t voxels = size_t(std::max(volume.nx, 0)) * size_t(std::max(volume.ny, 0)) *
                          size_t(std::max(volume.nz, 0));
    GridParams& g = options.grid_params;
    // Tested first, so a list that also fits another form is read as per voxel.
    if (n == voxels) {
        g.sizing.assign(n, 0.0f);
        // NaN fails the comparison too and becomes 0.
        for (size_t i = 0; i < n; ++i) g.sizing[i] = values[i] > 0 ? float(values[i]) : 0.0f;
        return;
    }
    if (!channel_labels.empty()) {
        if (n != channel_labels.size())
            throw std::runtime_error("korvane: sizing: " + std::to_string(n) + " values for " +
                                     std::to_string(channel_labels.size()) +
                                     " TPM channels (or give one per voxel)");
        for (size_t i = 0; i < n; ++i)
            if (channel_labels[i] > 0 && values[i] > 0)
                set_label_size(g.lsize, size_t(channel_labels[i]), values[i]);
        return;
    }
    size_t k = options.thresholds.size();
    if (k == 0) {
        uint16_t mx = 0;
        for (uint16_t l : volume.labels) mx = std::max(mx, l);
        // With no label above 0, k is 0 and a single value counts as the exterior's, changing
        // nothing.
        k = mx;
    }
    size_t first;  // label of values[0]
    if (n == k)
        first = 1;
    else if (n == k + 1)
        first = 0;
    else
        throw std::runtime_error("korvane: sizing: " + std::to_string(n) +
                                 " values; want one per voxel (" + std::to_string(voxels) +
                                 "), per label (" + std::to_string(k) + " or " +
                                 std::to_string(k + 1) + " with the exterior)");
    for (size_t j = 0; j < n; ++j) {
        const size_t label = j + first;
        if (label == 0 || !(values[j] > 0)) continue;
        set_label_size(g.lsize, label, values[j]);
    }
}

}  // namespace tn
