// The AVX question asked of the processor directly, against the two other
// places that know the answer: the kernel's flags in /proc/cpuinfo (cleared
// when the system does not save the 256-bit registers) and the compiler
// runtime's own feature table.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "pool/cpu_features.h"

TEST(CpuFeatures, AvxAsTheKernelAndTheCompilerRuntimeSeeIt) {
#if defined(__x86_64__) && defined(__linux__)
    std::ifstream info("/proc/cpuinfo");
    std::string line;
    bool kernel_avx = false, found = false;
    while (!found && std::getline(info, line)) {
        if (line.rfind("flags", 0) != 0) continue;
        found = true;
        std::istringstream words(line.substr(line.find(':') + 1));
        for (std::string w; words >> w;) kernel_avx = kernel_avx || w == "avx";
    }
    ASSERT_TRUE(found) << "no flags line in /proc/cpuinfo";
    EXPECT_EQ(tn::cpu_has_avx(), kernel_avx);
    __builtin_cpu_init();
    EXPECT_EQ(tn::cpu_has_avx(), __builtin_cpu_supports("avx") != 0);
#else
    EXPECT_FALSE(tn::cpu_has_avx());
#endif
}
