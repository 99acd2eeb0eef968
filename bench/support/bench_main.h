// The main of a benchmark program whose cases are registered at run time
// (from the inputs found, the peers available): the cases first, then
// Google Benchmark's flags and runs.
#pragma once

#include <benchmark/benchmark.h>

namespace kor_bench {

// Registers the cases, then runs what the command line selects.
inline int run_registered(int argc, char** argv, void (*register_cases)()) {
    register_cases();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace kor_bench
