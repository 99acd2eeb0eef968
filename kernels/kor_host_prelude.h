// What the single-source bodies in kernels/*.cl expect when they are compiled
// as host C++ rather than OpenCL C: the address-space qualifiers KOR_G and
// KOR_L empty, KOR_INLINE as C++ inline, the single-precision math helpers
// (kor_floorf, kor_sqrtf, kor_fabsf, kor_expf, kor_logf,
// kor_powf, kor_fminf) that the device side maps to
// its built-ins, and the host copies of the shared records.
//
// The records KorDims and kor_sdf_v are defined once, in namespace tn
// (kernels/kor_dims.h), and every host namespace that includes the bodies
// takes them in with a using-declaration, so tn::grid_host::KorDims,
// tn::particle_host::KorDims and tn::tetra_host::KorDims are one type.
// KOR_HOST_TYPES tells the bodies not to define them again.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "kernels/kor_dims.h"

#define KOR_G
#define KOR_L
#define KOR_INLINE inline
// Per-voxel bodies that host loops call millions of times: inlined into the
// loop whatever their size (a call would pass some twenty arguments).
#define KOR_INLINE_ALWAYS inline __attribute__((always_inline))
#define KOR_HOST_TYPES 1

namespace tn::clc {

// Single-precision helpers with the meaning of the OpenCL C built-ins of the
// same stem (floor, sqrt, fabs, exp on float).
// floor inline: without SSE4.1 at compile time std::floor is a call into the
// maths library, and a call in the bodies' inner loops also spills every
// live float register. Equal to std::floor bit for bit on every float (signed
// zeros included; a NaN comes back as it went in).
inline float kor_floorf(float x)
{
    if (!(std::fabs(x) < 8388608.0f)) return x;  // 2^23 and beyond (and infinities) hold no fraction
    const float t = (float)(int32_t)x;          // truncated toward zero, exactly
    return std::copysign(t > x ? t - 1.0f : t, x);
}
// floor of an x with |x| <= 2^30 (no NaN): kor_floorf's value without its
// range test (x at or beyond 2^23 is an integer, which the conversion keeps).
inline float kor_floor_small(float x)
{
    const float t = (float)(int32_t)x;
    return std::copysign(t > x ? t - 1.0f : t, x);
}
inline float kor_sqrtf(float x) { return std::sqrt(x); }
inline float kor_fabsf(float x) { return std::fabs(x); }
inline float kor_expf(float x) { return std::exp(x); }
inline float kor_logf(float x) { return std::log(x); }
inline float kor_powf(float x, float y) { return std::pow(x, y); }
inline float kor_fminf(float x, float y) { return std::fmin(x, y); }

// Whether an environment variable is set (any value); host-only switches.
inline int kor_env_present(const char* name) { return std::getenv(name) != nullptr ? 1 : 0; }

}  // namespace tn::clc
