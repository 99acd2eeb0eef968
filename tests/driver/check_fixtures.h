// Meshes that the check, face and self-intersection tests and the check
// benchmark build: a labelled block of tets, an icosphere and a set of
// triangles with exactly 25 crossing pairs.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <utility>

#include "meshio/kor_mesh.h"

namespace kor_check_fixture {

// n^3 unit cubes, each split into six positively oriented tets around its
// main diagonal (a conforming mesh); label(i, j, k) labels a cube's tets.
// Node (i, j, k) moves by offset(i, j, k) when that is given.
inline tn::Mesh labelled_block(int n, const std::function<int32_t(int, int, int)>& label,
                               const std::function<std::array<double, 3>(int, int, int)>& offset = {}) {
    tn::Mesh m;
    auto id = [n](int i, int j, int k) { return int32_t(i + (n + 1) * (j + (n + 1) * k)); };
    m.nodes.reserve(3 * size_t(n + 1) * (n + 1) * (n + 1));
    for (int k = 0; k <= n; ++k)
        for (int j = 0; j <= n; ++j)
            for (int i = 0; i <= n; ++i) {
                const std::array<double, 3> d = offset ? offset(i, j, k) : std::array<double, 3>{0, 0, 0};
                m.nodes.insert(m.nodes.end(), {i + d[0], j + d[1], k + d[2]});
            }
    const int paths[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    m.tets.reserve(24 * size_t(n) * n * n);
    m.tet_labels.reserve(6 * size_t(n) * n * n);
    for (int k = 0; k < n; ++k)
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                const int32_t l = label(i, j, k);
                for (const auto& p : paths) {
                    int c[3] = {i, j, k};
                    int32_t v[4];
                    v[0] = id(c[0], c[1], c[2]);
                    for (int s = 0; s < 3; ++s) {
                        ++c[p[s]];
                        v[s + 1] = id(c[0], c[1], c[2]);
                    }
                    if ((p[0] + 1) % 3 != p[1]) std::swap(v[2], v[3]);  // odd axis order: mirrored
                    m.tets.insert(m.tets.end(), v, v + 4);
                    m.tet_labels.push_back(l);
                }
            }
    return m;
}

// Icosahedron subdivided `rounds` times, its nodes put at radius(p) along
// their direction p (unit length): 20 4^rounds triangles.
inline tn::Mesh icosphere(int rounds, const std::function<double(const double*)>& radius = {}) {
    const double t = (1 + std::sqrt(5.0)) / 2;
    tn::Mesh s;
    s.nodes = {-1, t, 0, 1, t, 0, -1, -t, 0, 1, -t, 0, 0, -1, t, 0, 1, t,
               0, -1, -t, 0, 1, -t, t, 0, -1, t, 0, 1, -t, 0, -1, -t, 0, 1};
    s.tris = {0, 11, 5, 0, 5, 1, 0, 1, 7, 0, 7, 10, 0, 10, 11, 1, 5, 9, 5, 11, 4, 11, 10, 2,
              10, 7, 6, 7, 1, 8, 3, 9, 4, 3, 4, 2, 3, 2, 6, 3, 6, 8, 3, 8, 9, 4, 9, 5,
              2, 4, 11, 6, 2, 10, 8, 6, 7, 9, 8, 1};
    for (int round = 0; round < rounds; ++round) {
        std::vector<int32_t> next;
        next.reserve(4 * s.tris.size());
        std::map<std::pair<int32_t, int32_t>, int32_t> mid;
        auto midpoint = [&](int32_t a, int32_t b) {
            const auto key = std::minmax(a, b);
            auto it = mid.find(key);
            if (it != mid.end()) return it->second;
            const int32_t v = int32_t(s.nodes.size() / 3);
            for (int k = 0; k < 3; ++k) s.nodes.push_back((s.nodes[3 * a + k] + s.nodes[3 * b + k]) / 2);
            mid.emplace(key, v);
            return v;
        };
        for (size_t i = 0; i < s.tris.size(); i += 3) {
            const int32_t a = s.tris[i], b = s.tris[i + 1], c = s.tris[i + 2];
            const int32_t ab = midpoint(a, b), bc = midpoint(b, c), ca = midpoint(c, a);
            next.insert(next.end(), {a, ab, ca, b, bc, ab, c, ca, bc, ab, bc, ca});
        }
        s.tris.swap(next);
    }
    for (size_t i = 0; i < s.nodes.size(); i += 3) {
        double* p = &s.nodes[i];
        const double len = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        for (int k = 0; k < 3; ++k) p[k] /= len;
        const double r = radius ? radius(p) : 1.0;
        for (int k = 0; k < 3; ++k) p[k] *= r;
    }
    return s;
}

// Five walls z = 0..4 (triangles 0..4) crossed by five upright slivers
// (triangles 5..9): 25 crossing pairs, no shared nodes.
inline tn::Mesh walls_and_rods() {
    tn::Mesh m;
    auto add = [&](std::initializer_list<double> p) {
        const int32_t b = int32_t(m.nodes.size() / 3);
        m.nodes.insert(m.nodes.end(), p);
        m.tris.insert(m.tris.end(), {b, b + 1, b + 2});
    };
    for (int i = 0; i < 5; ++i) add({-1, -1, double(i), 40, -1, double(i), -1, 40, double(i)});
    for (int j = 0; j < 5; ++j)
        add({2.0 + 3 * j, 2.0 + 3 * j, -1, 2.2 + 3 * j, 2.0 + 3 * j, 6, 2.0 + 3 * j, 2.2 + 3 * j, 6});
    return m;
}

}  // namespace kor_check_fixture
