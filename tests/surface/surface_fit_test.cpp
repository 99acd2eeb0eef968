// The last step of mode remesh, fit_to_surfaces, on a cube: a tet grid of
// the unit cube whose boundary was pulled in and whose corners were rounded
// comes back onto the cube's twelve triangles, corners included; an input
// beyond reach moves nothing; and the guards hold (no tet turned, the worst
// dihedral angle not lowered). A box with a low roof whose ridge runs
// between the grid's nodes: the boundary faces that span the ridge come
// nearer to it than their corners' chord.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

#include "surface/kor_remesh.h"
#include "surface_fixtures.h"

namespace {

using surface_fixtures::det;

// The cube [lo, hi]^3 as twelve outward triangles.
tn::Mesh cube_surface(double lo, double hi) {
    tn::Mesh m;
    for (int k = 0; k < 8; ++k)
        m.nodes.insert(m.nodes.end(), {k & 1 ? hi : lo, k & 2 ? hi : lo, k & 4 ? hi : lo});
    m.tris = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4, 2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
    return m;
}

// The unit cube as n^3 cells of six tets each (around the main diagonal),
// every boundary node pulled in by `in` along each axis it sits on the
// boundary of (corners and edges round off).
tn::Mesh pulled_in_grid(int n, double in) {
    tn::Mesh m;
    auto id = [n](int i, int j, int k) { return int32_t(i + (n + 1) * (j + (n + 1) * k)); };
    for (int k = 0; k <= n; ++k)
        for (int j = 0; j <= n; ++j)
            for (int i = 0; i <= n; ++i)
                for (int c : {i, j, k}) {
                    const double x = double(c) / n;
                    m.nodes.push_back(c == 0 ? x + in : c == n ? x - in : x);
                }
    // One interior node off its place: the mesh's worst tets come from it,
    // as in a real mesh, and not from the boundary.
    const size_t centre = 3 * size_t(id(n / 2, n / 2, n / 2));
    m.nodes[centre] += 0.4 / n;
    m.nodes[centre + 1] += 0.3 / n;
    static const int paths[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (int k = 0; k < n; ++k)
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i)
                for (const auto& path : paths) {
                    std::array<int, 3> at{i, j, k};
                    std::array<int32_t, 4> tet{};
                    tet[0] = id(at[0], at[1], at[2]);
                    for (int s = 0; s < 3; ++s) {
                        ++at[size_t(path[s])];
                        tet[size_t(s) + 1] = id(at[0], at[1], at[2]);
                    }
                    const double* p[4];
                    for (int c = 0; c < 4; ++c) p[c] = &m.nodes[3 * size_t(tet[size_t(c)])];
                    if (det(p[0], p[1], p[2], p[3]) < 0) std::swap(tet[2], tet[3]);
                    m.tets.insert(m.tets.end(), tet.begin(), tet.end());
                    m.tet_labels.push_back(1);
                }
    return m;
}

// Distance from p to the surface of the unit cube (p inside or on it).
double to_unit_cube(const double* p) {
    double d = 1;
    for (int a = 0; a < 3; ++a) d = std::min({d, p[a], 1 - p[a]});
    return d;
}

double smallest_dihedral(const tn::Mesh& m) {
    double worst = 180;
    for (size_t t = 0; 4 * t + 3 < m.tets.size(); ++t) {
        const double* p[4];
        for (size_t c = 0; c < 4; ++c) p[c] = &m.nodes[3 * size_t(m.tets[4 * t + c])];
        // Dihedral angle at edge (a, b): between the faces (a, b, c) and (a, b, d).
        for (int a = 0; a < 4; ++a)
            for (int b = a + 1; b < 4; ++b) {
                int o[2], n = 0;
                for (int c = 0; c < 4; ++c)
                    if (c != a && c != b) o[n++] = c;
                double e[3], u[3], v[3];
                for (int x = 0; x < 3; ++x) {
                    e[x] = p[b][x] - p[a][x];
                    u[x] = p[o[0]][x] - p[a][x];
                    v[x] = p[o[1]][x] - p[a][x];
                }
                const double nu[3] = {e[1] * u[2] - e[2] * u[1], e[2] * u[0] - e[0] * u[2], e[0] * u[1] - e[1] * u[0]};
                const double nv[3] = {e[1] * v[2] - e[2] * v[1], e[2] * v[0] - e[0] * v[2], e[0] * v[1] - e[1] * v[0]};
                const double c = (nu[0] * nv[0] + nu[1] * nv[1] + nu[2] * nv[2]) /
                                 std::sqrt((nu[0] * nu[0] + nu[1] * nu[1] + nu[2] * nu[2]) * (nv[0] * nv[0] + nv[1] * nv[1] + nv[2] * nv[2]));
                worst = std::min(worst, std::acos(std::clamp(c, -1.0, 1.0)) * 180 / M_PI);
            }
    }
    return worst;
}

struct FitCase {
    const char* name;
    double cube_lo, cube_hi;  // the input cube
    bool onto;                // the boundary nodes end on the unit cube; else nothing moves
};

TEST(SurfaceFit, PulledInCubeBackOntoItsFaces) {
    const FitCase cases[] = {
        {"the cube itself: every boundary node onto it, corners restored", 0, 1, true},
        {"a cube 3 voxels out: beyond reach, nothing moves", -0.3, 1.3, false},
    };
    const int n = 4;
    const double h = 0.1, in = 0.04;
    for (const FitCase& c : cases) {
        SCOPED_TRACE(c.name);
        tn::Mesh mesh = pulled_in_grid(n, in);
        const tn::Mesh before = mesh;
        tn::SurfaceFitStats stats;
        tn::fit_to_surfaces(cube_surface(c.cube_lo, c.cube_hi), h, mesh, stats);
        EXPECT_EQ(stats.surface_nodes, size_t((n + 1) * (n + 1) * (n + 1) - (n - 1) * (n - 1) * (n - 1)));
        for (size_t t = 0; 4 * t + 3 < mesh.tets.size(); ++t) {
            const double* p[4];
            for (size_t k = 0; k < 4; ++k) p[k] = &mesh.nodes[3 * size_t(mesh.tets[4 * t + k])];
            ASSERT_GT(det(p[0], p[1], p[2], p[3]), 0) << "tet " << t << " turned over";
        }
        EXPECT_GE(smallest_dihedral(mesh), std::min(smallest_dihedral(before), 15.0) - 1e-9);
        if (!c.onto) {
            EXPECT_EQ(mesh.nodes, before.nodes);
            continue;
        }
        // Every node that was on the boundary is on the cube now, and the
        // eight corners are nodes again.
        size_t on = 0, corners = 0;
        for (size_t v = 0; 3 * v + 2 < mesh.nodes.size(); ++v) {
            const double* p = &before.nodes[3 * v];
            const bool boundary = to_unit_cube(p) < in + 1e-12;
            if (boundary) on += to_unit_cube(&mesh.nodes[3 * v]) < 1e-12;
            bool corner = true;
            for (int a = 0; a < 3; ++a) corner = corner && (mesh.nodes[3 * v + size_t(a)] == 0 || mesh.nodes[3 * v + size_t(a)] == 1);
            corners += corner;
        }
        EXPECT_EQ(on, stats.surface_nodes);
        EXPECT_EQ(corners, 8u);
        EXPECT_EQ(stats.refused, 0u);
    }
}

// The unit box whose top is a roof: a ridge along y at x = 0.5, rise above
// z = 1 (a turn of 2 atan(2 rise) between the two slopes), outward faces.
tn::Mesh roofed_box(double rise) {
    tn::Mesh m;
    m.nodes = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 0.5, 0, 1 + rise, 0.5, 1, 1 + rise};
    m.tris = {0, 2, 1, 0, 3, 2,  0, 4, 7, 0, 7, 3,  1, 2, 6, 1, 6, 5,  0, 1, 5, 0, 5, 8, 0, 8, 4,
              3, 6, 2, 3, 9, 6, 3, 7, 9,  4, 8, 9, 4, 9, 7,  8, 5, 6, 8, 6, 9};
    return m;
}

// Height of the mesh's top boundary above (x, y): the boundary faces (one
// tet) facing up whose shadow holds the point; NaN when none does.
double top_at(const tn::Mesh& m, double x, double y) {
    std::map<std::array<int32_t, 3>, int> uses;
    static const int face[4][3] = {{1, 2, 3}, {0, 3, 2}, {0, 1, 3}, {0, 2, 1}};
    for (size_t t = 0; 4 * t + 3 < m.tets.size(); ++t)
        for (const auto& f : face) {
            std::array<int32_t, 3> key{m.tets[4 * t + size_t(f[0])], m.tets[4 * t + size_t(f[1])], m.tets[4 * t + size_t(f[2])]};
            std::sort(key.begin(), key.end());
            ++uses[key];
        }
    double top = NAN;
    for (const auto& [key, n] : uses) {
        if (n != 1) continue;
        const double* p[3] = {&m.nodes[3 * size_t(key[0])], &m.nodes[3 * size_t(key[1])], &m.nodes[3 * size_t(key[2])]};
        // Barycentric coordinates of (x, y) in the face's shadow.
        const double d = (p[1][0] - p[0][0]) * (p[2][1] - p[0][1]) - (p[2][0] - p[0][0]) * (p[1][1] - p[0][1]);
        if (std::fabs(d) < 1e-9) continue;
        const double b1 = ((x - p[0][0]) * (p[2][1] - p[0][1]) - (p[2][0] - p[0][0]) * (y - p[0][1])) / d;
        const double b2 = ((p[1][0] - p[0][0]) * (y - p[0][1]) - (x - p[0][0]) * (p[1][1] - p[0][1])) / d;
        if (b1 < -1e-12 || b2 < -1e-12 || b1 + b2 > 1 + 1e-12) continue;
        const double z = p[0][2] + b1 * (p[1][2] - p[0][2]) + b2 * (p[2][2] - p[0][2]);
        if (z > 0.5) top = std::isnan(top) ? z : std::max(top, z);
    }
    return top;
}

TEST(SurfaceFit, FacesAcrossARidgeMeetItHalfway) {
    // Nodes at thirds: the top nodes land on the slopes at x = 1/3 and 2/3,
    // about 0.15 / 3 above z = 1, so a chord between them passes about
    // rise / 3 (0.0285 as projected, unbalanced) below
    // the ridge. The ridge turns by 17 degrees: no sharp edge, no node put on it.
    const double rise = 0.075, chord_gap = rise / 3, h = 0.1;
    tn::Mesh mesh = pulled_in_grid(3, 0);
    const tn::Mesh before = mesh;
    tn::SurfaceFitStats stats;
    tn::fit_to_surfaces(roofed_box(rise), h, mesh, stats);
    for (size_t t = 0; 4 * t + 3 < mesh.tets.size(); ++t) {
        const double* p[4];
        for (size_t k = 0; k < 4; ++k) p[k] = &mesh.nodes[3 * size_t(mesh.tets[4 * t + k])];
        ASSERT_GT(det(p[0], p[1], p[2], p[3]), 0) << "tet " << t << " turned over";
    }
    EXPECT_GE(smallest_dihedral(mesh), std::min(smallest_dihedral(before), 15.0) - 1e-9);
    double widest = 0;
    for (double y : {0.1, 0.3, 0.5, 0.7, 0.9}) {
        const double gap = 1 + rise - top_at(mesh, 0.5, y);
        ASSERT_FALSE(std::isnan(gap)) << "no top face over y = " << y;
        widest = std::max(widest, std::fabs(gap));
    }
    // No top node above the roof by more than the gap left at the ridge.
    double above = 0;
    for (size_t v = 0; 3 * v + 2 < mesh.nodes.size(); ++v) {
        const double* p = &mesh.nodes[3 * v];
        if (p[2] > 0.9) above = std::max(above, p[2] - (1 + rise - 2 * rise * std::fabs(p[0] - 0.5)));
    }
    std::printf("[ fit ] ridge gap %.4f (chord %.4f), nodes above the roof by %.4f\n", widest, chord_gap, above);
    EXPECT_LT(widest, 0.8 * chord_gap);
    EXPECT_LE(above, widest + 1e-12);
}

}  // namespace
