/*
 * Supplies reference results and checks for tetrahedral meshes in tests. One checker walks a mesh
 * in stages: array structure and links first, then duplicate points, incident tets, hull, volume
 * and, on request, the Delaunay property. Other functions obtain tets from the mesh class, from
 * CGAL or from an external tetgen run, as sorted lists of sorted vertex indices that can be
 * compared directly. A mesh can also be grown from a seed tet by inserting vertices in random
 * order, and two generators provide random and lattice points.
 */
#include "kit/support/kit_oracle.h"

#include <CGAL/Delaunay_triangulation_3.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Gmpq.h>
#include <CGAL/Triangulation_vertex_base_with_info_3.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "kit/predicates.h"

namespace kor_test {
namespace {

using Q = CGAL::Gmpq;

// det[b - a, c - a, d - a] exactly.
Q det_exact(const double* a, const double* b, const double* c, const double* d) {
    // Finite doubles convert to rationals without rounding, so the differences and products below
    // are exact as well.
    Q u[3], v[3], w[3];
    for (int k = 0; k < 3; ++k) {
        u[k] = Q(b[k]) - Q(a[k]);
        v[k] = Q(c[k]) - Q(a[k]);
        w[k] = Q(d[k]) - Q(a[k]);
    }
    return u[0] * (v[1] * w[2] - v[2] * w[1]) + u[1] * (v[2] * w[0] - v[0] * w[2]) +
           u[2] * (v[0] * w[1] - v[1] * w[0]);
}

std::string check_mesh(const tn::TetMesh& m, bool delaunay);

}  // namespace

std::string check_delaunay(const tn::TetMesh& m) { return check_mesh(m, true); }

// Leaves out the insphere tests only; structure, hull convexity and volume are still checked.
std::string check_tetrahedralization(const tn::TetMesh& m) { return check_mesh(m, false); }

namespace {

// The stages depend on their order: indices and links are proven in range before the geometric
// tests follow them, and used is complete before vertices are judged by it.
std::string check_mesh(const tn::TetMesh& m, bool delaunay) {
    std::ostringstream err;
    const uint64_t nt = m.numTets();
    const uint32_t nv = m.numVertices();
    if (m.tet_node.size() != 4 * nt || m.tet_neigh.size() != 4 * nt) return "array sizes differ";
    if (!m.deleted_tets.empty()) return "deleted tets listed";
    auto P = [&](uint32_t v) { return m.vertices[v].xyz(); };
    std::vector<char> used(nv, 0);
    for (uint64_t t = 0; t < nt; ++t) {
        const uint32_t* n = &m.tet_node[4 * t];
        if (m.tet_mark[t] & tn::kDeletedBit) return "a deleted tet remains";
        // Only the fourth corner is exempted for kInfinite, so an infinite vertex anywhere else is
        // an error.
        for (int i = 0; i < 3; ++i)
            if (n[i] >= nv) return "tet " + std::to_string(t) + " has a bad vertex";
        if (n[3] != tn::kInfinite && n[3] >= nv) return "bad fourth vertex";
        for (int i = 0; i < 4; ++i) {
            if (n[i] != tn::kInfinite) used[n[i]] = 1;
            for (int j = i + 1; j < 4; ++j)
                if (n[i] == n[j]) return "repeated vertex in tet " + std::to_string(t);
        }
        for (uint32_t f = 0; f < 4; ++f) {
            const uint64_t c = m.tet_neigh[4 * t + f];
            // Must precede the next test, which uses c as an index.
            if (tn::corner_tet(c) >= nt) return "link out of range";
            if (m.tet_neigh[c] != 4 * t + f) {
                err << "asymmetric link at tet " << t << " face " << f;
                return err.str();
            }
            uint32_t a[3], b[3];
            m.getFaceVertices(4 * t + f, a);
            m.getFaceVertices(c, b);
            std::sort(a, a + 3);
            std::sort(b, b + 3);
            if (!std::equal(a, a + 3, b)) return "linked faces differ at tet " + std::to_string(t);
        }
        if (n[3] != tn::kInfinite) {
            // A zero result fails too, so flat finite tets are not accepted.
            if (tn::orient3d(P(n[0]), P(n[1]), P(n[2]), P(n[3])) >= 0)
                return "finite tet " + std::to_string(t) + " not in the kit's orientation";
        }
    }
    // Equal points: the smallest index is used, the others are not.
    {
        std::vector<uint32_t> ids(nv);
        for (uint32_t i = 0; i < nv; ++i) ids[i] = i;
        // Equal points become neighbours, with the smallest index leading each run.
        std::sort(ids.begin(), ids.end(), [&](uint32_t a, uint32_t b) {
            const double *pa = P(a), *pb = P(b);
            if (pa[0] != pb[0]) return pa[0] < pb[0];
            if (pa[1] != pb[1]) return pa[1] < pb[1];
            if (pa[2] != pb[2]) return pa[2] < pb[2];
            return a < b;
        });
        for (uint32_t k = 0; k < nv; ++k) {
            // Only the leader of a run may be used, and it must be: if vertices 2, 5 and 9
            // coincide, 2 has to appear in a tet while 5 and 9 must not.
            const bool first = k == 0 || !(P(ids[k])[0] == P(ids[k - 1])[0] &&
                                           P(ids[k])[1] == P(ids[k - 1])[1] &&
                                           P(ids[k])[2] == P(ids[k - 1])[2]);
            if (first != bool(used[ids[k]])) {
                err << "vertex " << ids[k] << (first ? " is in no tet" : " duplicates a smaller index but is used");
                return err.str();
            }
        }
    }
    for (uint32_t v = 0; v < nv; ++v) {
        const uint64_t it = m.inc_tet[v];
        if (!used[v]) {
            if (it != tn::kNoTet) return "unused vertex " + std::to_string(v) + " has an incident tet";
            continue;
        }
        if (it >= nt) return "used vertex " + std::to_string(v) + " without incident tet";
        const uint32_t* n = &m.tet_node[4 * it];
        if (std::find(n, n + 4, v) == n + 4) return "incident tet misses vertex " + std::to_string(v);
    }
    // Testing every vertex against every tet costs nv times nt, so larger meshes get only tests
    // between neighbours. These suffice in principle: a closed hull convex at each edge is convex,
    // and a triangulation that is Delaunay across each face is Delaunay.
    const bool global = nv <= 600;
    Q tets_volume = 0, hull_volume = 0;
    for (uint64_t t = 0; t < nt; ++t) {
        const uint32_t* n = &m.tet_node[4 * t];
        if (n[3] == tn::kInfinite) {
            // Signed tet from the origin to the hull face. Summed over the closed hull these give
            // six times its volume, the same unit as tets_volume.
            hull_volume -= det_exact(std::array<double, 3>{0, 0, 0}.data(), P(n[0]), P(n[1]), P(n[2]));
            if (global) {
                for (uint32_t w = 0; w < nv; ++w)
                    if (used[w] && tn::orient3d(P(n[0]), P(n[1]), P(n[2]), P(w)) < 0)
                        return "vertex " + std::to_string(w) + " beyond hull face of tet " + std::to_string(t);
            } else {
                // Faces 0 to 2 border the neighbouring ghosts. Two of the three corners tested
                // there are shared with this hull face and yield zero, so only the far one can
                // fail.
                for (uint32_t f = 0; f < 3; ++f) {
                    const uint64_t c = m.tet_neigh[4 * t + f];
                    const uint64_t u = tn::corner_tet(c);
                    for (int i = 0; i < 3; ++i) {
                        const uint32_t x = m.tet_node[4 * u + i];
                        if (tn::orient3d(P(n[0]), P(n[1]), P(n[2]), P(x)) < 0)
                            return "hull not convex at tet " + std::to_string(t);
                    }
                }
            }
            continue;
        }
        tets_volume -= det_exact(P(n[0]), P(n[1]), P(n[2]), P(n[3]));
        if (!delaunay) continue;
        if (global) {
            for (uint32_t w = 0; w < nv; ++w) {
                if (!used[w] || std::find(n, n + 4, w) != n + 4) continue;
                // Strictly positive means inside. Cospherical points give zero and pass, so each
                // of the several Delaunay triangulations of a lattice is accepted.
                if (tn::insphere_exact(P(n[0]), P(n[1]), P(n[2]), P(n[3]), P(w)) > 0) {
                    err << "vertex " << w << " inside the circumsphere of tet " << t;
                    return err.str();
                }
            }
        } else {
            for (uint32_t f = 0; f < 4; ++f) {
                const uint64_t c = m.tet_neigh[4 * t + f];
                // The neighbour's corner opposite the shared face, the one vertex it does not have
                // in common with this tet.
                const uint32_t x = m.tet_node[4 * tn::corner_tet(c) + tn::corner_face(c)];
                if (x != tn::kInfinite && tn::insphere_exact(P(n[0]), P(n[1]), P(n[2]), P(n[3]), P(x)) > 0)
                    return "face " + std::to_string(f) + " of tet " + std::to_string(t) + " is not locally Delaunay";
            }
        }
    }
    // Exact rationals allow a plain comparison; overlapping tets or holes would make the sums
    // differ.
    if (tets_volume != hull_volume) return "tet volumes do not sum to the hull's";
    return "";
}

}  // namespace

// n is capped at the number of points xyz holds, so a larger value takes them all.
tn::TetMesh delaunay(const std::vector<double>& xyz, uint32_t n) {
    tn::TetMesh mesh;
    mesh.init_vertices(xyz.data(), std::min<uint32_t>(n, uint32_t(xyz.size() / 3)));
    mesh.tetrahedrize();
    return mesh;
}

// Sorts the corners within each tet and then the tets, so two meshes compare equal whatever their
// storage order. Orientation is lost.
std::vector<std::array<uint32_t, 4>> finite_tet_set(const tn::TetMesh& m) {
    std::vector<std::array<uint32_t, 4>> out;
    for (uint64_t t = 0; t < m.numTets(); ++t) {
        if (m.tet_mark[t] & tn::kDeletedBit) continue;
        std::array<uint32_t, 4> q;
        std::copy(&m.tet_node[4 * t], &m.tet_node[4 * t] + 4, q.begin());
        // Has to come before the sort, which would move the infinite corner out of the last place.
        if (q[3] == tn::kInfinite) continue;
        std::sort(q.begin(), q.end());
        out.push_back(q);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::array<uint32_t, 4>> cgal_delaunay_tets(const std::vector<double>& xyz) {
    using K = CGAL::Exact_predicates_inexact_constructions_kernel;
    using Vb = CGAL::Triangulation_vertex_base_with_info_3<uint32_t, K>;
    using Dt3 = CGAL::Delaunay_triangulation_3<K, CGAL::Triangulation_data_structure_3<Vb>>;
    // Each point carries its input index, because CGAL may insert a range in another order and its
    // cells refer to vertices, not to input positions.
    std::vector<std::pair<K::Point_3, uint32_t>> pts;
    for (uint32_t i = 0; i < xyz.size() / 3; ++i)
        pts.emplace_back(K::Point_3(xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]), i);
    const Dt3 dt(pts.begin(), pts.end());
    std::vector<std::array<uint32_t, 4>> tets;
    for (auto c = dt.finite_cells_begin(); c != dt.finite_cells_end(); ++c) {
        std::array<uint32_t, 4> q;
        for (int k = 0; k < 4; ++k) q[k] = c->vertex(k)->info();
        std::sort(q.begin(), q.end());
        tets.push_back(q);
    }
    std::sort(tets.begin(), tets.end());
    return tets;
}

// Exchanges files with the program in dir: writes pts.node, runs tetgen there and reads the tets
// back from pts.1.ele.
TetgenTets tetgen_delaunay_tets(const std::filesystem::path& tetgen, const std::vector<double>& xyz,
                                const std::filesystem::path& dir) {
    const size_t n = xyz.size() / 3;
    {
        std::ofstream node(dir / "pts.node");
        // Seventeen significant digits let every double be read back unchanged, so both sides
        // triangulate the same points.
        node.precision(17);
        node << n << " 3 0 0\n";
        for (size_t i = 0; i < n; ++i) node << i + 1 << ' ' << xyz[3 * i] << ' ' << xyz[3 * i + 1] << ' ' << xyz[3 * i + 2] << '\n';
    }
    TetgenTets out;
    out.run = run_command({tetgen.string(), "-Q", "pts.node"}, dir);
    // A failed run returns with no tets; the caller finds the exit code in run.
    if (out.run.exit_code != 0) return out;
    std::istringstream ele(read_file(dir / "pts.1.ele"));
    size_t count = 0, attrs = 0;
    ele >> count >> out.corners >> attrs;
    for (size_t t = 0; t < count; ++t) {
        size_t id;
        std::array<uint32_t, 4> q;
        // Reads an index and four corners per row, so the rows must hold no further corners or
        // attributes. The corner count from the header is handed back in corners.
        ele >> id >> q[0] >> q[1] >> q[2] >> q[3];
        for (uint32_t& v : q) --v;  // the .node file numbers from 1
        std::sort(q.begin(), q.end());
        out.tets.push_back(q);
    }
    std::sort(out.tets.begin(), out.tets.end());
    return out;
}

// Builds one finite tet and its four ghosts by hand, then inserts the other vertices in an order
// drawn from rng. The same generator state gives the same order.
void build_by_random_insertion(tn::TetMesh& m, const std::vector<double>& xyz, std::mt19937_64& rng) {
    const uint32_t n = uint32_t(xyz.size() / 3);
    m.init_vertices(xyz.data(), n);
    // Vertices 0 and 1 as the device path takes them; when they coincide,
    // the first vertex apart from 0 plays the part of 1.
    uint32_t x0 = 0, x1 = 1;
    while (x1 < n && m.vertices[x1].X() == m.vertices[x0].X() && m.vertices[x1].Y() == m.vertices[x0].Y() &&
           m.vertices[x1].Z() == m.vertices[x0].Z())
        ++x1;
    uint32_t si = 0, sj = 0;
    int o = 0;
    // Both loops stop at the first pair not coplanar with x0 and x1, leaving sj < si.
    for (uint32_t j = 0; j < n && o == 0; ++j)
        for (uint32_t i = j + 1; i < n && o == 0; ++i) {
            if (j == x0 || j == x1 || i == x0 || i == x1) continue;
            o = m.vOrient3D(x0, x1, j, i);
            if (o != 0) {
                si = i;
                sj = j;
            }
        }
    // All candidates were coplanar with the first two vertices, so no finite tet exists to start
    // from.
    if (o == 0) throw std::runtime_error("no seed");
    // Swapping a and b by the sign of o gives the seed tet the same orientation in either case.
    const uint32_t a = o > 0 ? x0 : x1, b = o > 0 ? x1 : x0, I = tn::kInfinite;
    const uint32_t nodes[5][4] = {{si, sj, a, b}, {si, a, sj, I}, {si, sj, b, I}, {si, b, a, I}, {sj, a, b, I}};
    // Entries are 4 * tet + face. Face 0 of tet 0 is {sj, a, b}, which is tet 4 without its
    // infinite corner 3, hence 19; the entry for tet 4, face 3 is 0 and leads back.
    const uint64_t links[5][4] = {{19, 15, 11, 7}, {18, 10, 13, 3}, {17, 14, 5, 2}, {16, 6, 9, 1}, {12, 8, 4, 0}};
    m.resizeTets(5);
    for (int t = 0; t < 5; ++t)
        for (int k = 0; k < 4; ++k) {
            m.tet_node[4 * t + k] = nodes[t][k];
            m.tet_neigh[4 * t + k] = links[t][k];
        }
    for (uint32_t v : {x0, x1, sj, si}) m.inc_tet[v] = 0;
    std::vector<uint32_t> rest;
    // Points skipped above as equal to x0 stay in this list and are inserted like the rest.
    for (uint32_t v = 0; v < n; ++v)
        if (v != x0 && v != x1 && v != si && v != sj) rest.push_back(v);
    std::shuffle(rest.begin(), rest.end(), rng);
    uint64_t hint = 0;
    for (uint32_t v : rest) m.insertExistingVertex(v, hint);
    // Needed before the mesh is checked, since check_mesh rejects any tet still marked deleted.
    m.removeDelTets();
}

// Coordinates are drawn from [-1, 1) in the order x, y, z, point by point, and rng moves on, so a
// second call gives other points.
std::vector<double> random_points(size_t n, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> xyz(3 * n);
    for (double& c : xyz) c = u(rng);
    return xyz;
}

// x runs fastest, so lattice point (i, j, k) has index i + nx * (j + ny * k): with nx = 3 and ny =
// 2, point (1, 1, 1) is number 10. A count of zero gives an empty list.
std::vector<double> lattice_points(int nx, int ny, int nz, double step) {
    std::vector<double> xyz;
    for (int k = 0; k < nz; ++k)
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i) {
                xyz.push_back(i * step);
                xyz.push_back(j * step);
                xyz.push_back(k * step);
            }
    return xyz;
}

}  // namespace kor_test
