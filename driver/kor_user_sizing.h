// Element sizes prescribed by an embedding caller: one list whose length
// says what it sizes (per voxel, per map channel, or per label).
#pragma once

#include <vector>

#include "driver/kor_options.h"
#include "volume/kor_volume.h"

namespace tn {

// values (mm; <= 0 prescribes nothing): nx*ny*nz of them fill
// grid_params.user_h; with channel_labels (the list load_volume_file
// returns for a map) one per channel; otherwise one per label 1..K, or
// K + 1 with the exterior first (ignored). K is the number of thresholds
// when there are any, else the volume's largest label. A label keeps the
// smaller of its old lsize entry (when above 0) and the new value.
// Changes: options.grid_params (sizing or lsize). Throws std::runtime_error
// when the length fits no form; options is then unchanged.
void apply_user_sizing(const LabelVolume& volume, const std::vector<double>& values,
                       const std::vector<int>& channel_labels, PipelineOptions& options);

}  // namespace tn
