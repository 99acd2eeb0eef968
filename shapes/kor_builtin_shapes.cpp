// The nineteen built-in test shapes behind "--shape NAME [--dim N]": rules on
// the cube [-1, 1]^3 (the square [-1, 1]^2 for the planar ones) that exercise
// the mesher's hard cases: junctions of three and four labels, thin layers
// and wedges, holes, tubes, curved and corrugated interfaces, gray-scale
// input. Each rule is sampled at the voxel centres, the z slices on every
// core (the result does not depend on the thread count).
#include "shapes/kor_builtin_shapes.h"

#include <algorithm>
#include <numbers>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "pool/parallel_for.h"
#include "shapes/kor_shapes.h"

namespace tn {

namespace {

constexpr int64_t kMaxVoxels = 2147483647;  // voxel counts stay 32-bit for the later stages

// Coordinate of voxel i of n on an axis: voxel centres tile [-1, 1].
double centre(int i, int n) { return (i + 0.5) * 2.0 / n - 1.0; }

double sq(double v) { return v * v; }
double radius2(double x, double y, double z) { return x * x + y * y + z * z; }

std::string decimal(unsigned __int128 v) {
    std::string s;
    do {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    return s;
}

// Refuses a dimension below 1 and one whose voxel count (n^3, n^2 for a
// planar shape) exceeds 2^31 - 1, before anything is allocated.
void check_dim(const std::string& name, int n, bool planar) {
    const std::string what = "shape '" + name + "': --dim " + std::to_string(n);
    if (n < 1) throw std::runtime_error(what + ": the dimension must be at least 1");
    unsigned __int128 count = static_cast<unsigned __int128>(n) * static_cast<unsigned>(n);
    if (!planar) count *= static_cast<unsigned>(n);
    if (count <= static_cast<unsigned __int128>(kMaxVoxels)) return;
    throw std::runtime_error(what + " gives " + decimal(count) + " voxels; the voxel count must lie in 1 .. " +
                             std::to_string(kMaxVoxels));
}

LabelVolume empty_volume(int nx, int ny, int nz) {
    LabelVolume vol;
    vol.nx = nx;
    vol.ny = ny;
    vol.nz = nz;
    vol.voxel_size = {1.0, 1.0, 1.0};
    vol.affine = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    vol.labels.assign(static_cast<size_t>(nx) * static_cast<size_t>(ny) * static_cast<size_t>(nz), 0);
    return vol;
}

// Calls fill(x, y, z, voxel index) at every voxel centre, rows of x on
// every core; a single slice stands for the plane z = 0.
template <class Fill>
void each_voxel(int nx, int ny, int nz, int n, const Fill& fill) {
    std::vector<double> c(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) c[static_cast<size_t>(i)] = centre(i, n);
    const uint64_t rows = static_cast<uint64_t>(ny) * static_cast<uint64_t>(nz);
    tn::pool::parallel_for(rows, 0, [&](uint64_t row) {
        const double y = c[row % static_cast<uint64_t>(ny)];
        const double z = nz == 1 ? 0.0 : c[row / static_cast<uint64_t>(ny)];
        size_t v = static_cast<size_t>(row) * static_cast<size_t>(nx);
        for (int i = 0; i < nx; ++i, ++v) fill(c[static_cast<size_t>(i)], y, z, v);
    });
}

uint16_t clamp_label(int l) { return static_cast<uint16_t>(std::clamp(l, 0, 65534)); }

int largest_label(const std::vector<uint16_t>& labels) {
    return labels.empty() ? 0 : static_cast<int>(*std::max_element(labels.begin(), labels.end()));
}

// The label volume of a rule (any callable), n^3 or, planar, n^2 x 1; the
// largest label as sampled. The built-in shapes call it with their lambdas,
// so the rule is inlined into the voxel loop.
template <class Rule>
LabelVolume label_volume(int n, bool planar, const Rule& rule) {
    LabelVolume vol = empty_volume(n, n, planar ? 1 : n);
    each_voxel(vol.nx, vol.ny, vol.nz, n,
               [&](double x, double y, double z, size_t v) { vol.labels[v] = clamp_label(rule(x, y, z)); });
    vol.max_label = largest_label(vol.labels);
    return vol;
}

// The gray volume of a rule, labelled by the thresholds without smoothing.
template <class Rule>
LabelVolume gray_volume(int n, bool planar, const Rule& rule, const std::vector<float>& thresholds) {
    LabelVolume vol = empty_volume(n, n, planar ? 1 : n);
    vol.gray.resize(vol.labels.size());
    each_voxel(vol.nx, vol.ny, vol.nz, n,
               [&](double x, double y, double z, size_t v) { vol.gray[v] = static_cast<float>(rule(x, y, z)); });
    apply_thresholds(vol, thresholds, 0.0f);
    return vol;
}

// s of the gyroid surfaces at wave number k.
double gyroid(double k, double x, double y, double z) {
    return std::sin(k * x) * std::cos(k * y) + std::sin(k * y) * std::cos(k * z) + std::sin(k * z) * std::cos(k * x);
}

// Whether (x, y) lies in one of the holes of "holeysheet": one hole per
// square cell of side 0.2, placed and sized by a hash of the cell, tested
// over the 3 x 3 cells around the point; d is one voxel.
bool in_hole(double x, double y, double d) {
    const int ci = static_cast<int>(std::floor(x / 0.2)), cj = static_cast<int>(std::floor(y / 0.2));
    auto jitter = [](uint32_t v) { return (static_cast<double>(v & 1023u) / 1023.0 - 0.5) * 0.1; };
    for (int i = ci - 1; i <= ci + 1; ++i)
        for (int j = cj - 1; j <= cj + 1; ++j) {
            const uint32_t h = (static_cast<uint32_t>(i) * 73856093u) ^ (static_cast<uint32_t>(j) * 19349663u);
            const double hx = (i + 0.5) * 0.2 + jitter(h), hy = (j + 0.5) * 0.2 + jitter(h >> 10);
            const double r = (static_cast<double>((h >> 20) & 1023u) / 1023.0 + 0.5) * d;
            if (sq(x - hx) + sq(y - hy) < r * r) return true;
        }
    return false;
}

struct Shape {
    const char* name;
    LabelVolume (*make)(int n);
};

LabelVolume sphere(int n) {
    return label_volume(n, false, [](double x, double y, double z) { return radius2(x, y, z) < 0.49 ? 1 : 0; });
}

LabelVolume twoballs(int n) {
    return label_volume(n, false, [](double x, double y, double z) {
        const double r2 = 0.45 * 0.45;
        const bool a = sq(x + 0.3) + y * y + z * z < r2, b = sq(x - 0.3) + y * y + z * z < r2;
        if (a && b) return x < 0 ? 1 : 2;
        return a ? 1 : (b ? 2 : 0);
    });
}

LabelVolume corrsphere(int n) {
    return label_volume(n, false, [](double x, double y, double z) {
        const double r = std::sqrt(radius2(x, y, z));
        if (r < 1e-9) return 1;
        const double theta = std::acos(z / r), phi = std::atan2(y, x);
        return r < 0.6 * (1.0 + 0.12 * std::sin(6.0 * theta) * std::sin(6.0 * phi)) ? 1 : 0;
    });
}

LabelVolume gyroid_shape(int n) {
    return label_volume(n, false, [](double x, double y, double z) {
        return std::fabs(gyroid(7.5398223686155035, x, y, z)) < 0.5 && radius2(x, y, z) < 0.85 * 0.85 ? 1 : 0;
    });
}

LabelVolume torus(int n) {
    return label_volume(n, false, [](double x, double y, double z) {
        return sq(std::sqrt(x * x + y * y) - 0.55) + z * z < 0.22 * 0.22 ? 1 : 0;
    });
}

LabelVolume ushape(int n) {
    return label_volume(n, false, [](double x, double y, double z) {
        if (!(std::fabs(x) < 0.7 && std::fabs(y) < 0.7 && std::fabs(z) < 0.35)) return 0;
        return std::fabs(x) < 0.3 && y > -0.3 ? 0 : 1;
    });
}

LabelVolume tjunction(int n) {
    return label_volume(n, false, [](double x, double y, double z) {
        if (radius2(x, y, z) >= 0.75 * 0.75) return 0;
        return z < 0 ? 1 : (x < 0 ? 2 : 3);
    });
}

LabelVolume helix3(int n) {
    return label_volume(n, false, [](double x, double y, double z) {
        if (std::fabs(z) > 0.8) return 0;
        const double t = 0.8 * z;
        for (int m = 0; m < 3; ++m) {
            const double a = 2.0 * std::numbers::pi * (t + m / 3.0);
            if (sq(x - 0.35 * std::cos(a)) + sq(y - 0.35 * std::sin(a)) < 0.17 * 0.17) return m + 1;
        }
        return 0;
    });
}

LabelVolume boxhemi(int n) {
    return label_volume(n, false, [](double x, double y, double z) {
        if (std::fabs(x) < 0.4 && std::fabs(y) < 0.4 && std::fabs(z) < 0.4) return 1;
        const double rho2 = x * x + y * y, r2 = 0.35 * 0.35;
        if (z >= 0.4) return rho2 + sq(z - 0.4) < r2 ? 2 : 0;
        if (z <= -0.4) return rho2 + sq(z + 0.4) < r2 ? 3 : 0;
        return 0;
    });
}

LabelVolume sandwich(int n) {
    return label_volume(n, false, [](double x, double y, double z) {
        if (z < -0.6 || x * x + y * y + sq(z + 0.6) >= 1.0816) return 0;
        return z < -0.25 ? 1 : (z < 0.1 ? 2 : 3);
    });
}

LabelVolume shells(int n) {
    return label_volume(n, false, [](double x, double y, double z) {
        const double r = std::sqrt(radius2(x, y, z));
        return r < 0.35 ? 3 : (r < 0.55 ? 2 : (r < 0.75 ? 1 : 0));
    });
}

LabelVolume hollow(int n) {
    return label_volume(n, false, [](double x, double y, double z) {
        const double r = std::sqrt(radius2(x, y, z));
        return 0.45 < r && r < 0.75 ? 1 : 0;
    });
}

LabelVolume slab(int n) {
    return label_volume(n, false, [](double x, double y, double z) {
        return std::fabs(z) < 0.06 && std::fabs(x) < 0.7 && std::fabs(y) < 0.7 ? 1 : 0;
    });
}

LabelVolume wedge(int n) {
    const double d = 2.0 / n;
    return label_volume(n, false, [d](double x, double y, double z) {
        if (radius2(x, y, z) >= 0.75 * 0.75) return 0;
        if (z < 0) return 1;
        return z < std::max(d * 3.0 * (x + 0.5), 0.0) ? 2 : 3;
    });
}

LabelVolume holeysheet(int n) {
    const double d = 2.0 / n;
    return label_volume(n, false, [d](double x, double y, double z) {
        if (radius2(x, y, z) >= 0.75 * 0.75) return 0;
        if (z < -d) return 1;
        if (z >= d) return 3;
        if (!in_hole(x, y, d)) return 2;
        return z < 0 ? 1 : 3;
    });
}

LabelVolume graysphere(int n) {
    return gray_volume(
        n, false, [](double x, double y, double z) { return 0.8 - std::sqrt(radius2(x, y, z)); }, {0.0f, 0.2f, 0.45f});
}

LabelVolume graygyroid(int n) {
    return gray_volume(
        n, false,
        [](double x, double y, double z) {
            return std::min(3.0 * (0.75 - std::sqrt(radius2(x, y, z))),
                            0.5 - std::fabs(gyroid(9.42477796076938, x, y, z)));
        },
        {0.0f, 0.25f});
}

LabelVolume disk2d(int n) {
    LabelVolume vol = label_volume(n, true, [](double x, double y, double) {
        if (x * x + y * y >= 0.7 * 0.7) return 0;
        return y > 0.15 ? 3 : (x > 0 ? 2 : 1);
    });
    vol.max_label = 3;  // whatever the sampling caught
    return vol;
}

LabelVolume gray2d(int n) {
    return gray_volume(
        n, true, [](double x, double y, double) { return 0.8 - std::sqrt(x * x + y * y); }, {0.0f, 0.3f});
}

constexpr Shape kShapes[] = {
    {"sphere", sphere},         {"twoballs", twoballs}, {"corrsphere", corrsphere}, {"gyroid", gyroid_shape},
    {"torus", torus},           {"ushape", ushape},     {"tjunction", tjunction},   {"helix3", helix3},
    {"boxhemi", boxhemi},       {"sandwich", sandwich}, {"shells", shells},         {"hollow", hollow},
    {"slab", slab},             {"wedge", wedge},       {"holeysheet", holeysheet}, {"graysphere", graysphere},
    {"graygyroid", graygyroid}, {"disk2d", disk2d},     {"gray2d", gray2d},
};

}  // namespace

LabelVolume rasterize(int n, const LabelRule& rule) {
    check_dim("rasterize", n, false);
    return label_volume(n, false, rule);
}

// A rule that is 0 everywhere leaves the zero labels the volume starts with,
// so the label pass is skipped.
LabelVolume rasterize_gray(int n, const GrayRule& rule, const std::vector<float>& thresholds) {
    check_dim("rasterize_gray", n, false);
    return gray_volume(n, false, rule, thresholds);
}

std::vector<std::string> shape_names() {
    std::vector<std::string> names;
    for (const Shape& s : kShapes) names.emplace_back(s.name);
    return names;
}

LabelVolume make_shape(const std::string& name, int dim) {
    for (const Shape& s : kShapes) {
        if (name != s.name) continue;
        const bool planar = s.make == disk2d || s.make == gray2d;
        check_dim(name, dim, planar);
        return s.make(dim);
    }
    throw std::runtime_error("unknown shape '" + name + "'");
}

}  // namespace tn
