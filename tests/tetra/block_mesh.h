// Labelled tet meshes of a block of unit cubes, each cube cut into six tets
// along its main diagonal (neighbouring cubes share their faces' diagonals),
// for the smoothing tests: node (i, j, k) sits at (i, j, k) mm.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include "kit/tet_layout.h"
#include "particles/kor_particles.h"
#include "tetra/detail/mesh_topology.h"
#include "tetra/kor_tetra.h"

namespace tess_test {

struct BlockMesh {
    int nx = 0, ny = 0, nz = 0;  // nodes per axis
    tn::Nodes nodes;
    tn::TetOut mesh;
    uint32_t id(int i, int j, int k) const { return uint32_t(i + nx * (j + ny * k)); }
    float* at(int i, int j, int k) { return &nodes.P[3 * size_t(id(i, j, k))]; }
};

// label(x, y, z) of a tet from its centroid; tets of label 0 are left out.
template <class Label>
BlockMesh block_mesh(int nx, int ny, int nz, Label label) {
    BlockMesh b;
    b.nx = nx, b.ny = ny, b.nz = nz;
    for (int k = 0; k < nz; ++k)
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i) {
                b.nodes.P.insert(b.nodes.P.end(), {float(i), float(j), float(k)});
                b.nodes.lab.push_back(1);
                b.nodes.typ.push_back(0);
                b.nodes.part.insert(b.nodes.part.end(), {0xFFFF, 0xFFFF});
                b.nodes.part3.push_back(0xFFFF);
            }
    const int perms[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (int k = 0; k + 1 < nz; ++k)
        for (int j = 0; j + 1 < ny; ++j)
            for (int i = 0; i + 1 < nx; ++i)
                for (const auto& p : perms) {
                    int c[3] = {i, j, k};
                    uint32_t v[4];
                    double centre[3] = {0, 0, 0};
                    for (int s = 0; s < 4; ++s) {
                        if (s > 0) ++c[p[s - 1]];
                        v[s] = b.id(c[0], c[1], c[2]);
                        for (int a = 0; a < 3; ++a) centre[a] += 0.25 * c[a];
                    }
                    const int l = label(centre[0], centre[1], centre[2]);
                    if (l == 0) continue;
                    b.mesh.tets.insert(b.mesh.tets.end(), {int32_t(v[0]), int32_t(v[1]), int32_t(v[2]), int32_t(v[3])});
                    b.mesh.labels.push_back(l);
                }
    b.mesh.P = b.nodes.P;
    return b;
}

// Signed volume determinant (p1 - p0) . ((p2 - p0) x (p3 - p0)) of tet t.
inline double tet_det(const std::vector<float>& P, const std::vector<int32_t>& tets, size_t t) {
    double p[4][3];
    for (int k = 0; k < 4; ++k)
        for (int a = 0; a < 3; ++a) p[k][a] = P[3 * size_t(tets[4 * t + size_t(k)]) + size_t(a)];
    const double u[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
    const double v[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
    const double w[3] = {p[3][0] - p[0][0], p[3][1] - p[0][1], p[3][2] - p[0][2]};
    return u[0] * (v[1] * w[2] - v[2] * w[1]) + u[1] * (v[2] * w[0] - v[0] * w[2]) + u[2] * (v[0] * w[1] - v[1] * w[0]);
}

// The tet across each face, found from a map of sorted faces (kNone on the
// outside, kCrowded where more than two tets share the face).
inline std::vector<int32_t> links_by_face_map(const tn::TetOut& m) {
    std::map<std::array<int32_t, 3>, std::vector<int32_t>> owners;
    auto key = [&](size_t t, int k) {
        std::array<int32_t, 3> f;
        for (int s = 0; s < 3; ++s) f[size_t(s)] = m.tets[4 * t + size_t(tn::kFaceOf[k][s])];
        std::sort(f.begin(), f.end());
        return f;
    };
    for (size_t t = 0; t < m.labels.size(); ++t)
        for (int k = 0; k < 4; ++k) owners[key(t, k)].push_back(int32_t(t));
    std::vector<int32_t> nb(4 * m.labels.size());
    for (size_t t = 0; t < m.labels.size(); ++t)
        for (int k = 0; k < 4; ++k) {
            const std::vector<int32_t>& o = owners[key(t, k)];
            nb[4 * t + size_t(k)] = o.size() == 1   ? tn::sliver::kNone
                                    : o.size() == 2 ? (o[0] == int32_t(t) ? o[1] : o[0])
                                                    : tn::sliver::kCrowded;
        }
    return nb;
}

}  // namespace tess_test
