// The last step of mode remesh, fit_to_surfaces, on a cube: a tet grid of
// the unit cube whose boundary was pulled in and whose corners were rounded
// comes back onto the cube's twelve triangles, corners included; an input
// beyond reach moves nothing; and the guards hold (no tet turned, the worst
// dihedral angle not lowered).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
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

}  // namespace
