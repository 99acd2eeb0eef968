// CPU time of the whole process (user + system, every thread), for the
// benchmarks that put one thread beside every core.
#pragma once

#include <sys/resource.h>

namespace bench_particles {

inline double process_cpu_ms()
{
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return (double)(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 +
           (double)(r.ru_utime.tv_usec + r.ru_stime.tv_usec) * 1e-3;
}

}  // namespace bench_particles
