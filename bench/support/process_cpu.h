// Processor time (user + system, every thread) of this process or of a
// waited-for child: on a shared, busy machine it says more about the work
// than wall time, and beside wall time it shows how many cores a case kept
// busy.
#pragma once

#include <sys/resource.h>

namespace kor_bench {

// The user + system time a rusage record holds, in ms (getrusage, wait4).
inline double cpu_ms(const rusage& ru) {
    return 1e3 * double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           1e-3 * double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// This process's processor time so far, every thread, in ms.
inline double process_cpu_ms() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return cpu_ms(ru);
}

}  // namespace kor_bench
