// The convergence histogram's bin of a move: bin b from 1 to 30 holds
// [2^(b-20), 2^(b-19)), bin 0 every smaller move, zero, negatives and NaN,
// bin 31 every larger one and infinity. Checked at every octave's edges and
// on every 61st float bit pattern against the bins read off the exponent.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "particles/detail/relax_host.h"

namespace {

// The bin from the definition, by the C library's exponent.
int bin_of(float m)
{
    if (!(m > 0.0f)) return 0;
    if (std::isinf(m)) return 31;
    const int e = std::ilogb(m);  // 2^e <= m < 2^(e+1)
    if (e < -19) return 0;
    if (e >= 11) return 31;
    return e + 20;
}

float float_of(uint32_t b)
{
    float x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

}  // namespace

TEST(MoveBin, OctaveEdgesAndEveryFloat)
{
    using tn::particle_host::kor_move_bin;
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float m;
        int bin;
    };
    const Case cases[] = {{0.0f, 0},       {-0.0f, 0},        {-1.0f, 0},         {nan, 0},
                          {-inf, 0},       {1e-45f, 0},       {1.0e-6f, 0},       {1.907348e-06f, 0},
                          {1.9073486328125e-06f, 1},          {3.8146973e-06f, 2}, {0.001f, 10},
                          {0.0019531249f, 10},                {0.001953125f, 11}, {0.5f, 19},
                          {0.99999994f, 19}, {1.0f, 20},      {1.5f, 20},         {1023.9999f, 29},
                          {1024.0f, 30},   {2047.9999f, 30},  {2048.0f, 31},      {1e30f, 31},
                          {3.4028235e38f, 31},                {inf, 31}};
    for (const Case& c : cases) EXPECT_EQ(kor_move_bin(c.m), c.bin) << c.m;
    for (int e = -30; e <= 20; ++e) {  // both sides of every octave's lower edge
        const float edge = std::ldexp(1.0f, e);
        for (float m : {std::nextafter(edge, 0.0f), edge, std::nextafter(edge, inf)})
            ASSERT_EQ(kor_move_bin(m), bin_of(m)) << m;
    }
    int64_t compared = 0;
    for (uint64_t b = 0; b <= 0xFFFFFFFFull; b += 61, ++compared) {
        const float m = float_of((uint32_t)b);
        ASSERT_EQ(kor_move_bin(m), bin_of(m)) << "pattern " << b;
    }
    EXPECT_EQ(compared, 70409300);
}
