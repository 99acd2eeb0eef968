// What the processor running us offers, asked once at run time, for the
// loops that keep a wide path beside their one-at-a-time reference.
//
// Asked with cpuid and xgetbv directly, on first use: the compiler's
// __builtin_cpu_supports links in a start-up routine that asks the
// processor about every feature in every process, and on a virtual machine
// each cpuid is a trip to the host (a small run's start-up paid a few
// percent of its time for a question only the particle loops ask).
#pragma once

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace tn {

// Whether the processor runs AVX instructions (256-bit float lanes): the
// processor has them and the system saves the 256-bit registers (XCR0 bits
// 1 and 2).
inline bool cpu_has_avx()
{
#if defined(__x86_64__)
    static const bool avx = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
        if ((c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) return false;
        unsigned low = 0, high = 0;
        __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        return (low & 6u) == 6u;
    }();
    return avx;
#else
    return false;
#endif
}

}  // namespace tn
