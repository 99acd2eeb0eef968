// Builders for the exact-surface tests: a scene of hand-written primitive
// codes over a cube domain, set up, built and grouped into units.
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "csg/detail/csg.h"

namespace csg_test {

using tn::csg::Csg;
using tn::sg::Vec3;

constexpr double kPi = std::numbers::pi;

// Primitive codes as the shape compiler writes them.
inline std::vector<float> sphere(Vec3 c, double r) { return {1, 1, float(c[0]), float(c[1]), float(c[2]), float(r)}; }
inline std::vector<float> box(Vec3 a, Vec3 b) {
    return {1, 2, float(a[0]), float(a[1]), float(a[2]), float(b[0]), float(b[1]), float(b[2])};
}
inline std::vector<float> cylinder(Vec3 a, Vec3 b, double r) {
    return {1, 3, float(a[0]), float(a[1]), float(a[2]), float(b[0]), float(b[1]), float(b[2]), float(r)};
}
inline std::vector<float> cone(Vec3 a, Vec3 b, double r0, double r1) {
    return {1, 8, float(a[0]), float(a[1]), float(a[2]), float(b[0]), float(b[1]), float(b[2]), float(r0), float(r1)};
}
// The compiler writes the torus axis made unit.
inline std::vector<float> torus(Vec3 c, Vec3 n, double R, double r) {
    n = tn::sg::unit(n);
    return {1, 6, float(c[0]), float(c[1]), float(c[2]), float(n[0]), float(n[1]), float(n[2]), float(R), float(r)};
}

// A scene and its builder; the builder refers to the scene, so both live
// together.
struct Built {
    tn::ShapeScene scene;
    std::unique_ptr<Csg> csg;
};

// Sets up a builder for the codes over the domain [0, domain]^3 without
// building anything.
inline std::unique_ptr<Built> set_up(const std::vector<std::vector<float>>& codes, double domain = 10,
                                     tn::CsgSurfOptions options = {}) {
    auto b = std::make_unique<Built>();
    b->scene.prim_code = codes;
    b->scene.hi = {domain, domain, domain};
    b->csg = std::make_unique<Csg>(b->scene, options);
    b->csg->set_up();
    return b;
}

// Set up, every primitive built and the units grouped.
inline std::unique_ptr<Built> build(const std::vector<std::vector<float>>& codes, double domain = 10,
                                    tn::CsgSurfOptions options = {}) {
    auto b = set_up(codes, domain, options);
    b->csg->build_patches();
    b->csg->build_units();
    // the compiler's primitive boxes; the padded patch boxes cover them
    b->scene.prim_box.assign(codes.size(), {1e300, 1e300, 1e300, -1e300, -1e300, -1e300});
    for (const tn::csg::Patch& p : b->csg->patches) {
        auto& box = b->scene.prim_box[size_t(p.prim)];
        for (size_t k = 0; k < 3; ++k) box[k] = std::min(box[k], p.lo[k]), box[k + 3] = std::max(box[k + 3], p.hi[k]);
    }
    return b;
}

// Built, then every stage up to the edge network: the crossing curves of
// every primitive pair, their thinning, and the four network passes.
inline void run_network(Csg& c) {
    c.trace_curves();
    c.simplify_chains();
    c.merge_edges();
    c.junctions();
    c.side_splits();
    c.dedup();
}
inline std::unique_ptr<Built> network(const std::vector<std::vector<float>>& codes, double domain = 10,
                                      tn::CsgSurfOptions options = {}) {
    auto b = build(codes, domain, options);
    run_network(*b->csg);
    return b;
}

// Eight overlapping spheres, boxes and tilted cylinders in [0, 10]^3.
inline std::vector<std::vector<float>> random_scene(unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> at(3, 7), size(1, 2.5), dir(-1, 1);
    std::vector<std::vector<float>> codes;
    for (int i = 0; i < 8; ++i) {
        const Vec3 c{at(rng), at(rng), at(rng)};
        const double r = size(rng);
        switch (i % 3) {
        case 0: codes.push_back(sphere(c, r)); break;
        case 1: codes.push_back(box(c - Vec3{r, 0.8 * r, 0.6 * r}, c + Vec3{r, 0.8 * r, 0.6 * r})); break;
        default: {
            const Vec3 d = tn::sg::unit(Vec3{dir(rng), dir(rng), dir(rng)}) * (1.5 * r);
            codes.push_back(cylinder(c - d, c + d, 0.5 * r));
        }
        }
    }
    return codes;
}

inline double dist(const Vec3& a, const Vec3& b) { return tn::sg::norm(a - b); }

}  // namespace csg_test
