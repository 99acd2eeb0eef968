// Cells of closed surfaces. The kit tetrahedralizes the surface vertices
// and recovers every triangle; the tets are flooded into compartments
// between constraint faces, those reaching the convex hull across an open
// face make the outside cell 0, and every other compartment is a cell.
// Each constraint tet face is then matched to the nearest input triangle
// (a hash of cells at least a mean edge long) to learn which cell lies
// behind and which in front of it; the sign of a tet face's normal against
// the triangle's, corrected by the kit's tet orientation (the sign of the
// largest determinant), decides. Triangles the matching missed (the
// constraint input dropped a repeat, say) take their sides from an
// edge-sharing coplanar neighbour.
#include "surface/kor_cells.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "kit/tet_layout.h"
#include "pool/key_positions.h"
#include "surface/detail/fill_lattice.h"
#include "pool/vec3.h"
#include "surface/detail/kit_cdt.h"

namespace tn {

namespace {

Vec3 normal(const Mesh& m, size_t t) {
    const int32_t* c = &m.tris[3 * t];
    return cross(sub(mesh_node(m, c[1]), mesh_node(m, c[0])), sub(mesh_node(m, c[2]), mesh_node(m, c[0])));
}

bool is_ghost(const KitCdt& k, size_t t) { return k.mesh.tet_node[4 * t + 3] == kInfinite; }

const double* vertex(const KitCdt& k, size_t t, size_t corner) {
    return &k.xyz[3 * size_t(k.mesh.tet_node[4 * t + corner])];
}

// Cell of every tet (-1: ghost or none); sets count and the volumes, and
// returns the orientation sign s0 of the kit's tets.
double number_cells(const KitCdt& k, std::vector<int32_t>& cell_of_tet, SurfCells& cells) {
    std::vector<int32_t> cell_of_comp(k.comp.unbounded.size(), 0);
    int32_t next = 1;
    for (size_t c = 0; c < cell_of_comp.size(); ++c)
        if (!k.comp.unbounded[c]) cell_of_comp[c] = next++;
    cells.count = next;
    cells.volumes.assign(size_t(next), 0.0);
    const size_t nt = k.mesh.tet_node.size() / 4;
    cell_of_tet.assign(nt, -1);
    double largest = 0;
    for (size_t t = 0; t < nt; ++t) {
        if (is_ghost(k, t) || k.comp.of_tet[t] < 0) continue;
        const int32_t cell = cell_of_comp[size_t(k.comp.of_tet[t])];
        cell_of_tet[t] = cell;
        const double* c0 = vertex(k, t, 0);
        const double d = dot(sub(vertex(k, t, 1), c0), cross(sub(vertex(k, t, 2), c0), sub(vertex(k, t, 3), c0)));
        cells.volumes[size_t(cell)] += std::fabs(d) / 6;
        if (std::fabs(d) > std::fabs(largest)) largest = d;
    }
    return largest < 0 ? -1.0 : 1.0;
}

struct Scale {
    double cell;    // hash cell edge
    double limit2;  // squared match distance
};

// Per triangle its bounding box grown by the match distance: a point
// outside it is too far from the triangle to match, so its exact distance
// is never needed and the nearest match comes out the same.
std::vector<std::array<double, 6>> grown_boxes(const Mesh& m, double grow) {
    const size_t nt = m.tris.size() / 3;
    std::vector<std::array<double, 6>> boxes(nt);
    for (size_t t = 0; t < nt; ++t) {
        auto& b = boxes[t];
        for (int a = 0; a < 3; ++a) {
            b[size_t(a)] = 1e300;
            b[size_t(a) + 3] = -1e300;
        }
        for (size_t k = 0; k < 3; ++k) {
            const double* p = mesh_node(m, m.tris[3 * t + k]);
            for (size_t a = 0; a < 3; ++a) {
                b[a] = std::min(b[a], p[a] - grow);
                b[a + 3] = std::max(b[a + 3], p[a] + grow);
            }
        }
    }
    return boxes;
}

bool in_box(const double p[3], const std::array<double, 6>& b) {
    return p[0] >= b[0] && p[1] >= b[1] && p[2] >= b[2] && p[0] <= b[3] && p[1] <= b[4] && p[2] <= b[5];
}

Scale match_scale(const Mesh& m) {
    double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300}, edges = 0;
    const size_t nt = m.tris.size() / 3;
    for (size_t t = 0; t < nt; ++t)
        for (size_t k = 0; k < 3; ++k) {
            const double* p = mesh_node(m, m.tris[3 * t + k]);
            const Vec3 e = sub(mesh_node(m, m.tris[3 * t + (k + 1) % 3]), p);
            edges += std::sqrt(dot(e, e));
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], p[a]);
                hi[a] = std::max(hi[a], p[a]);
            }
        }
    const double extent = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
    const double mean = edges / (3.0 * double(nt));
    const double limit = 1e-6 * std::max(1e-300, extent);
    return {std::max(1e-12 * std::max(1.0, extent), mean), limit * limit};
}

// The input triangle nearest to p (strictly nearer replaces) among those
// of the 27 cells around p (z outermost, then y, then x) whose grown boxes
// hold p; -1 when there is none. d2 its squared distance.
int64_t nearest_triangle(const double p[3], const TriangleHash& hash, const std::vector<std::array<double, 6>>& boxes,
                         double grow, const Mesh& m, double& d2) {
    // Of the 27 cells around p only those the grown point meets can list a
    // triangle whose grown box holds p.
    int64_t c[3], lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
        c[a] = hash_cell(p[a], hash.cell);
        lo[a] = hash_cell(p[a] - grow, hash.cell) < c[a] ? -1 : 0;
        hi[a] = hash_cell(p[a] + grow, hash.cell) > c[a] ? 1 : 0;
    }
    int64_t best = -1;
    d2 = 0;
    for (int64_t dz = lo[2]; dz <= hi[2]; ++dz)
        for (int64_t dy = lo[1]; dy <= hi[1]; ++dy)
            for (int64_t dx = lo[0]; dx <= hi[0]; ++dx) {
                const auto [first, last] = hash.find(cell_key(int64_t(uint64_t(c[0]) + uint64_t(dx)),
                                                              int64_t(uint64_t(c[1]) + uint64_t(dy)),
                                                              int64_t(uint64_t(c[2]) + uint64_t(dz))));
                for (const uint32_t* at = first; at != last; ++at) {
                    const uint32_t t = *at;
                    if (!in_box(p, boxes[t])) continue;
                    const int32_t* v = &m.tris[3 * size_t(t)];
                    const double d = point_triangle_distance2(p, mesh_node(m, v[0]), mesh_node(m, v[1]), mesh_node(m, v[2]));
                    if (best < 0 || d < d2) {
                        best = t;
                        d2 = d;
                    }
                }
            }
    return best;
}

void write_side(SurfCells& cells, size_t entry, int32_t cell) {
    if (cells.sides[entry] >= 0 && cells.sides[entry] != cell) ++cells.conflicts;
    cells.sides[entry] = cell;
}

constexpr uint32_t kNoVertex = ~uint32_t{0};

// The kit's input vertex at the coordinates of every node of m (kNoVertex
// where there is none): both lists sorted by (x, y, z) and merged.
std::vector<uint32_t> kit_vertex_of_node(const KitCdt& k, const Mesh& m) {
    auto by_xyz = [](const double* xyz, size_t n) {
        std::vector<uint32_t> order(n);
        for (uint32_t i = 0; i < n; ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [xyz](uint32_t a, uint32_t b) {
            const double *p = xyz + 3 * size_t(a), *q = xyz + 3 * size_t(b);
            return p[0] != q[0] ? p[0] < q[0] : p[1] != q[1] ? p[1] < q[1] : p[2] < q[2];
        });
        return order;
    };
    const double* kit_xyz = k.input.coordinates.data();
    const std::vector<uint32_t> kit_order = by_xyz(kit_xyz, k.input.coordinates.size() / 3);
    const std::vector<uint32_t> node_order = by_xyz(m.nodes.data(), m.nodes.size() / 3);
    std::vector<uint32_t> vertex_of(node_order.size(), kNoVertex);
    size_t j = 0;
    for (uint32_t node : node_order) {
        const double* p = &m.nodes[3 * size_t(node)];
        auto below = [p](const double* q) {
            return q[0] != p[0] ? q[0] < p[0] : q[1] != p[1] ? q[1] < p[1] : q[2] < p[2];
        };
        while (j < kit_order.size() && below(kit_xyz + 3 * size_t(kit_order[j]))) ++j;
        if (j == kit_order.size()) break;
        const double* q = kit_xyz + 3 * size_t(kit_order[j]);
        if (q[0] == p[0] && q[1] == p[1] && q[2] == p[2]) vertex_of[node] = kit_order[j];
    }
    return vertex_of;
}

using CornerKey = std::array<uint32_t, 3>;

CornerKey corner_key(uint32_t a, uint32_t b, uint32_t c) {
    CornerKey key{a, b, c};
    std::sort(key.begin(), key.end());
    return key;
}

struct CornerKeyHash {
    size_t operator()(const CornerKey& key) const {
        uint64_t h = (uint64_t(key[0]) << 32 | key[1]) * 0x9E3779B97F4A7C15ull;
        h ^= (h >> 29) ^ (uint64_t(key[2]) * 0xC2B2AE3D27D4EB4Full);
        return size_t(h ^ (h >> 32));
    }
};

constexpr uint32_t kRepeated = ~uint32_t{0};

struct EdgeKeyHash {
    size_t operator()(uint64_t key) const {
        key *= 0x9E3779B97F4A7C15ull;
        return size_t(key ^ (key >> 29));
    }
};

// The triangles of m by their corners as kit vertices, looked up by hash; a
// triangle whose corners repeat another's (or miss a kit vertex) is left
// out, so a face found here is exactly one triangle.
class TrianglesByCorners {
public:
    TrianglesByCorners(const KitCdt& k, const Mesh& m) : keys_(corner_keys(k, m)), where_(keys_) {
        for (size_t i = 0; i < keys_.size(); ++i) {
            const int64_t first = where_.find(keys_[i]);
            if (first != int64_t(i)) tri_[size_t(first)] = kRepeated;
        }
    }
    // The one triangle with these corners, or -1.
    int64_t find(const CornerKey& key) const {
        const int64_t at = where_.find(key);
        return at < 0 || tri_[size_t(at)] == kRepeated ? -1 : int64_t(tri_[size_t(at)]);
    }

private:
    std::vector<uint32_t> tri_;  // per key: its triangle, kRepeated when others share its corners
    std::vector<CornerKey> keys_;
    KeyPositions<CornerKey, CornerKeyHash> where_;

    std::vector<CornerKey> corner_keys(const KitCdt& k, const Mesh& m) {
        const std::vector<uint32_t> vertex_of = kit_vertex_of_node(k, m);
        std::vector<CornerKey> keys;
        keys.reserve(m.tris.size() / 3);
        tri_.reserve(m.tris.size() / 3);
        for (uint32_t t = 0; t < m.tris.size() / 3; ++t) {
            const uint32_t a = vertex_of[size_t(m.tris[3 * size_t(t)])], b = vertex_of[size_t(m.tris[3 * size_t(t) + 1])],
                           c = vertex_of[size_t(m.tris[3 * size_t(t) + 2])];
            if (a == kNoVertex || b == kNoVertex || c == kNoVertex) continue;
            keys.push_back(corner_key(a, b, c));
            tri_.push_back(t);
        }
        return keys;
    }
};

// The nearest input triangle to the centre of a constraint tet face: the
// triangle with the face's corners when there is one (its distance is
// rounding, no other triangle of a surface free of crossings comes as
// near), else the nearest in the hash; -1 when none is within the match
// distance.
class FaceMatcher {
public:
    FaceMatcher(const KitCdt& k, const Mesh& m) : kit_(k), m_(m), exact_(k, m) {}

    int64_t match(size_t t, size_t f, const double* const q[3]) {
        const CornerKey key = corner_key(kit_.mesh.tet_node[4 * t + (f + 1) % 4], kit_.mesh.tet_node[4 * t + (f + 2) % 4],
                                         kit_.mesh.tet_node[4 * t + (f + 3) % 4]);
        const int64_t exact = exact_.find(key);
        if (exact >= 0) return exact;
        if (!hash_) prepare_search();
        double p[3];
        for (int a = 0; a < 3; ++a) p[a] = q[0][a] / 3 + q[1][a] / 3 + q[2][a] / 3;
        double d2 = 0;
        const int64_t v = nearest_triangle(p, *hash_, boxes_, grow_, m_, d2);
        return v < 0 || d2 > scale_.limit2 ? -1 : v;
    }

private:
    void prepare_search() {
        scale_ = match_scale(m_);
        hash_ = std::make_unique<TriangleHash>(build_triangle_hash(m_, scale_.cell));
        // Grown a little beyond the match distance so that rounding in the
        // box test never drops a triangle the distance would accept.
        grow_ = 2 * std::sqrt(scale_.limit2);
        boxes_ = grown_boxes(m_, grow_);
    }

    const KitCdt& kit_;
    const Mesh& m_;
    TrianglesByCorners exact_;
    Scale scale_{};
    std::unique_ptr<TriangleHash> hash_;
    double grow_ = 0;
    std::vector<std::array<double, 6>> boxes_;
};

void match_faces(const KitCdt& k, const Mesh& m, const std::vector<int32_t>& cell_of_tet, double s0,
                 SurfCells& cells) {
    FaceMatcher matcher(k, m);
    const size_t nt = cell_of_tet.size();
    // A face matched from one side writes the same two entries when seen
    // from the other: that visit is skipped.
    std::vector<char> matched(4 * nt, 0);
    for (size_t t = 0; t < nt; ++t) {
        if (cell_of_tet[t] < 0) continue;
        for (size_t f = 0; f < 4; ++f) {
            const uint64_t link = k.mesh.tet_neigh[4 * t + f];
            if (!k.marks[4 * t + f] && !k.marks[size_t(link)]) continue;
            if (matched[4 * t + f]) continue;
            const double* q[3] = {vertex(k, t, (f + 1) % 4), vertex(k, t, (f + 2) % 4), vertex(k, t, (f + 3) % 4)};
            const int64_t v = matcher.match(t, f, q);
            if (v < 0) {
                ++cells.unmatched;
                continue;
            }
            const double nm = dot(normal(m, size_t(v)), cross(sub(q[1], q[0]), sub(q[2], q[0])));
            const double s = nm * (f % 2 == 1 ? s0 : -s0);
            const int32_t own = cell_of_tet[t];
            const size_t u = size_t(link >> 2);
            const int32_t other = cell_of_tet[u] < 0 ? 0 : cell_of_tet[u];
            const size_t behind = 2 * size_t(v), front = behind + 1;
            write_side(cells, s > 0 ? front : behind, own);
            write_side(cells, s > 0 ? behind : front, other);
            matched[size_t(link)] = 1;
        }
    }
}

// Sides of unmatched triangles from an edge-sharing neighbour in the same
// plane, until nothing changes.
void fill_from_neighbours(const Mesh& m, SurfCells& cells) {
    const size_t nt = m.tris.size() / 3;
    if (std::none_of(cells.sides.begin(), cells.sides.end(), [](int32_t s) { return s < 0; })) return;
    auto edge = [&](size_t t, size_t k) {
        const uint64_t a = uint32_t(m.tris[3 * t + k]), b = uint32_t(m.tris[3 * t + (k + 1) % 3]);
        return std::min(a, b) << 32 | std::max(a, b);
    };
    // The edge of every triangle side, at 3 t + k; per edge its first side,
    // the side after it and how many sides use it.
    std::vector<uint64_t> edges(3 * nt);
    for (size_t t = 0; t < nt; ++t)
        for (size_t k = 0; k < 3; ++k) edges[3 * t + k] = edge(t, k);
    const KeyPositions<uint64_t, EdgeKeyHash> first_side(edges);
    std::vector<uint32_t> users(3 * nt, 0);
    std::vector<uint64_t> second(3 * nt, 0);
    for (size_t i = 0; i < edges.size(); ++i) {
        const size_t first = size_t(first_side.find(edges[i]));
        if (users[first]++ == 1) second[first] = i;
    }
    // The two triangles of an edge used exactly twice, else none.
    auto two_users = [&](uint64_t key, uint32_t two[2]) {
        const size_t first = size_t(first_side.find(key));
        if (users[first] != 2) return false;
        two[0] = uint32_t(first / 3);
        two[1] = uint32_t(second[first] / 3);
        return true;
    };
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t l = 0; l < nt; ++l) {
            if (cells.sides[2 * l] >= 0 && cells.sides[2 * l + 1] >= 0) continue;
            const Vec3 nl = normal(m, l);
            for (size_t k = 0; k < 3; ++k) {
                uint32_t use[2];
                if (!two_users(edge(l, k), use)) continue;
                const size_t c = use[0] == l ? use[1] : use[0];
                if (cells.sides[2 * c] < 0 || cells.sides[2 * c + 1] < 0) continue;
                const Vec3 nc = normal(m, c);
                const double ll = dot(nl, nl), cc = dot(nc, nc);
                const Vec3 x = cross(nl, nc);
                if (!(ll * cc > 0) || dot(x, x) > 1e-18 * ll * cc) continue;
                const bool same = dot(nl, nc) > 0;
                cells.sides[2 * l] = cells.sides[2 * c + (same ? 0 : 1)];
                cells.sides[2 * l + 1] = cells.sides[2 * c + (same ? 1 : 0)];
                changed = true;
                break;
            }
        }
    }
}

}  // namespace

void cells_from_kit(const KitCdt& kit, const Mesh& mesh, SurfCells& cells) {
    std::vector<int32_t> cell_of_tet;
    const double s0 = number_cells(kit, cell_of_tet, cells);
    match_faces(kit, mesh, cell_of_tet, s0, cells);
    fill_from_neighbours(mesh, cells);
}

void cdt_cells(const Mesh& mesh, SurfCells& cells) {
    cells = SurfCells{};
    cells.sides.assign(mesh.tris.size() / 3 * 2, -1);
    if (mesh.tris.size() < 3) return;
    KitCdt kit;
    prepare_constraints(mesh, kit.input);
    run_kit(kit, {});
    cells_from_kit(kit, mesh, cells);
}

}  // namespace tn
