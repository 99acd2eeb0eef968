// Sample inputs of the codec benchmarks.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace codec_bench {

// n bytes as a mesh file holds them: jittered lattice node coordinates
// (doubles) in the first half, tet node indices (int32) in the second.
inline std::vector<uint8_t> mesh_like(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> jitter(-0.2, 0.2);
    std::vector<uint8_t> b;
    b.reserve(n + 32);
    for (uint32_t i = 0; b.size() < n / 2; ++i) {
        double v[3] = {(i % 181) * 0.5 + jitter(rng), ((i / 181) % 181) * 0.5 + jitter(rng),
                       (i / 32761) * 0.5 + jitter(rng)};
        const uint8_t* p = reinterpret_cast<const uint8_t*>(v);
        b.insert(b.end(), p, p + sizeof v);
    }
    for (int32_t t = 0; b.size() < n; ++t) {
        int32_t base = t / 6;
        int32_t ids[4] = {base, base + 1 + int32_t(rng() % 2), base + 181 + int32_t(rng() % 3),
                          base + 32761 + int32_t(rng() % 4)};
        const uint8_t* p = reinterpret_cast<const uint8_t*>(ids);
        b.insert(b.end(), p, p + sizeof ids);
    }
    b.resize(n);
    return b;
}

}  // namespace codec_bench
