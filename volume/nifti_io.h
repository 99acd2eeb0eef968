// NIfTI-1 single-file images (".nii", ".nii.gz"): the reader that brings a
// 3-D image onto the canonical grid as floats, and the writers that put label
// and probability volumes back into the file's own orientation.
#pragma once

#include <cstdint>
#include <string>

#include "volume/orient.h"

namespace dorv {

// Result of the NIfTI-1 and JNIfTI / BNIfTI readers, and the geometry input
// of the image writers (which use dims, src_dims, src_affine, perm, flip).
struct NiftiImage : Volume {
    Mat44 src_affine{};        // the file's voxel-to-world matrix (sform, qform or pixdim)
    Mat44 affine{};            // canonical voxel index -> world mm
    std::array<float, 3> voxel_size{};  // NIfTI: |diagonal| of affine; JNIfTI: column lengths
    Axes3 perm{0, 1, 2};       // for each file axis, the canonical axis it becomes
    Axes3 flip{1, 1, 1};       // per canonical axis: +1 same way as its file axis, -1 reversed
    Dims3 src_dims{};          // the file's voxel counts, fastest first
    int32_t datatype = 0;      // NIfTI datatype code; 0 for JNIfTI
};

// Reads a little-endian NIfTI-1 3-D image, gzip-compressed or not (decided by
// content). Throws std::runtime_error whose message begins with the path.
NiftiImage load_nifti_ras(const std::string& path);

// The NIfTI-1 quaternion-to-matrix conversion (double precision, stored as
// floats). Spacings not above 0 count as 1; qfac < 0 negates the z spacing.
void quatern_to_mat44(float qb, float qc, float qd, float qx, float qy, float qz,
                      float dx, float dy, float dz, float qfac, Mat44& out);

// Writes `count` float32 volumes of the canonical grid (one after the other)
// as a 4-D NIfTI-1 file in the orientation of `image`. A path ending in
// ".gz" or ".GZ" is gzip-compressed (PARFLATE_LEVEL, PARFLATE_THREADS).
// The file is written beside the target and renamed into place.
void save_nifti_tpm(const std::string& path, const NiftiImage& image, const float* data,
                    long long count);

// Writes one uint8 label volume of the canonical grid as a 3-D NIfTI-1 file.
void save_nifti_labels(const std::string& path, const NiftiImage& image,
                       const unsigned char* labels);

}  // namespace dorv
