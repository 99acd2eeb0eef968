// Checks and the back-to-file reorientation shared by the NIfTI-1 and
// JNIfTI / BNIfTI writers.
#pragma once

#include <cstdint>
#include <string>

#include "volume/nifti_io.h"

namespace dorv::detail {

// Refuses geometry the writers cannot honour: file counts below 0, a
// permutation that is not one, canonical counts that do not match the file
// counts, or (with nifti_limit) a count above the 32767 of NIfTI-1's
// 16-bit dim fields. `who` starts the message.
void check_writer_geometry(const NiftiImage& image, const std::string& who, bool nifti_limit);

// Voxels per volume (nx*ny*nz of the file).
uint64_t voxel_count(const NiftiImage& image);

// sign[a] = flip[perm[a]] for each file axis a.
Axes3 file_signs(const NiftiImage& image);

// Length of column k of the upper 3 x 3 of the file's matrix, in float.
float column_length(const Mat44& a, int k);

}  // namespace dorv::detail
