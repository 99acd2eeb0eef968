// The grid's numerics against independent references: the slot smoothing
// against scipy's gaussian_filter1d (constant boundary: 1 for the exterior
// label, 0 for the others; truncated at the radius), the inverse error
// function against scipy's erfinv, and the active-list gradient limiting
// against full Jacobi sweeps and against shortest paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <functional>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "grid_fixture.h"
#include "kernels/grid_host.h"
#include "particles/detail/grid_stages.h"
#include "support/kor_test_support.h"

namespace {

namespace gd = tn::grid_detail;

// The bytes go through memcpy because a string's buffer need not be a float array. The integer
// division drops an incomplete float at the end, so the caller compares the element count with the
// one it expects.
std::vector<float> read_floats(const std::string& bytes)
{
    std::vector<float> v(bytes.size() / sizeof(float));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    return v;
}

TEST(GridReference, SlotSmoothingMatchesScipyGaussianFilter)
{
    // Sides not a multiple of 8, so slots reach past the grid's end.
    const int nx = 13, ny = 11, nz = 9;
    std::mt19937 rng(7);
    const tn::LabelVolume vol = grid_test::make_volume(nx, ny, nz, 1.0, [&rng](int i, int j, int k) {
        // The first x column and the last z layer (k = 8 = nz - 1) hold only label 0. On the other
        // faces non-zero labels meet the exterior directly, so both kinds of boundary are
        // smoothed.
        if (i == 0 || k == 8) return 0;
        // The random part is 0 to 2, and voxels past the diagonal add 1, so labels run from 0 to
        // 3.
        return (int)(rng() % 3) + ((i + j) > 12 ? 1 : 0);
    });
    for (const float sigma : {1.3f, 0.7f}) {
        tn::GridParams p;
        p.sigma = sigma;
        p.sigma_thin = 0;  // the interface fields are the plain smoothing
        tn::Grid g;
        tn::build_grid_cpu(vol, p, g);
        // Three sigmas rounded up, at most 6: sigma 1.3 gives ceil(3.9) = 4 and sigma 0.7 gives
        // ceil(2.1) = 3. The same r goes to scipy, since a different cut-off would change the
        // normalised weights.
        const int r = std::min(6, (int)std::ceil(3 * sigma));

        kor_test::ScratchDir dir;
        kor_test::write_file(dir / "labels.u16",
                             std::string((const char*)vol.labels.data(), vol.labels.size() * sizeof(uint16_t)));
        // The arrays grow by 8 at the high end only. A brick overhangs the grid by at most 7
        // voxels there, and below index 0 the constant mode already supplies cval. scipy takes its
        // radius as int(truncate * sigma + 0.5), so the added 0.25 makes it int(r + 0.75) = r
        // whichever way the division rounds.
        const std::string script = R"(
import sys, numpy as np
from scipy.ndimage import gaussian_filter1d
nx, ny, nz, sigma, r, maxl = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
L = np.fromfile('labels.u16', dtype=np.uint16).reshape(nz, ny, nx)
out = []
for l in range(maxl + 1):
    cval = 1.0 if l == 0 else 0.0
    a = np.full((nz + 8, ny + 8, nx + 8), cval)
    a[:nz, :ny, :nx] = (L == l)
    for ax in range(3):
        a = gaussian_filter1d(a, sigma, axis=ax, mode='constant', cval=cval, truncate=(r + 0.25) / sigma)
    out.append(a)
np.asarray(out, dtype=np.float32).tofile('smooth.f32')
)";
        std::ostringstream sg;
        sg << sigma;
        const auto res = kor_test::run_python(script, {std::to_string(nx), std::to_string(ny), std::to_string(nz),
                                                       sg.str(), std::to_string(r), std::to_string(vol.max_label)},
                                              dir.path());
        // A fatal assertion, because smooth.f32 may not exist if the script failed.
        ASSERT_EQ(res.exit_code, 0) << res.err;
        const std::vector<float> ref = read_floats(kor_test::read_file(dir / "smooth.f32"));
        const size_t px = nx + 8, py = ny + 8, pz = nz + 8;
        // The reference is indexed by label, then z, y and x, with x running fastest. This check
        // keeps the lookups below inside the array.
        ASSERT_EQ(ref.size(), (size_t)(vol.max_label + 1) * px * py * pz);

        // Without slots the loops below would compare nothing and the test would pass.
        ASSERT_FALSE(g.slot_brick.empty());
        double worst = 0;
        for (size_t s = 0; s < g.slot_brick.size(); ++s) {
            const int b = g.slot_brick[s], l = g.slot_label[s];
            // Undoes b = bx + nbx * (by + nby * bz). With two bricks along each axis, b = 5 gives
            // bx = 1, by = 0, bz = 1.
            const int bx = b % g.dims.nbx, by = (b / g.dims.nbx) % g.dims.nby, bz = b / (g.dims.nbx * g.dims.nby);
            for (int z = 0; z < 8; ++z)
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x) {
                        const size_t i = 8 * bx + x, j = 8 * by + y, k = 8 * bz + z;
                        const float want = ref[(size_t)l * px * py * pz + i + px * (j + py * k)];
                        // Each slot stores 8 x 8 x 8 = 512 values with x fastest, while the
                        // reference is one array over the padded grid. The two offsets therefore
                        // differ for the same voxel.
                        const float got = g.phi[s * 512 + x + 8 * (y + 8 * z)];
                        worst = std::max(worst, (double)std::fabs(got - want));
                    }
        }
        EXPECT_LT(worst, 2e-6) << "sigma " << sigma;
    }
}

// The separable smoothing of one label at voxel (i, j, k), written plainly:
// every sum over all 2r + 1 offsets in increasing order, x first, then y,
// then z, the source read by `at` (the exterior beyond the grid).
float plain_smoothing(const std::function<float(int, int, int)>& at, const std::vector<float>& w, int i, int j, int k)
{
    // The weights number 2r + 1, so the halved size rounds down to r: 13 weights give 6.
    const int r = (int)w.size() / 2;
    float z_sum = 0.0f;
    for (int tz = 0; tz <= 2 * r; ++tz) {
        float y_sum = 0.0f;
        for (int ty = 0; ty <= 2 * r; ++ty) {
            float x_sum = 0.0f;
            // Float addition is not associative, so the order of the terms and the nesting of the
            // three sums are part of the expected result. Summing in another order could change
            // the last bits and fail the exact comparison.
            for (int tx = 0; tx <= 2 * r; ++tx) x_sum += w[(size_t)tx] * at(i - r + tx, j - r + ty, k - r + tz);
            y_sum += w[(size_t)ty] * x_sum;
        }
        z_sum += w[(size_t)tz] * y_sum;
    }
    return z_sum;
}

TEST(GridReference, SlotSmoothingEqualsPlainSumsBitForBit)
{
    // Labels in runs and blocks (rows of one label, of none, mixed), and soft
    // fields with values that are neither 0 nor 1; sides not multiples of 8.
    // The slots must hold the plain separable sums exactly: the smoothing
    // skips rows of zeros and of ones, which must not change a bit.
    std::mt19937 rng(5);
    const int nx = 21, ny = 13, nz = 11;
    tn::LabelVolume vol = grid_test::make_volume(nx, ny, nz, 1.0, [&rng](int i, int j, int k) {
        if (k < 3) return 1;                            // whole layers of one label
        if (j > 9) return i < 11 ? 2 : 3;               // rows of one label
        // Runs of one label are broken here, so a smoothing window can hold zeros and ones
        // together.
        return (i + 2 * j + k) % 7 == 0 ? 0 : (int)(rng() % 4);  // mixed rows
    });
    tn::LabelVolume soft = vol;
    soft.soft_count = 4;
    const size_t n = vol.labels.size();
    soft.soft.assign(4 * n, 0.0f);
    for (size_t v = 0; v < n; ++v) {
        // Every fifth voxel is split 0.75 to its own label and 0.25 to the next, wrapping from 3
        // to 0. A split voxel of label 3 thus has 0.25 in label 0. The parts add to 1, and both
        // are exact in float.
        const int a = vol.labels[v];
        soft.soft[(size_t)a * n + v] = (v % 5 == 0) ? 0.75f : 1.0f;
        if (v % 5 == 0) soft.soft[(size_t)((a + 1) % 4) * n + v] = 0.25f;
    }
    size_t compared = 0;
    for (const tn::LabelVolume* in : {&vol, &soft})
        for (const float sigma : {2.0f, 1.0f, 0.35f}) {
            tn::GridParams p;
            p.sigma = sigma;
            p.sigma_thin = 0;  // the interface fields are the plain smoothing
            tn::Grid g;
            tn::build_grid_cpu(*in, p, g);
            // The radii are 6 for sigma 2, 3 for sigma 1 and ceil(1.05) = 2 for sigma 0.35.
            const int r = std::clamp((int)std::ceil(3 * sigma), 1, 6);
            std::vector<float> w((size_t)(2 * r + 1));
            // The weights come from the kernel's own function, so a difference in their rounding
            // cannot hide or cause a mismatch in the sums. The comparison with scipy covers their
            // values.
            tn::grid_host::kor_smooth_weights(sigma, r, w.data());
            ASSERT_FALSE(g.slot_brick.empty());
            for (size_t slot = 0; slot < g.slot_brick.size(); ++slot) {
                const int b = g.slot_brick[slot], l = g.slot_label[slot];
                const int bx = b % g.dims.nbx, by = (b / g.dims.nbx) % g.dims.nby, bz = b / (g.dims.nbx * g.dims.nby);
                // Outside the grid the exterior label 0 reads as 1 and every other label as 0,
                // also where a brick overhangs the far faces. Inside, the value comes from the
                // label's soft channel of n voxels if there is one, otherwise from a 0 or 1 test
                // of the label.
                auto at = [&](int i, int j, int k) {
                    if (i < 0 || j < 0 || k < 0 || i >= nx || j >= ny || k >= nz) return l == 0 ? 1.0f : 0.0f;
                    const size_t v = (size_t)i + (size_t)nx * ((size_t)j + (size_t)ny * (size_t)k);
                    if (in->soft.empty()) return in->labels[v] == l ? 1.0f : 0.0f;
                    return l < in->soft_count ? in->soft[(size_t)l * n + v] : 0.0f;
                };
                for (int z = 0; z < 8; ++z)
                    for (int y = 0; y < 8; ++y)
                        for (int x = 0; x < 8; ++x) {
                            const float want = plain_smoothing(at, w, 8 * bx + x, 8 * by + y, 8 * bz + z);
                            const float got = g.phi[slot * 512 + (size_t)(x + 8 * (y + 8 * z))];
                            // Comparing bytes is stricter than ==, which would accept -0 for +0.
                            ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0)
                                << "sigma " << sigma << " label " << l << " at " << 8 * bx + x << " " << 8 * by + y
                                << " " << 8 * bz + z << ": " << got << " against " << want;
                            ++compared;
                        }
            }
        }
    // Two volumes, three sigmas and 512 values per slot: the bound of 12288 demands more than four
    // slots per build on average, so the exact comparison cannot pass on a nearly empty grid.
    EXPECT_GT(compared, 2u * 3 * 4 * 512);
}

TEST(GridReference, ErfinvMatchesScipy)
{
    // A dense grid of [0, 1) and the floats just below 1, where the
    // approximation switches to its tail branch.
    std::vector<float> xs;
    // Multiples of 1/8192 are exact in float. The last one is 1 - 2^-13, and the next loop
    // continues from 1 - 2^-14 to 1 - 2^-24, the largest float below 1.
    for (int i = 0; i < 8192; ++i) xs.push_back((float)i / 8192.0f);
    for (int e = 14; e <= 24; ++e) xs.push_back(1.0f - std::ldexp(1.0f, -e));
    kor_test::ScratchDir dir;
    kor_test::write_file(dir / "x.f32", std::string((const char*)xs.data(), xs.size() * sizeof(float)));
    // The floats are widened before erfinv is called, so scipy sees exactly the same arguments but
    // answers in double precision.
    const auto res = kor_test::run_python(
        "import numpy as np\nfrom scipy.special import erfinv\n"
        "x = np.fromfile('x.f32', dtype=np.float32).astype(np.float64)\n"
        "erfinv(x).astype(np.float64).tofile('y.f64')\n",
        {}, dir.path());
    ASSERT_EQ(res.exit_code, 0) << res.err;
    const std::string bytes = kor_test::read_file(dir / "y.f64");
    ASSERT_EQ(bytes.size(), xs.size() * sizeof(double));
    std::vector<double> want(xs.size());
    std::memcpy(want.data(), bytes.data(), bytes.size());
    double worst = 0;
    size_t compared = 0;
    for (size_t q = 0; q < xs.size(); ++q) {
        const float got = tn::grid_host::kor_erfinv(xs[q]);
        // A relative error would divide by zero here, so the result must be exactly 0.
        if (xs[q] == 0.0f) {
            EXPECT_EQ(got, 0.0f);
            continue;
        }
        const double rel = std::fabs((double)got - want[q]) / want[q];
        worst = std::max(worst, rel);
        EXPECT_LE(rel, 2e-6) << "x = " << xs[q] << ": " << got << " against " << want[q];
        ++compared;
    }
    // Only the first point is 0, so exactly one may be skipped.
    EXPECT_EQ(compared, xs.size() - 1);
    std::printf("erfinv: largest relative error %.3g over %zu points\n", worst, compared);
}

TEST(GridReference, ActiveListLimitingEqualsFullJacobiSweeps)
{
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(0.5f, 6.0f);
    struct Case {
        int nx, ny, nz;
        float vx, vy, vz, grad;
    };
    // The cases cover cubic voxels, three different spacings, a zero gradient, and a column one
    // voxel wide that has neighbours along z only.
    for (const Case c : {Case{17, 9, 12, 1, 1, 1, 0.3f}, Case{10, 13, 7, 0.7f, 1.3f, 2.1f, 0.15f},
                         Case{9, 9, 9, 1, 1, 1, 0.0f}, Case{1, 1, 20, 1, 1, 0.5f, 0.3f}}) {
        // Brick counts round up: 17 voxels need (17 + 7) / 8 = 3 bricks.
        const tn::KorDims d{c.nx, c.ny, c.nz, (c.nx + 7) / 8, (c.ny + 7) / 8, (c.nz + 7) / 8, c.vx, c.vy, c.vz};
        std::vector<float> h((size_t)c.nx * c.ny * c.nz);
        for (float& x : h) x = 6.0f;
        // Up to six voxels get a smaller size, fewer if an index repeats. h itself stays
        // unlimited, for the checks below that no size grew and what the minimum was.
        for (int spots = 0; spots < 6; ++spots) h[rng() % h.size()] = u(rng);
        std::vector<float> full = h, active = h;
        const int sf = gd::limit_sizes_full(d, full, c.grad);
        const int sa = gd::limit_sizes_active(d, active, c.grad);
        // Besides the sizes, the returned sweep counts must agree, so the active list may not stop
        // earlier or later than the full sweeps.
        EXPECT_EQ(sa, sf);
        ASSERT_EQ(active, full) << c.nx << "x" << c.ny << "x" << c.nz;
        // The limit holds between every pair of the 26 neighbours,
        // h(v) <= h(n) + g |x_v - x_n| (up to float rounding), and no size grew.
        size_t pairs = 0;
        for (int k = 0; k < c.nz; ++k)
            for (int j = 0; j < c.ny; ++j)
                for (int i = 0; i < c.nx; ++i) {
                    const size_t v = i + (size_t)c.nx * (j + (size_t)c.ny * k);
                    ASSERT_LE(active[v], h[v]);
                    for (int dk = -1; dk <= 1; ++dk)
                        for (int dj = -1; dj <= 1; ++dj)
                            for (int di = -1; di <= 1; ++di) {
                                const int a = i + di, b = j + dj, e = k + dk;
                                // The bitwise or is zero only if all three offsets are zero, since
                                // -1 has its bits set. This skips the voxel itself.
                                if ((di | dj | dk) == 0 || a < 0 || b < 0 || e < 0 || a >= c.nx || b >= c.ny ||
                                    e >= c.nz)
                                    continue;
                                const size_t w = a + (size_t)c.nx * (b + (size_t)c.ny * e);
                                const double len = std::sqrt(std::pow(di * c.vx, 2) + std::pow(dj * c.vy, 2) +
                                                             std::pow(dk * c.vz, 2));
                                // With unit spacing and gradient 0.3, a corner neighbour at
                                // distance 1.732 may differ by about 0.52. The last term is the
                                // rounding allowance, relative to the neighbour's size.
                                ASSERT_LE(active[v], active[w] + c.grad * len + 1e-5 * active[w])
                                    << i << " " << j << " " << k << " vs " << a << " " << b << " " << e;
                                ++pairs;
                            }
                }
        // Even the 1 x 1 x 20 column has 38 ordered pairs, more than its 20 voxels.
        EXPECT_GT(pairs, h.size());
        // With no gradient allowed, neighbours must be equal, and the grid is connected, so the
        // smallest input size reaches every voxel.
        if (c.grad == 0.0f) {
            const float lo = *std::min_element(h.begin(), h.end());
            for (float x : active) EXPECT_EQ(x, lo);
        }
    }
    // A uniform field: one sweep, nothing drops.
    const tn::KorDims d{8, 8, 8, 1, 1, 1, 1, 1, 1};
    std::vector<float> flat(512, 2.0f);
    EXPECT_EQ(gd::limit_sizes_active(d, flat, 0.3f), 1);
}

// Fields made of uniform blocks (the active list passes over voxels whose
// whole neighbourhood holds one size): rows and layers of another size, a
// block touching the grid's faces, a row that is not a number, a size
// change at the last voxel of a row.
TEST(GridReference, ActiveListLimitingOverUniformBlocks)
{
    const int nx = 23, ny = 11, nz = 9;
    const tn::KorDims d{nx, ny, nz, 3, 2, 2, 1.0f, 1.2f, 0.9f};
    struct Case {
        const char* name;
        // Each painter changes part of a field filled with 4. The lambdas capture nothing, so they
        // convert to plain function pointers and get the sides as arguments.
        void (*paint)(std::vector<float>& h, int nx, int ny, int nz);
    };
    const Case cases[] = {
        {"a layer of 1", [](std::vector<float>& h, int nx, int ny, int) {
             for (int q = 0; q < nx * ny; ++q) h[(size_t)(4 * nx * ny + q)] = 1.0f;
         }},
        {"one row of 0.5", [](std::vector<float>& h, int nx, int ny, int) {
             for (int i = 0; i < nx; ++i) h[(size_t)(i + nx * (5 + ny * 3))] = 0.5f;
         }},
        {"a corner block of 2", [](std::vector<float>& h, int nx, int ny, int) {
             for (int k = 0; k < 3; ++k)
                 for (int j = 0; j < 4; ++j)
                     for (int i = 0; i < 6; ++i) h[(size_t)(i + nx * (j + ny * k))] = 2.0f;
         }},
        {"last voxel of rows", [](std::vector<float>& h, int nx, int ny, int nz) {
             // The voxel after this one in memory starts the next layer, on the opposite side of
             // the grid, and is not a neighbour. Code that walks rows by index must not treat the
             // two as adjacent.
             for (int k = 0; k < nz; k += 4) h[(size_t)(nx - 1 + nx * (ny - 1 + ny * k))] = 0.7f;
             h[0] = 0.9f;
         }},
        {"a row not a number", [](std::vector<float>& h, int nx, int ny, int) {
             // Ordered comparisons with NaN are false, so the outcome depends on how each
             // comparison is written. The 1.5 set below lies away from this row and gives the
             // field an ordinary size to spread as well.
             for (int i = 0; i < nx; ++i) h[(size_t)(i + nx * (2 + ny * 6))] = NAN;
             h[(size_t)(7 + nx * (8 + ny * 2))] = 1.5f;
         }},
    };
    for (const Case& c : cases)
        for (float grad : {0.3f, 0.0f}) {
            std::vector<float> h((size_t)nx * ny * nz, 4.0f);
            c.paint(h, nx, ny, nz);
            std::vector<float> full = h, active = h;
            const int sf = gd::limit_sizes_full(d, full, grad);
            const int sa = gd::limit_sizes_active(d, active, grad);
            EXPECT_EQ(sa, sf) << c.name << ", grad " << grad;
            // NaN never equals itself, so == would fail on the NaN row even where both results
            // agree. Comparing bytes also requires the same NaN pattern.
            for (size_t v = 0; v < h.size(); ++v)
                ASSERT_EQ(std::memcmp(&active[v], &full[v], sizeof(float)), 0)
                    << c.name << ", grad " << grad << ", voxel " << v << ": " << active[v] << " vs " << full[v];
        }
}

// The expected size is min(hmax, s + grad * D), with D the shortest chain of neighbour steps from
// the source. The small size acts up to (3.0 - 0.6) / 0.3 = 8 mm away, which is less than the
// grid's extent, so the cap is tested too.
TEST(GridReference, SingleSmallSizeSpreadsByShortestChains)
{
    const int nx = 15, ny = 12, nz = 10;
    const float vx = 1.0f, vy = 1.5f, vz = 0.8f, grad = 0.3f, hmax = 3.0f, s = 0.6f;
    const tn::KorDims d{nx, ny, nz, 2, 2, 2, vx, vy, vz};
    const size_t n = (size_t)nx * ny * nz;
    const int si = 4, sj = 7, sk = 3;
    std::vector<float> h(n, hmax);
    const size_t src = si + (size_t)nx * (sj + (size_t)ny * sk);
    h[src] = s;
    gd::limit_sizes_active(d, h, grad);

    // Dijkstra over the 26-neighbour steps.
    std::vector<double> D(n, 1e300);
    using Item = std::pair<double, size_t>;
    // std::greater puts the smallest distance on top, where the default order would give the
    // largest.
    std::priority_queue<Item, std::vector<Item>, std::greater<>> q;
    D[src] = 0;
    q.push({0, src});
    while (!q.empty()) {
        auto [dist, v] = q.top();
        q.pop();
        // A voxel is pushed again whenever its distance improves, and the older entries stay in
        // the queue. They are recognised here by being longer than the recorded distance.
        if (dist > D[v]) continue;
        const int i = (int)(v % nx), j = (int)(v / nx % ny), k = (int)(v / ((size_t)nx * ny));
        for (int dk = -1; dk <= 1; ++dk)
            for (int dj = -1; dj <= 1; ++dj)
                for (int di = -1; di <= 1; ++di) {
                    const int a = i + di, b = j + dj, c = k + dk;
                    if ((di | dj | dk) == 0 || a < 0 || b < 0 || c < 0 || a >= nx || b >= ny || c >= nz) continue;
                    // Chains can be longer than the straight line: two steps in x and one in y
                    // cost 1 + sqrt(1 + 2.25) = 2.80, against 2.5 directly. A Euclidean distance
                    // would therefore be the wrong reference.
                    const double len = std::sqrt(std::pow(di * vx, 2) + std::pow(dj * vy, 2) + std::pow(dk * vz, 2));
                    const size_t w = a + (size_t)nx * (b + (size_t)ny * c);
                    if (dist + len < D[w]) {
                        D[w] = dist + len;
                        q.push({D[w], w});
                    }
                }
    }
    // One step along y from the source, for example, must give 0.6 + 0.3 * 1.5 = 1.05.
    for (size_t v = 0; v < n; ++v) ASSERT_NEAR(h[v], std::min<double>(hmax, s + grad * D[v]), 2e-6) << v;
}

// Grades run from 0 at the lower bound to 255 at the upper one. A size below the range gives 0,
// and so does a range of zero width, where a plain ratio would be 0 / 0.
TEST(GridReference, GradesEndsAndSingleSize)
{
    EXPECT_EQ(gd::grade_of(1.0f, 1.0f, 3.0f), 0);
    EXPECT_EQ(gd::grade_of(3.0f, 1.0f, 3.0f), 255);
    EXPECT_EQ(gd::grade_of(0.5f, 1.0f, 3.0f), 0);
    EXPECT_EQ(gd::grade_of(2.0f, 2.0f, 2.0f), 0);
    // Turning a grade into a size and back must return the same grade, at both ends, next to them
    // and in the middle, so float rounding may not push a size into the neighbouring grade.
    for (int k : {0, 1, 77, 128, 254, 255}) EXPECT_EQ(gd::grade_of(gd::grade_size(k, 0.7f, 5.0f), 0.7f, 5.0f), k);
}

}  // namespace
