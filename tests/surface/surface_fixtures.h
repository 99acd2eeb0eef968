// Small closed surfaces built in code for the region and fill tests, and
// the OFF writer and tet volumes of the mode tests.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "meshio/kor_mesh.h"

namespace surface_fixtures {

// Appends the axis-aligned box [lo, hi]^3 as 12 triangles facing outward
// (inward when `inward`), with inner label `inner` and outer label `outer`
// when labels >= 0 (the mesh then carries (inner, outer) per triangle).
inline void add_box(tn::Mesh& m, const std::array<double, 3>& lo, const std::array<double, 3>& hi,
                    bool inward = false, int inner = -1, int outer = 0) {
    const int32_t base = int32_t(m.nodes.size() / 3);
    for (int v = 0; v < 8; ++v) {
        m.nodes.push_back(v & 1 ? hi[0] : lo[0]);
        m.nodes.push_back(v & 2 ? hi[1] : lo[1]);
        m.nodes.push_back(v & 4 ? hi[2] : lo[2]);
    }
    // Corners counter-clockwise seen from outside.
    static const int quads[6][4] = {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};
    for (const auto& q : quads)
        for (const auto& t : {std::array<int, 3>{q[0], q[1], q[2]}, std::array<int, 3>{q[0], q[2], q[3]}}) {
            m.tris.push_back(base + t[0]);
            m.tris.push_back(base + (inward ? t[2] : t[1]));
            m.tris.push_back(base + (inward ? t[1] : t[2]));
            if (inner >= 0) {
                m.tri_labels.push_back(inner);
                m.tri_labels.push_back(outer);
            }
        }
}

// A closed box [0, 2a] x [0, a]^2 split by an internal disc at x = a: every
// rim edge of the disc carries three faces. Face labels (l, 0) when l >= 0;
// the disc faces +x, or -x when `disc_back`.
inline void add_split_box(tn::Mesh& m, double a, int label = -1, bool disc_back = false) {
    const int32_t base = int32_t(m.nodes.size() / 3);
    for (int xi = 0; xi < 3; ++xi)
        for (int yi = 0; yi < 2; ++yi)
            for (int zi = 0; zi < 2; ++zi) m.nodes.insert(m.nodes.end(), {xi * a, yi * a, zi * a});
    auto id = [&](int xi, int yi, int zi) { return base + 4 * xi + 2 * yi + zi; };
    auto quad = [&](int32_t p, int32_t q, int32_t r, int32_t s) {
        m.tris.insert(m.tris.end(), {p, q, r, p, r, s});
        if (label >= 0) m.tri_labels.insert(m.tri_labels.end(), {label, 0, label, 0});
    };
    quad(id(0, 0, 0), id(0, 0, 1), id(0, 1, 1), id(0, 1, 0));
    quad(id(2, 0, 0), id(2, 1, 0), id(2, 1, 1), id(2, 0, 1));
    if (disc_back) quad(id(1, 0, 0), id(1, 0, 1), id(1, 1, 1), id(1, 1, 0));
    else quad(id(1, 0, 0), id(1, 1, 0), id(1, 1, 1), id(1, 0, 1));
    for (int x0 = 0; x0 < 2; ++x0) {
        const int x1 = x0 + 1;
        quad(id(x0, 0, 0), id(x1, 0, 0), id(x1, 0, 1), id(x0, 0, 1));
        quad(id(x0, 1, 0), id(x0, 1, 1), id(x1, 1, 1), id(x1, 1, 0));
        quad(id(x0, 0, 0), id(x0, 1, 0), id(x1, 1, 0), id(x1, 0, 0));
        quad(id(x0, 0, 1), id(x1, 0, 1), id(x1, 1, 1), id(x0, 1, 1));
    }
}

// Appends the nodes and triangles of `from` to `m` (labels are not carried).
inline void append_mesh(tn::Mesh& m, const tn::Mesh& from) {
    const int32_t base = int32_t(m.nodes.size() / 3);
    m.nodes.insert(m.nodes.end(), from.nodes.begin(), from.nodes.end());
    for (int32_t i : from.tris) m.tris.push_back(i + base);
}

inline void write_off(const std::filesystem::path& path, const tn::Mesh& m) {
    std::ofstream f(path);
    f.precision(17);
    f << "OFF\n" << m.nodes.size() / 3 << ' ' << m.tris.size() / 3 << " 0\n";
    for (size_t i = 0; i + 2 < m.nodes.size(); i += 3) f << m.nodes[i] << ' ' << m.nodes[i + 1] << ' ' << m.nodes[i + 2] << '\n';
    for (size_t i = 0; i + 2 < m.tris.size(); i += 3) f << "3 " << m.tris[i] << ' ' << m.tris[i + 1] << ' ' << m.tris[i + 2] << '\n';
}

// Six times the signed volume of the tet a, b, c, d.
inline double det(const double* a, const double* b, const double* c, const double* d) {
    double u[3], v[3], w[3];
    for (int k = 0; k < 3; ++k) u[k] = b[k] - a[k], v[k] = c[k] - a[k], w[k] = d[k] - a[k];
    return u[0] * (v[1] * w[2] - v[2] * w[1]) - u[1] * (v[0] * w[2] - v[2] * w[0]) + u[2] * (v[0] * w[1] - v[1] * w[0]);
}

// Per label the summed tet volumes.
inline std::map<int32_t, double> tet_volumes(const tn::Mesh& m) {
    std::map<int32_t, double> v;
    for (size_t t = 0; 4 * t + 3 < m.tets.size(); ++t) {
        const double* p[4];
        for (size_t k = 0; k < 4; ++k) p[k] = &m.nodes[3 * size_t(m.tets[4 * t + k])];
        v[m.tet_labels.empty() ? 1 : m.tet_labels[t]] += std::fabs(det(p[0], p[1], p[2], p[3])) / 6;
    }
    return v;
}

}  // namespace surface_fixtures
