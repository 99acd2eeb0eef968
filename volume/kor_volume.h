// The label volume: the one input record of the volume pipeline, and the
// loaders that fill it from label and gray-scale images.
//
// Images read here lie on the canonical grid (axis 0 along world x, axis 1
// along world y, axis 2 along world z, each increasing; see orient.h). A
// volume made from a tissue-probability map keeps its file's grid, and the
// shape and surface rasterisers set their own, so world positions always come
// from `affine`.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tn {

// Every array is stored x fastest: voxel (i, j, k) is at i + nx*(j + ny*k).
// Owned by the run driver for the whole run; the sizing grid keeps a
// non-owning pointer to it.
struct LabelVolume {
    std::vector<uint16_t> labels;  // nx*ny*nz labels, each 0..65534; 0 is the exterior
    int32_t nx = 0;                // voxel count along canonical x
    int32_t ny = 0;                // voxel count along canonical y
    int32_t nz = 0;                // voxel count along canonical z
    std::array<double, 3> voxel_size{1.0, 1.0, 1.0};  // voxel edge lengths x, y, z, mm; > 0
    std::array<double, 16> affine{};  // row-major voxel (i,j,k,1) -> world mm; all 0 until set
    int32_t max_label = 0;            // largest value in labels (0 when all exterior)
    std::vector<float> gray;          // empty, or nx*ny*nz gray values (same indexing)
    std::vector<float> thresholds;    // gray thresholds, ascending; empty unless thresholded
    std::vector<float> soft;          // soft_count blocks of nx*ny*nz memberships; TPM input only
    int32_t soft_count = 0;           // blocks in soft (labels incl. exterior 0); 0 when empty
    std::vector<double> soft_volumes; // per label, mm^3 given by the soft fields; TPM input only
    std::vector<float> sdf_program;   // compiled signed-distance program of shape input; else empty
    std::vector<float> features;      // feature records of shape input; else empty
};

// Reads a label or gray-scale image onto the canonical grid. The reader is
// chosen by the path's ending (case-sensitive): ".nii" / ".nii.gz" (NIfTI-1,
// plain or gzip by content) or ".jnii" / ".bnii" (JNIfTI text / BJData).
// Voxel values are rounded half away from zero and clamped to 0..65534.
// With keep_gray the unrounded values are kept in `gray`.
// Throws std::runtime_error, its message beginning with the path, on any
// failure.
LabelVolume load_label_volume(const std::string& path, bool keep_gray);

// Turns gray values into labels: a voxel's label is the number of thresholds
// at or below its gray value, after an optional separable Gaussian of width
// sigma (voxels; <= 0 = no smoothing). Stores the sorted thresholds.
// Changes: vol.gray (smoothed), vol.labels, vol.max_label, vol.thresholds.
// Throws std::runtime_error when vol.gray does not hold one value per voxel.
void apply_thresholds(LabelVolume& vol, const std::vector<float>& thresholds, float sigma);

}  // namespace tn
