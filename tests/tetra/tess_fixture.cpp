/*
 * Turns label volumes into relaxed node sets and provides independent measures to check
 * tessellations against. A volume, cropped from a file or filled by a function, goes through the
 * grid build, then seeding and relaxation; the relaxed results are kept in a map shared under one
 * mutex. The remaining functions hold no state: they take point, node or tet arrays and derive
 * from them CGAL's Delaunay cells, orientations, dihedral angles and crossings, or bring results
 * into an order in which they can be compared.
 */
#include "tess_fixture.h"

#include <CGAL/Delaunay_triangulation_3.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Triangulation_cell_base_with_info_3.h>
#include <CGAL/Triangulation_vertex_base_with_info_3.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "support/kor_test_support.h"

namespace tess_test {

namespace {

// Held during the whole build, not just the lookup, so two threads asking for the same scene
// cannot both build it; the second waits and finds it in the map.
std::mutex g_lock;
std::map<std::string, std::shared_ptr<const Scene>> g_built;  // relaxed scenes by key

// Needs a finished s.grid. Seeding fills s.nodes and relaxation then works on them in place, both
// with the same parameters; the statistics are dropped.
void relax(Scene& s, int iters) {
    tn::RelaxParams rp;
    rp.iters = iters;
    tn::seed_cpu(s.grid, rp, s.nodes);
    tn::RelaxStats st;
    tn::relax_cpu(s.grid, rp, s.nodes, st);
}

}  // namespace

// The name alone is the key, so another size, function or iteration count needs a name of its own,
// or the call gets the scene built first.
std::shared_ptr<const Scene> relaxed_synthetic(const std::string& name, int nx, int ny, int nz,
                                               int (*f)(int, int, int), int iters) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (auto it = g_built.find(name); it != g_built.end()) return it->second;
    std::shared_ptr<Scene> s = synthetic_scene(nx, ny, nz, f);
    relax(*s, iters);
    g_built[name] = s;
    return s;
}

std::shared_ptr<const Scene> relaxed_crop(const std::string& path, std::array<int, 3> lo,
                                          std::array<int, 3> size, int iters) {
    // Everything that shapes the result is in the key, for example "path:10,80,70:40,36,32:20", so
    // overlapping crops of one file stay separate scenes. Synthetic names live in the same map.
    const std::string key = path + ":" + std::to_string(lo[0]) + "," + std::to_string(lo[1]) + "," +
                            std::to_string(lo[2]) + ":" + std::to_string(size[0]) + "," +
                            std::to_string(size[1]) + "," + std::to_string(size[2]) + ":" +
                            std::to_string(iters);
    std::lock_guard<std::mutex> guard(g_lock);
    if (auto it = g_built.find(key); it != g_built.end()) return it->second;
    if (path.empty()) return nullptr;
    const tn::LabelVolume whole = tn::load_label_volume(path, false);
    auto s = std::make_shared<Scene>();
    // The volume is filled in place inside the heap-allocated Scene because the grid will point
    // into it; the Scene must not be copied or moved once the grid is built.
    tn::LabelVolume& v = s->vol;
    v.nx = size[0];
    v.ny = size[1];
    v.nz = size[2];
    v.voxel_size = whole.voxel_size;
    v.affine = whole.affine;
    v.labels.resize(size_t(v.nx) * v.ny * v.nz);
    size_t u = 0;
    for (int k = 0; k < v.nz; ++k)
        for (int j = 0; j < v.ny; ++j)
            for (int i = 0; i < v.nx; ++i, ++u) {
                // Both volumes store x fastest, then y, then z; u counts through the crop while w
                // finds the same voxel in the whole. With lo = {10, 80, 70} the first voxel is 10
                // + nx * (80 + ny * 70). No index is checked, so the crop has to lie inside the
                // whole volume.
                const size_t w = size_t(lo[0] + i) + size_t(whole.nx) * (size_t(lo[1] + j) + size_t(whole.ny) * size_t(lo[2] + k));
                v.labels[u] = whole.labels[w];
                // Taken over the voxels of the crop rather than copied from the whole, so a label
                // that occurs only outside the crop does not raise it.
                v.max_label = std::max<int32_t>(v.max_label, v.labels[u]);
            }
    tn::build_grid_cpu(s->vol, tn::GridParams{}, s->grid);
    relax(*s, iters);
    g_built[key] = s;
    return s;
}

constexpr int kCropIterations = 20;  // enough to move the seeds off their lattice

std::shared_ptr<const Scene> aal_crop() {
    const auto path = kor_test::shared_data("labels/aal.nii.gz");
    return path.empty() ? nullptr : relaxed_crop(path.string(), {10, 80, 70}, {40, 36, 32}, kCropIterations);
}

std::shared_ptr<const Scene> jhu_crop() {
    const auto path = kor_test::system_file("/usr/share/mricron/templates/JHU-WhiteMatter-labels-2mm.nii.gz");
    return path.empty() ? nullptr : relaxed_crop(path.string(), {10, 30, 30}, {40, 40, 30}, kCropIterations);
}

std::shared_ptr<const Scene> jhu_checked_crop() {
#ifdef KOR_CHECKED
    const auto path = kor_test::system_file("/usr/share/mricron/templates/JHU-WhiteMatter-labels-2mm.nii.gz");
    // Starts 4, 4 and 3 voxels inside the block of jhu_crop and ends as many before its far side,
    // so it is centred in it. The different key makes it a scene of its own.
    return path.empty() ? nullptr : relaxed_crop(path.string(), {14, 34, 33}, {32, 32, 24}, kCropIterations);
#else
    return jhu_crop();
#endif
}

// Builds a new scene at each call and hands it over unshared and not const, which lets
// relaxed_synthetic add nodes to it before it goes into the map.
std::unique_ptr<Scene> synthetic_scene(int nx, int ny, int nz, int (*f)(int, int, int)) {
    auto s = std::make_unique<Scene>();
    tn::LabelVolume& v = s->vol;
    v.nx = nx;
    v.ny = ny;
    v.nz = nz;
    v.voxel_size = {1, 1, 1};
    v.labels.resize(size_t(nx) * ny * nz);
    size_t u = 0;
    for (int k = 0; k < nz; ++k)
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i, ++u) {
                // Labels are stored in 16 bits, so f has to return 0 to 65535; a -1 would turn
                // into 65535 and raise max_label with it.
                v.labels[u] = uint16_t(f(i, j, k));
                v.max_label = std::max<int32_t>(v.max_label, v.labels[u]);
            }
    tn::build_grid_cpu(s->vol, tn::GridParams{}, s->grid);
    return s;
}

int cgal_orientation(const std::vector<float>& P, const std::vector<int32_t>& tets, size_t t) {
    using K = CGAL::Exact_predicates_inexact_constructions_kernel;
    K::Point_3 p[4];
    for (size_t k = 0; k < 4; ++k) {
        const size_t v = size_t(tets[4 * t + k]);
        // Floats convert to double without rounding, so the sign CGAL computes is exact for the
        // very coordinates in P.
        p[k] = K::Point_3(P[3 * v], P[3 * v + 1], P[3 * v + 2]);
    }
    return int(CGAL::orientation(p[0], p[1], p[2], p[3]));
}

// Each vertex carries its index in P and each cell its position in m.cells, which is how CGAL's
// handles become plain numbers.
PeerMesh cgal_delaunay(const std::vector<float>& P) {
    using K = CGAL::Exact_predicates_inexact_constructions_kernel;
    using Vb = CGAL::Triangulation_vertex_base_with_info_3<uint32_t, K>;
    using Cb = CGAL::Triangulation_cell_base_with_info_3<int64_t, K>;
    using Tds = CGAL::Triangulation_data_structure_3<Vb, Cb>;
    using Dt3 = CGAL::Delaunay_triangulation_3<K, Tds>;
    // CGAL may insert a range in an order of its own, so the index travels with its point.
    // Coinciding points become one vertex, and at most one of their indices then shows up in the
    // cells.
    std::vector<std::pair<K::Point_3, uint32_t>> pts;
    for (uint32_t i = 0; i < P.size() / 3; ++i)
        pts.emplace_back(K::Point_3(double(P[3 * i]), double(P[3 * i + 1]), double(P[3 * i + 2])), i);
    Dt3 dt(pts.begin(), pts.end());
    PeerMesh m;
    // Infinite cells are marked here and never numbered below, so a neighbour across the hull
    // reads as -1.
    for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c) c->info() = -1;
    int64_t id = 0;
    for (auto c = dt.finite_cells_begin(); c != dt.finite_cells_end(); ++c) {
        c->info() = id++;
        Quad q;
        for (int k = 0; k < 4; ++k) q[k] = c->vertex(k)->info();
        m.cells.push_back(q);
    }
    // A second loop, because a neighbour's number is known only after all finite cells have
    // theirs. The triangulation is unchanged in between, so the order is the same and across[c]
    // belongs to cells[c].
    for (auto c = dt.finite_cells_begin(); c != dt.finite_cells_end(); ++c) {
        std::array<int64_t, 4> a;
        for (int f = 0; f < 4; ++f) a[f] = c->neighbor(f)->info();
        m.across.push_back(a);
    }
    return m;
}

Quad sorted(Quad q) {
    std::sort(q.begin(), q.end());
    return q;
}

// Corners are sorted within each tet and then the tets among themselves, so two meshes compare
// with == whatever their cell order; the orientation is lost on the way. Ghosts are left out.
std::vector<Quad> finite_tets(const tn::TetMesh& mesh) {
    std::vector<Quad> set;
    for (uint64_t t = 0; t < mesh.numTets(); ++t) {
        if (mesh.isGhost(t)) continue;
        set.push_back(sorted({mesh.tet_node[4 * t], mesh.tet_node[4 * t + 1], mesh.tet_node[4 * t + 2],
                              mesh.tet_node[4 * t + 3]}));
    }
    std::sort(set.begin(), set.end());
    return set;
}

// Starts from an empty PassResult, so no mesh, fixes or edge cache of an earlier pass can
// influence the result.
PassResult fresh_pass(const Scene& s, bool surface_only) {
    PassResult r;
    r.run(s.grid, s.nodes, true, -1, nullptr, surface_only);
    return r;
}

std::string hash_differs_from_rebuilt(const tn::Grid& grid, const tn::Nodes& nodes, const tn::NodeGrid& hash) {
    tn::Nodes copy = nodes;
    tn::NodeGrid fresh;
    // Works on a copy, since the call takes the nodes as modifiable, and fills a NodeGrid that
    // starts out empty.
    tn::apply_fixes(grid, {}, copy, nullptr, false, fresh, false, nullptr);
    // Drops keys with an empty list, so a cell whose nodes have all left equals one that never had
    // any. The std::map makes the key order irrelevant, but the order inside a list still counts.
    auto cells = [](const tn::NodeGrid& h) {
        std::map<int64_t, std::vector<uint32_t>> m;
        for (const auto& [k, v] : h.cells)
            if (!v.empty()) m[k] = v;
        return m;
    };
    if (!hash.valid) return "not valid";
    if (hash.count != nodes.lab.size()) return "counts " + std::to_string(hash.count) + " of " + std::to_string(nodes.lab.size());
    if (hash.cell != fresh.cell) return "cell side " + std::to_string(hash.cell);
    if (cells(hash) != cells(fresh)) return "cell lists differ";
    return "";
}

int slabs(int i, int j, int k) {
    if (i < 2 || j < 2 || k < 2 || i >= 30 || j >= 14 || k >= 14) return 0;
    return i < 12 ? 1 : (i < 20 ? 2 : 3);
}

// A set holds one to four labels, and the first is read unconditionally. For {2, 5} the node gets
// lab 2, typ 1, part {5, 0xFFFF} and part3 0xFFFF.
tn::Nodes make_nodes(const std::vector<NodeSpec>& specs, bool with_part3) {
    constexpr uint16_t kNoLabel = 0xFFFF;
    tn::Nodes n;
    for (const NodeSpec& s : specs) {
        n.P.insert(n.P.end(), {s.x, s.y, s.z});
        n.lab.push_back(uint16_t(s.set[0]));
        n.typ.push_back(uint8_t(s.set.size() - 1));
        n.part.push_back(s.set.size() > 1 ? uint16_t(s.set[1]) : kNoLabel);
        n.part.push_back(s.set.size() > 2 ? uint16_t(s.set[2]) : kNoLabel);
        if (with_part3) n.part3.push_back(s.set.size() > 3 ? uint16_t(s.set[3]) : kNoLabel);
    }
    return n;
}

double worst_angle(const std::vector<float>& P, const std::vector<int32_t>& tets, size_t t) {
    double p[4][3];
    for (int k = 0; k < 4; ++k)
        for (int a = 0; a < 3; ++a) p[k][a] = P[3 * size_t(tets[4 * t + size_t(k)]) + size_t(a)];
    auto sub = [&](int a, int b, double* d) {
        for (int x = 0; x < 3; ++x) d[x] = p[a][x] - p[b][x];
    };
    auto cross = [](const double* u, const double* v, double* w) {
        w[0] = u[1] * v[2] - u[2] * v[1];
        w[1] = u[2] * v[0] - u[0] * v[2];
        w[2] = u[0] * v[1] - u[1] * v[0];
    };
    double worst = 180;
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) {
            // The two corners off the edge (i, j); each spans one of the two faces that meet
            // there.
            int o[2], m = 0;
            for (int k = 0; k < 4; ++k)
                if (k != i && k != j) o[m++] = k;
            double e[3], u[3], v[3], n1[3], n2[3];
            sub(j, i, e);
            sub(o[0], i, u);
            sub(o[1], i, v);
            // Both normals take the edge vector first, so the angle between them is the dihedral
            // angle itself and not its supplement. With e along x, u along y and v along z they
            // are +z and -y, which gives 90 degrees.
            cross(e, u, n1);
            cross(e, v, n2);
            const double c = (n1[0] * n2[0] + n1[1] * n2[1] + n1[2] * n2[2]) /
                             std::sqrt((n1[0] * n1[0] + n1[1] * n1[1] + n1[2] * n1[2]) *
                                       (n2[0] * n2[0] + n2[1] * n2[1] + n2[2] * n2[2]));
            // Rounding can push the cosine of a nearly flat tet just past 1 or -1, where acos
            // would return NaN.
            worst = std::min(worst, std::acos(std::clamp(c, -1.0, 1.0)) * 180.0 / M_PI);
        }
    return worst;
}

namespace {

using CrossK = CGAL::Exact_predicates_inexact_constructions_kernel;

// The boundary triangles of a tet mesh (faces of one tet), CGAL's.
std::vector<CrossK::Triangle_3> boundary_triangles(const tn::TetOut& m) {
    std::map<std::array<int32_t, 3>, std::pair<int, std::array<int32_t, 3>>> seen;
    // Row f is the face opposite corner f, wound outward when the tet is positively oriented.
    const int face[4][3] = {{1, 2, 3}, {0, 3, 2}, {0, 1, 3}, {0, 2, 1}};
    for (size_t t = 0; t < m.labels.size(); ++t)
        for (const auto& f : face) {
            std::array<int32_t, 3> ids{m.tets[4 * t + size_t(f[0])], m.tets[4 * t + size_t(f[1])], m.tets[4 * t + size_t(f[2])]};
            std::array<int32_t, 3> key = ids;
            std::sort(key.begin(), key.end());
            // The sorted key makes the two tets at an inner face meet in one entry, whose count
            // starts at zero. A count of 1 marks the boundary, and the stored corners are then the
            // winding of that single tet.
            auto& e = seen[key];
            e.first += 1;
            e.second = ids;
        }
    std::vector<CrossK::Triangle_3> out;
    auto pt = [&](int32_t v) { return CrossK::Point_3(m.P[3 * size_t(v)], m.P[3 * size_t(v) + 1], m.P[3 * size_t(v) + 2]); };
    for (const auto& [key, e] : seen)
        if (e.first == 1) out.emplace_back(pt(e.second[0]), pt(e.second[1]), pt(e.second[2]));
    return out;
}

}  // namespace

// Tests every pair of triangles, so the time grows with the square of the boundary size.
size_t boundary_crossings(const tn::TetOut& m) {
    const std::vector<CrossK::Triangle_3> tris = boundary_triangles(m);
    size_t n = 0;
    for (size_t a = 0; a < tris.size(); ++a)
        for (size_t b = a + 1; b < tris.size(); ++b) {
            // Triangles with a common corner always meet there and would count as crossings.
            // Corners are compared by position, so two nodes at the same place count as shared
            // too.
            bool shared = false;
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) shared |= tris[a].vertex(i) == tris[b].vertex(j);
            if (!shared && CGAL::do_intersect(tris[a], tris[b])) ++n;
        }
    return n;
}

}  // namespace tess_test
