// What the device tests share: the device (skipped without one, failed
// without one under CI=true), the relaxation program on the shared context,
// and a small three-label ball with its grid and seeds.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/detail/device_program.h"
#include "device/kor_cl_ctx.h"
#include "device/kor_cl_program.h"
#include "particles/kor_grid.h"
#include "particles/kor_particles.h"
#include "support/kor_test_support.h"
#include "support/label_volume.h"
#include "volume/kor_volume.h"

namespace device_test {

// The shared context, or null with the reason in `why`.
inline tn::ClCtx* device(std::string& why)
{
    try {
        return tn::cl_shared_ctx(0);
    } catch (const std::exception& e) {
        why = e.what();
        return nullptr;
    }
}

// Skips the test without a device; fails it under CI=true.
#define KOR_REQUIRE_DEVICE(cx)                                                   \
    std::string why_no_device;                                                   \
    tn::ClCtx* cx = device_test::device(why_no_device);                          \
    KOR_SKIP_UNLESS(cx != nullptr, "no OpenCL device: " << why_no_device)

// A volume whose label at (i, j, k) is f(i, j, k), its grid and its seeds.
struct Scene {
    std::unique_ptr<tn::LabelVolume> vol;
    tn::Grid grid;
    tn::RelaxParams prm;
    tn::Nodes seeds;

    Scene(int nx, int ny, int nz, const std::function<int(int, int, int)>& f, tn::GridParams gp = {},
          tn::RelaxParams rp = {})
        : vol(std::make_unique<tn::LabelVolume>(kor_test::label_volume(nx, ny, nz, {1.0, 1.0, 1.0}, f))), prm(rp)
    {
        tn::build_grid_cpu(*vol, gp, grid);
        tn::seed_cpu(grid, prm, seeds);
    }
};

// A ball of radius r voxels in a (2r + 6)^3 grid, split into labels 1 | 2
// through its centre, with label 3 above 0.6 r: interfaces, junction curves
// and corners where the three meet the exterior.
inline Scene ball_scene(int r = 13)
{
    const int n = 2 * r + 6, c = n / 2, top = c + (3 * r) / 5;
    return Scene(n, n, n, [=](int i, int j, int k) {
        const int dx = i - c, dy = j - c, dz = k - c;
        if (dx * dx + dy * dy + dz * dz > r * r) return 0;
        if (k > top) return 3;
        return i < c ? 1 : 2;
    });
}

// The bytes of two vectors are equal.
template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Reads a whole device buffer of `count` elements.
template <class T>
std::vector<T> fetch(tn::ClCtx& cx, cl_mem m, size_t count)
{
    std::vector<T> v(count);
    if (count > 0) cx.read(m, v.data(), count * sizeof(T));
    return v;
}

}  // namespace device_test
