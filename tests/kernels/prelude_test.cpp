// The host side's single-precision helpers against the C++ library: the
// inline floor must give std::floor's bits for every float the bodies can
// meet (signed zeros, fractions just below an integer, the 2^23 edge past
// which no float has a fraction, infinities, NaN).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "kernels/kor_host_prelude.h"

namespace {

uint32_t bits_of(float x)
{
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

float float_of(uint32_t b)
{
    float x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

}  // namespace

TEST(HostPrelude, FloorEqualsTheLibraryBitForBit)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float edge = 8388608.0f;  // 2^23
    const float cases[] = {0.0f, -0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 0.99999994f, -0.99999994f, 1e-45f, -1e-45f,
                           2.5f, -2.5f, 7.9999995f, -7.9999995f, std::nextafter(edge, 0.0f),
                           -std::nextafter(edge, 0.0f), edge, -edge, edge + 1.0f, 1e30f, -1e30f, inf, -inf,
                           1073741824.0f, -1073741824.0f};
    const float small = 1073741824.0f;  // 2^30: kor_floor_small's range
    for (float x : cases) {
        EXPECT_EQ(bits_of(tn::clc::kor_floorf(x)), bits_of(std::floor(x))) << x;
        if (std::fabs(x) <= small) EXPECT_EQ(bits_of(tn::clc::kor_floor_small(x)), bits_of(std::floor(x))) << x;
    }
    EXPECT_TRUE(std::isnan(tn::clc::kor_floorf(std::numeric_limits<float>::quiet_NaN())));

    // every 61st bit pattern: all exponents, both signs
    int64_t compared = 0, differ = 0;
    for (uint64_t u = 0; u < (1ull << 32); u += 61) {
        const float x = float_of((uint32_t)u);
        if (std::isnan(x)) continue;
        ++compared;
        differ += bits_of(tn::clc::kor_floorf(x)) != bits_of(std::floor(x)) ? 1 : 0;
        if (std::fabs(x) <= small) differ += bits_of(tn::clc::kor_floor_small(x)) != bits_of(std::floor(x)) ? 1 : 0;
    }
    EXPECT_GT(compared, 70000000);
    EXPECT_EQ(differ, 0);
}
