// What the processor running us offers, asked once at run time, for the
// loops that keep a wide path beside their one-at-a-time reference.
#pragma once

namespace tn {

// Whether the processor runs AVX instructions (256-bit float lanes).
inline bool cpu_has_avx()
{
#if defined(__x86_64__)
    static const bool avx = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx") != 0;
    }();
    return avx;
#else
    return false;
#endif
}

}  // namespace tn
