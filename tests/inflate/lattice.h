// Small generated tet meshes for the inflation tests: a lattice of unit
// cubes, each split into 6 positive tets around its main diagonal, labelled
// by a function of the cube (or tet) position; surfaces made of the
// lattice's boundary; and brute-force references that share no code with
// the inflation.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <vector>

#include "inflate/detail/kor_inflate_run.h"
#include "inflate/kor_inflate_region.h"
#include "meshio/kor_mesh.h"

namespace infl_test {

// Couples a generated tet mesh to the grid it came from by index arithmetic alone: nodes run x
// fastest, then y, then z, and tets come in blocks of six per cube in the same cube order.
// make_lattice fills the mesh in exactly this order, so node() and cube_of() hold only while nodes
// and tets are neither reordered nor removed. The other helpers rebuild faces, closure and surface
// runs from plain node and index arrays, so tests can compare against them.
struct Lattice {
    int nx = 0, ny = 0, nz = 0;
    tn::Mesh mesh;
    int32_t node(int i, int j, int k) const { return int32_t((k * (ny + 1) + j) * (nx + 1) + i); }
    // Cube of tet t (6 tets per cube, cubes x fastest).
    std::array<int, 3> cube_of(size_t t) const {
        // With nx = ny = 3, tet 80 gives c = 13, which is cube (1, 1, 1).
        const int c = int(t / 6);
        return {c % nx, (c / nx) % ny, c / (nx * ny)};
    }
    // Mean of the tet's four nodes at their current positions, so unlike cube_of it follows nodes
    // that have been moved.
    std::array<double, 3> centroid(size_t t) const {
        std::array<double, 3> c{0, 0, 0};
        for (int v = 0; v < 4; ++v)
            for (int a = 0; a < 3; ++a) c[size_t(a)] += mesh.nodes[3 * size_t(mesh.tets[4 * t + size_t(v)]) + size_t(a)] / 4;
        return c;
    }
};

// label(i, j, k, tet-in-cube 0..5) gives each tet's label.
inline Lattice make_lattice(int nx, int ny, int nz, const std::function<int32_t(int, int, int, int)>& label) {
    Lattice L;
    L.nx = nx;
    L.ny = ny;
    L.nz = nz;
    // There is one more node than cubes along each axis, and i must stay the innermost loop to
    // match node().
    for (int k = 0; k <= nz; ++k)
        for (int j = 0; j <= ny; ++j)
            for (int i = 0; i <= nx; ++i) L.mesh.nodes.insert(L.mesh.nodes.end(), {double(i), double(j), double(k)});
    // Each row is an order in which to step along the three axes from a cube's low corner to its
    // high corner. The six orders give six tets that share that diagonal, and every cube face is
    // cut from its low to its high corner, so neighbouring cubes match.
    static const int perms[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (int k = 0; k < nz; ++k)
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i)
                for (int p = 0; p < 6; ++p) {
                    int c[3] = {i, j, k};
                    std::array<int32_t, 4> t{};
                    t[0] = L.node(c[0], c[1], c[2]);
                    for (int s = 0; s < 3; ++s) {
                        // For {1, 0, 2} in cube (0, 0, 0) the path is (0,0,0), (0,1,0), (1,1,0),
                        // (1,1,1).
                        ++c[perms[p][s]];
                        t[size_t(s) + 1] = L.node(c[0], c[1], c[2]);
                    }
                    // Half of the axis orders are odd permutations and come out mirrored; swapping
                    // two nodes flips the sign of the volume and keeps the same tet.
                    if (tn::infl::tet_volume(L.mesh.nodes.data(), t.data()) < 0) std::swap(t[2], t[3]);
                    L.mesh.tets.insert(L.mesh.tets.end(), t.begin(), t.end());
                    L.mesh.tet_labels.push_back(label(i, j, k, p));
                }
    return L;
}

// Brute-force face map: sorted node triple -> the tets holding it.
inline std::map<std::array<int32_t, 3>, std::vector<int32_t>> face_map(const tn::Mesh& m) {
    std::map<std::array<int32_t, 3>, std::vector<int32_t>> fm;
    for (size_t t = 0; t < m.tets.size() / 4; ++t)
        for (int skip = 0; skip < 4; ++skip) {
            std::array<int32_t, 3> f{};
            int n = 0;
            for (int v = 0; v < 4; ++v)
                if (v != skip) f[size_t(n++)] = m.tets[4 * t + size_t(v)];
            // Sorting gives both tets at a shared face the same key, at the cost of the face's
            // orientation. An interior face ends up with two tets, a boundary face with one, in
            // ascending order.
            std::sort(f.begin(), f.end());
            fm[f].push_back(int32_t(t));
        }
    return fm;
}

// Edges used an odd number of times, and the enclosed volume (positive
// for outward faces), of a set of oriented boundary faces.
struct Closure {
    size_t odd_edges = 0;
    double volume = 0;
};

inline Closure closure(const tn::Mesh& m, const std::vector<tn::infl::Face>& faces) {
    std::map<std::pair<int32_t, int32_t>, int> uses;
    Closure c;
    for (const tn::infl::Face& f : faces) {
        for (int j = 0; j < 3; ++j) {
            const int32_t a = f.node[size_t(j)], b = f.node[size_t((j + 1) % 3)];
            // The key ignores direction, so this counts uses and does not check that neighbouring
            // faces are wound consistently.
            ++uses[{std::min(a, b), std::max(a, b)}];
        }
        const double* p[3];
        for (int j = 0; j < 3; ++j) p[j] = &m.nodes[3 * size_t(f.node[size_t(j)])];
        // Signed volume of the tet from the origin to the face. The sum is independent of where
        // the origin lies only if the surface is closed, so read volume together with odd_edges.
        c.volume += (p[0][0] * (p[1][1] * p[2][2] - p[1][2] * p[2][1]) - p[0][1] * (p[1][0] * p[2][2] - p[1][2] * p[2][0]) +
                     p[0][2] * (p[1][0] * p[2][1] - p[1][1] * p[2][0])) /
                    6;
    }
    // A closed surface gives 0, a lone triangle 3; an edge shared by four faces also counts as
    // even.
    for (const auto& [e, n] : uses) c.odd_edges += size_t(n % 2);
    return c;
}

// A run over one surface given by its nodes and faces (surface node i is
// mesh node i), with the graph, rest lengths and vertex-to-face lists.
inline tn::infl::Run surface_run(const std::vector<double>& xyz, const std::vector<int32_t>& faces) {
    tn::infl::Run run;
    const size_t n = xyz.size() / 3;
    run.node_map.resize(n);
    for (size_t i = 0; i < n; ++i) run.node_map[i] = int32_t(i);
    run.faces = faces;
    run.graph = tn::infl::build_csr(n, faces, 3);
    run.X = run.X0 = xyz;
    // rest is filled in the order of graph.col, so rest[e] is the length of edge entry e.
    for (size_t i = 0; i < n; ++i)
        for (int64_t e = run.graph.row[i]; e < run.graph.row[i + 1]; ++e) {
            const size_t j = size_t(run.graph.col[size_t(e)]);
            const double d[3] = {xyz[3 * j] - xyz[3 * i], xyz[3 * j + 1] - xyz[3 * i + 1], xyz[3 * j + 2] - xyz[3 * i + 2]};
            run.rest.push_back(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
        }
    // Counts go in one slot late so that the running sum turns them into start offsets. Faces
    // {0,1,2, 0,2,3} give vf_row 0, 2, 3, 5, 6 and vf_col 0, 1, 0, 0, 1, 1.
    run.vf_row.assign(n + 1, 0);
    for (int32_t v : faces) ++run.vf_row[size_t(v) + 1];
    for (size_t i = 0; i < n; ++i) run.vf_row[i + 1] += run.vf_row[i];
    run.vf_col.resize(faces.size());
    // Write cursors, one per vertex, copied so that vf_row keeps its offsets.
    std::vector<int64_t> fill(run.vf_row.begin(), run.vf_row.end() - 1);
    for (size_t f = 0; f < faces.size() / 3; ++f)
        for (int j = 0; j < 3; ++j) run.vf_col[size_t(fill[size_t(faces[3 * f + size_t(j)])]++)] = int32_t(f);
    return run;
}

// An icosphere of radius r around c: 20 * 4^level faces, outward.
inline void icosphere(int level, double r, const std::array<double, 3>& c, std::vector<double>& xyz,
                      std::vector<int32_t>& faces) {
    const double t = (1 + std::sqrt(5.0)) / 2;
    std::vector<std::array<double, 3>> v = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
                                            {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
    std::vector<std::array<int32_t, 3>> f = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                                             {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                                             {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                                             {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
    const auto unit = [](std::array<double, 3> p) {
        const double l = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        return std::array<double, 3>{p[0] / l, p[1] / l, p[2] / l};
    };
    for (auto& p : v) p = unit(p);
    for (int s = 0; s < level; ++s) {
        // Remembers the node made for each split edge, so the two faces at an edge share it and
        // the surface stays closed.
        std::map<std::pair<int32_t, int32_t>, int32_t> mid;
        const auto midpoint = [&](int32_t a, int32_t b) {
            const auto key = std::make_pair(std::min(a, b), std::max(a, b));
            const auto it = mid.find(key);
            if (it != mid.end()) return it->second;
            // The sum needs no halving because unit() rescales it onto the sphere.
            v.push_back(unit({v[size_t(a)][0] + v[size_t(b)][0], v[size_t(a)][1] + v[size_t(b)][1],
                              v[size_t(a)][2] + v[size_t(b)][2]}));
            return mid[key] = int32_t(v.size() - 1);
        };
        std::vector<std::array<int32_t, 3>> g;
        for (const auto& x : f) {
            const int32_t ab = midpoint(x[0], x[1]), bc = midpoint(x[1], x[2]), ca = midpoint(x[2], x[0]);
            // All four children keep the parent's winding, so faces stay outward. Old nodes keep
            // their indices, as new ones are only appended.
            g.push_back({x[0], ab, ca});
            g.push_back({x[1], bc, ab});
            g.push_back({x[2], ca, bc});
            g.push_back({ab, bc, ca});
        }
        f.swap(g);
    }
    // Earlier contents of both outputs are dropped; radius and centre are applied only here, after
    // subdividing on the unit sphere.
    xyz.clear();
    faces.clear();
    for (const auto& p : v)
        for (int a = 0; a < 3; ++a) xyz.push_back(c[size_t(a)] + r * p[size_t(a)]);
    for (const auto& x : f) faces.insert(faces.end(), x.begin(), x.end());
}

}  // namespace infl_test
