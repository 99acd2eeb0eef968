// The volume pipeline: one labelled volume through the sizing grid, the
// seeding and relaxation, the tessellation and the manifold repair, with
// everything the caller writes returned in one record.
#pragma once

#include <cstdint>
#include <vector>

#include "driver/kor_options.h"
#include "opt/kor_manifold.h"
#include "particles/kor_particles.h"
#include "surface/kor_surflabel.h"
#include "tetra/kor_tetra.h"
#include "volume/kor_volume.h"

namespace tn {

// Reset by run_pipeline before anything else; valid after a normal return.
struct PipelineResult {
    TetOut out;                       // tets and labels; in mode points only the positions
    TetStats tess;                    // tessellation statistics
    RelaxStats relax;                 // relaxation statistics (device or host)
    uint64_t seeded = 0;              // nodes after seeding, or given nodes
    uint64_t thinned = 0;             // nodes removed by the seed thinning
    bool device_relaxed = false;      // the device relaxation ran to its end
    std::vector<float> node_pos;      // #N x 3 grid mm (mode points only)
    std::vector<uint16_t> node_label; // #N own labels (mode points only)
    std::vector<uint8_t> node_type;   // #N types (mode points only)
    std::vector<uint16_t> node_part;  // #N x 2 partner labels, 0xFFFF none (mode points only)
    std::vector<uint16_t> node_part3; // #N third partner, 0xFFFF none (mode points only)
    ManifoldStats manifold;           // pinched-edge and nest repair; zero when it did not run
    double input_ms = 0;              // volume checks and thresholding
    double grid_ms = 0;               // grid build
    double seed_ms = 0;               // seeding and thinning
    double relax_ms = 0;              // relaxation, device fallback included
    double tess_ms = 0;               // tessellation and manifold repair
    double total_ms = 0;              // the whole call
};

// The surface-smoothing settings of the options, as the tessellation takes them.
inline SurfSmoothParams surf_smooth_params(const PipelineOptions& o) {
    return {o.surf_smooth, o.surf_smooth_method, o.surf_smooth_alpha, o.surf_smooth_beta};
}

// The surface-labelling rules of the options, as the surface modes take them.
inline SurfLabelOptions surf_label_options(const PipelineOptions& o) {
    return {o.overlap, o.auto_labels};
}

// Meshes the volume. Changes: volume (its largest label, thresholded
// labels). Writes result. Throws std::runtime_error ("korvane: ...") and
// passes the stages' exceptions on, except those of the device relaxation.
void run_pipeline(LabelVolume& volume, const PipelineOptions& options, PipelineResult& result);

}  // namespace tn
