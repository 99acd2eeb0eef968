// The volume pipeline: one labelled volume through the sizing grid, the
// seeding and relaxation, the tessellation and the manifold repair, with
// everything the caller writes returned in one record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "device/kor_gpu.h"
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

// The stages the pipeline calls, in one table so that a test can put a
// stand-in in place of one stage. The default table holds the real stages.
struct PipelineStages {
    void (*build_grid)(const LabelVolume&, std::vector<float>&&, const GridParams&, Grid&) = build_grid_cpu;
    void (*seed)(const Grid&, const RelaxParams&, Nodes&) = seed_cpu;
    uint64_t (*thin)(const Grid&, const RelaxParams&, Nodes&) = thin_nodes;
    void (*relax_device)(const Grid&, const RelaxParams&, Nodes&, RelaxStats&, int) = relax_cl;
    void (*relax_host)(const Grid&, const RelaxParams&, Nodes&, RelaxStats&) = relax_cpu;
    size_t (*protect)(const Grid&, Nodes&) = protect_features;
    void (*tessellate)(const Grid&, Nodes&, bool, int, TetOut&, TetStats&, int, bool, double, bool,
                       const SurfSmoothParams*, const TessSettings&) = tn::tessellate;
    void (*manifold)(std::vector<int32_t>&, std::vector<int32_t>&, const std::vector<float>&,
                     const std::vector<int32_t>&, ManifoldStats&) = make_manifold<float>;
};

// Meshes the volume. Changes: volume (its largest label, thresholded
// labels). Writes result. Throws std::runtime_error ("korvane: ...") and
// passes the stages' exceptions on, except those of the device relaxation.
void run_pipeline(LabelVolume& volume, const PipelineOptions& options, PipelineResult& result);

// Thrown by run_pipeline for a volume it cannot mesh (not 3-D, thresholds
// without gray values, no non-zero label after them): a fault of the input,
// which the caller names.
struct UnfitVolume : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// run_pipeline over the given stage table.
void run_pipeline(LabelVolume& volume, const PipelineOptions& options, PipelineResult& result,
                  const PipelineStages& stages);

}  // namespace tn
