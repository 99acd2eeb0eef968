// The heap's peak above a baseline, counted at every allocation of the
// process (bench_kit's malloc family forwards to the C library's and counts
// the usable size of each block while counting is on). Resident-set peaks
// move in steps of the heap's huge pages; this one is exact to the byte, so
// two sides that start from their own copy of one input compare like with
// like: each side's extra memory, its output included.
#pragma once

#include <cstddef>

namespace kor_bench {

// Starts counting with the heap as it is now as the baseline.
void heap_count_start();
// Stops counting; returns the largest number of bytes held above the
// baseline since heap_count_start.
size_t heap_count_stop();

}  // namespace kor_bench
