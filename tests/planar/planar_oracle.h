// Checks of planar triangulations on CGAL's exact predicates, shared by the
// Delaunay and the constrained triangulator tests, and the point sets they
// run on. The exact checks are compiled once, in support/planar_oracle.cpp:
// CGAL's headers stay out of the test files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "planar/kor_2d.h"
#include "support/kor_test_support.h"

namespace planar_oracle {

using Tri = std::array<int, 3>;

// Exact orientation: +1 left turn, -1 right turn, 0 collinear.
int orient(const std::vector<double>& xy, int a, int b, int c);

// Triangles with their corners rotated so the smallest comes first (the
// orientation kept), sorted: a canonical form for comparing sets.
inline std::vector<Tri> canonical(const std::vector<int>& tris) {
    std::vector<Tri> out;
    for (size_t t = 0; t + 2 < tris.size(); t += 3) {
        Tri c{tris[t], tris[t + 1], tris[t + 2]};
        std::rotate(c.begin(), std::min_element(c.begin(), c.end()), c.end());
        out.push_back(c);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Undirected edge -> the triangles on it.
inline std::map<std::pair<int, int>, std::vector<int>> edge_triangles(const std::vector<int>& tris) {
    std::map<std::pair<int, int>, std::vector<int>> edges;
    for (size_t t = 0; t + 2 < tris.size(); t += 3)
        for (int k = 0; k < 3; ++k) {
            const int a = tris[t + size_t(k)], b = tris[t + size_t(k + 1) % 3];
            edges[{std::min(a, b), std::max(a, b)}].push_back(int(t / 3));
        }
    return edges;
}

// Every triangle counter-clockwise with positive area; every edge on at most
// two triangles, and on two except the listed boundary edges (pairs a < b).
void expect_manifold(const std::vector<double>& xy, const std::vector<int>& tris,
                     const std::vector<std::pair<int, int>>& boundary);

// Locally Delaunay (hence Delaunay): across every interior edge the far
// corner lies on or outside the circumcircle.
void expect_empty_circles(const std::vector<double>& xy, const std::vector<int>& tris);

// CGAL's Delaunay triangles of the points minus those whose circumcircle
// holds a vertex of the triangulator's frame: what the frameless output
// must be (canonical form).
std::vector<Tri> cgal_without_frame_circles(const std::vector<double>& xy);

// Point sets. uniform: in the unit square; clustered: 90% within 1e-3 of
// eight centres, the rest uniform.
inline std::vector<double> uniform_points(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> xy(2 * n);
    for (double& v : xy) v = u(rng);
    return xy;
}

inline std::vector<double> clustered_points(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> g(0.0, 1e-3);
    std::vector<double> centres(16);
    for (double& v : centres) v = u(rng);
    std::vector<double> xy(2 * n);
    for (size_t i = 0; i < n; ++i) {
        if (i % 10 == 9) {
            xy[2 * i] = u(rng);
            xy[2 * i + 1] = u(rng);
        } else {
            xy[2 * i] = centres[2 * (i % 8)] + g(rng);
            xy[2 * i + 1] = centres[2 * (i % 8) + 1] + g(rng);
        }
    }
    return xy;
}

// x and y of the first two columns of a point list, repeats of an earlier
// (x, y) dropped.
inline std::vector<double> projected_points(const std::string& path) {
    std::ifstream in(path);
    std::vector<double> xy;
    std::map<std::pair<double, double>, bool> seen;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        double x, y;
        if (!(ls >> x >> y)) continue;
        if (seen.emplace(std::make_pair(x, y), true).second) xy.insert(xy.end(), {x, y});
    }
    return xy;
}

// An nx x ny label slice (1 mm pixels) from label(i, j).
inline tn::Image2D labelled(int nx, int ny, uint16_t (*label)(int, int)) {
    tn::Image2D im;
    im.nx = nx;
    im.ny = ny;
    im.labels.resize(size_t(nx) * size_t(ny));
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) im.labels[size_t(j * nx + i)] = label(i, j);
    return im;
}

}  // namespace planar_oracle
