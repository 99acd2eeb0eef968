// The process's own peak resident memory through /proc: reset_peak() starts
// a new high-water mark (clear_refs 5), so a peak read after it is what the
// process held since, stages and cases of one process apart.
#pragma once

#include <sys/resource.h>

#include <cstring>
#include <fstream>
#include <string>

namespace kor_bench {

// A field of /proc/self/status in kB ("VmRSS:", "VmHWM:"); 0 when /proc is
// not readable.
inline long status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
    return 0;
}

// Lowers the high-water mark to the resident size now.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The high-water mark (VmHWM) in MiB; 0 when /proc is not readable.
inline double peak_mib() { return double(status_kb("VmHWM:")) / 1024.0; }

// The peak resident set a rusage record holds (a waited-for child's), in MiB.
inline double peak_mib(const rusage& ru) { return double(ru.ru_maxrss) / 1024.0; }

}  // namespace kor_bench
