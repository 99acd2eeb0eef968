// The build's floating-point conventions on the pattern every node move
// uses: a candidate position computed in doubles, kept in floats (the mesh's
// coordinates), and tested in doubles widened back from those floats. The
// doubles must be the floats' values, or the guards test one point and the
// mesh gets another. GCC 12's straight-line vectorizer dropped the
// float rounding of two of the three coordinates here (it forwarded the
// unrounded pair), and which moves it hit changed with unrelated edits of
// the surrounding code; the build turns that vectorizer off.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "pool/vec3.h"

namespace {

struct Candidate {
    float q[3];
    tn::Vec3 tested;
};

// Written like the moves of the interface fit: halving steps along g from p.
__attribute__((noinline)) void candidates(const tn::Vec3& p, double t, const tn::Vec3& g, Candidate out[3]) {
    for (int half = 0; half < 3; ++half) {
        const double s = t / double(1 << half);
        const float q[3] = {float(p[0] + s * g[0]), float(p[1] + s * g[1]), float(p[2] + s * g[2])};
        const tn::Vec3 qd = {double(q[0]), double(q[1]), double(q[2])};
        Candidate& c = out[half];
        for (int a = 0; a < 3; ++a) c.q[a] = q[a];
        c.tested = qd;
    }
}

TEST(FloatRoundTrip, WidenedCoordinatesAreTheStoredFloats) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> coord(0.0, 200.0), dir(-2.0, 2.0), step(0.01, 0.5);
    int rounded = 0;  // candidates whose doubles differ from the floats' values before rounding
    for (int n = 0; n < 200; ++n) {
        const tn::Vec3 p = {coord(rng), coord(rng), coord(rng)};
        const tn::Vec3 g = {dir(rng), dir(rng), dir(rng)};
        const double t = step(rng);
        Candidate c[3];
        candidates(p, t, g, c);
        for (int half = 0; half < 3; ++half)
            for (int a = 0; a < 3; ++a) {
                ASSERT_EQ(c[half].tested[size_t(a)], double(c[half].q[a])) << "candidate " << n << " axis " << a;
                rounded += double(c[half].q[a]) != p[size_t(a)] + t / double(1 << half) * g[size_t(a)];
            }
    }
    EXPECT_GT(rounded, 1000);  // the rounding is there to lose
}

}  // namespace
