// Sizes, limits and settings of one device Delaunay call: plain functions of
// the point count, so that the host and its tests share them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kit/tet_mesh.h"

namespace tn::gdel_detail {

// Corner indices 4 t + f travel in 32 bits and priorities are a bijection
// only below 2^31 points: the two limits of the device arrays.
inline constexpr uint64_t kMaxPoints = uint64_t{1} << 31;
inline constexpr uint64_t kMaxSlots = uint64_t{1} << 30;

// Why n points or a capacity of `cap` tet slots are beyond the device
// arrays; empty when they fit.
std::string limit_error(uint64_t n, uint64_t cap);

// Tet slots added when the arrays run out.
inline uint64_t growth_step(uint64_t cap) { return cap / 3 + 4096; }
inline uint64_t grown_cap(uint64_t cap) { return cap + growth_step(cap); }

// The first capacity: 7 n + 4096, and never less than the t0 tets of the
// CPU sample plus one growth step (a sample of points on two skew lines
// alone holds about n^2 / 4 tets).
uint64_t first_cap(uint64_t n, uint64_t t0);

// Candidates per round.
inline uint32_t max_candidates(uint32_t n)
{
    const uint64_t m = uint64_t(n / 2) + 1024;
    return uint32_t(m < 262144 ? m : 262144);
}

// The sample is about n / div points, at most mmax. On a CPU device the
// kit's insertion along the curve costs less per point than a device round
// (whose every cavity test misses the cache), so the kit takes n / 8 points,
// up to 131 072; a GPU starts from n / 256, up to 8192. A setting overrides:
// div when not 0, mmax when not negative (KOR_GDEL_SAMPLE_MAX was set).
struct SampleRule {
    uint32_t div, mmax;
};
SampleRule sample_rule(bool cpu_device, uint32_t div, int32_t mmax);

// Sample size M = max(512, min(mmax, n / div)) and the stride of the sample.
uint32_t sample_size(uint32_t n, uint32_t div, uint32_t mmax);
inline uint32_t sample_stride(uint32_t n, uint32_t m) { return m < n ? n / m : 1; }

// The device phase ends once at most this many points are pending.
inline uint32_t stop_threshold(uint32_t n) { return n > 256999 ? n / 1000 : 256; }

// A setting that must be a positive whole number: `text` when it reads as
// one (atoi), else `fallback` (unset, 0, negative or not a number).
int32_t positive_or(const char* text, int32_t fallback);

// The program text of the device Delaunay (prelude, filters, kernels) and
// its build options.
std::string program_text();
std::string program_options();

// Tests only: ways to look inside one call.
struct TestHooks {
    uint64_t first_cap = 0;  // replaces 7 n + 4096 in the first capacity (0 = the rule)
    int32_t max_rounds = 0;  // stops the device phase after this many rounds (0 = the stop rules)
    // Called after the hand-over, before the CPU completion, with the state
    // byte of every point (1 = in the mesh).
    std::function<void(const TetMesh&, const std::vector<uint8_t>&)> after_hand_over;
};
TestHooks& test_hooks();

}  // namespace tn::gdel_detail
