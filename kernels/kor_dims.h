// The records that the shared kernel bodies and host code exchange by value,
// laid out as the device kernels assemble them (4-byte fields, no padding).
#pragma once

namespace tn {

// The grid description every point query takes by value; the device kernels
// receive the nine fields as scalars and assemble the same record.
struct KorDims {
    int nx, ny, nz;     // voxels per axis
    int nbx, nby, nbz;  // bricks of 8 voxels per axis: (n + 7) / 8
    float vx, vy, vz;   // voxel size, mm
};
static_assert(sizeof(KorDims) == 36, "KorDims is nine 4-byte fields on host and device");

// Result of the signed-distance evaluator: value and gradient.
struct kor_sdf_v {
    float v;        // signed distance, mm, positive inside
    float x, y, z;  // gradient, per mm (zero when not asked)
};

}  // namespace tn
