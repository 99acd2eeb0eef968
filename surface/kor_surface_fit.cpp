// The last step of mode remesh: the boundary of the tet mesh brought onto
// the input surfaces. The volume road draws the boundary from a raster of
// voxel h, so its nodes sit up to about h / 2 off the input, and where the
// input has a tip or a sharp corner the boundary rounds it off by about a
// voxel. Three passes move the nodes of the region surfaces (nodes whose
// boundary faces all carry one pair of labels; junctions stay):
//  1. corners: every input vertex whose faces' normals spread by more than
//     kCornerSpread takes the nearest surface node within 1.5 h, sharpest
//     first, one vertex a node;
//  2. projection: every other surface node goes to its closest point on the
//     input triangles within 2 h (a spatial hash of the triangles), three
//     sweeps so that a node refused before may follow its neighbours;
//  3. balance: five sweeps in which every surface node takes the
//     least-squares step of the points its faces pass through (the node,
//     its edge midpoints and face centroids) towards their closest input
//     points. A face that spans a crease of the input cuts it off (convex)
//     or bridges it (concave) by the most in its middle; the step lifts the
//     face's corners off the input by part of that, so the largest gap
//     between the two surfaces shrinks (knot1 2.7e-3 -> 1.9e-3, elephant
//     4.8e-3 -> 2.7e-3 at a raster voxel of 6.25e-3).
// A move is kept at full, half or a quarter of its length when every tet of
// the node keeps its orientation and its smallest dihedral angle no lower
// than min(before, the floor), the floor being the larger of 15 degrees and
// the mesh's smallest angle before the fit: the mesh's worst angle never
// drops. A target whose triangle turns more than 60 degrees from the node's
// surface normal belongs to another surface (a crossing or buried face) and
// is skipped.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cmath>
#include <numeric>

#include "kit/tet_layout.h"
#include "pool/parallel_for.h"
#include "pool/stopwatch.h"
#include "pool/triangle_distance.h"
#include "pool/vec3.h"
#include "surface/kor_remesh.h"
#include "surface/detail/fill_lattice.h"
#include "surface/kor_selfx.h"
#include "tetra/kor_quality.h"

namespace tn {

namespace {

constexpr double kCornerSpread = 20.0;  // degrees between two face normals of a corner vertex
constexpr size_t kCornerTries = 4;      // nearest surface nodes tried for a corner
constexpr double kAngleFloor = 15.0;    // degrees
constexpr double kJoeLiuFloor = 0.3;    // nor its Joe-Liu quality below min(before, this)
constexpr double kNormalCos = 0.5;      // cos 60 degrees: the target's face against the node's normal
constexpr int kBalanceSweeps = 5;       // least-squares sweeps after the projection
constexpr double kOverStep = 1.6;       // each least-squares step lengthened by this (over-relaxation)
constexpr double kRestGap = 0.025;      // of the radius (2 h): points this near the input need no step

Vec3 point_of(const std::vector<double>& xyz, size_t i) { return {xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]}; }

// Calls f(id) for the ids filed in the cells of the hash that the box
// [lo, hi] meets (an id filed in two of them comes twice).
template <class Visit>
void visit_box(const TriangleHash& hash, const Vec3& lo, const Vec3& hi, Visit&& f) {
    const double c = hash.cell;
    for (int64_t k = hash_cell(lo[2], c); k <= hash_cell(hi[2], c); ++k)
        for (int64_t j = hash_cell(lo[1], c); j <= hash_cell(hi[1], c); ++j)
            for (int64_t i = hash_cell(lo[0], c); i <= hash_cell(hi[0], c); ++i) {
                const auto [first, last] = hash.find(cell_key(i, j, k));
                for (const uint32_t* at = first; at != last; ++at) f(*at);
            }
}

// The largest side of the box of the mesh's nodes.
double extent_of(const std::vector<double>& xyz) {
    Vec3 lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300};
    for (size_t i = 0; 3 * i + 2 < xyz.size(); ++i)
        for (size_t a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], xyz[3 * i + a]);
            hi[a] = std::max(hi[a], xyz[3 * i + a]);
        }
    return xyz.empty() ? 0 : std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
}

// The points as degenerate triangles of a hash (point i filed as triangle i).
TriangleHash point_hash(const std::vector<Vec3>& points, double cell) {
    Mesh m;
    for (size_t i = 0; i < points.size(); ++i) {
        m.nodes.insert(m.nodes.end(), points[i].begin(), points[i].end());
        m.tris.insert(m.tris.end(), {int32_t(i), int32_t(i), int32_t(i)});
    }
    return build_triangle_hash(m, cell);
}

// The tet mesh's view the moves need: the tets of each node and, per
// surface node, its surface normal (0 for nodes that stay).
struct FitMesh {
    std::vector<uint32_t> star_start;  // #nodes + 1 offsets into star
    std::vector<uint32_t> star;        // tet ids, node by node
    std::vector<Vec3> normal;          // #nodes; unit surface normal of a movable node, else 0
    std::vector<int32_t> faces;        // #surface faces x 3 node ids
};

Vec3 face_normal(const Mesh& m, size_t t, int f) {
    const Vec3 a = point_of(m.nodes, size_t(m.tets[4 * t + size_t(kFaceOf[f][0])]));
    const Vec3 b = point_of(m.nodes, size_t(m.tets[4 * t + size_t(kFaceOf[f][1])]));
    const Vec3 c = point_of(m.nodes, size_t(m.tets[4 * t + size_t(kFaceOf[f][2])]));
    return cross(sub(b, a), sub(c, a));
}

// Surface faces: faces with one tet or two tets of different labels. Each
// is owned by the tet of the smaller label (the only one on the outer
// boundary; label -1 stands for the outside). A node is movable when all
// its surface faces carry one label pair.
FitMesh fit_mesh(const Mesh& m) {
    FitMesh fm;
    const size_t nn = m.nodes.size() / 3, nt = m.tets.size() / 4;
    fm.star_start.assign(nn + 1, 0);
    for (int32_t v : m.tets) ++fm.star_start[size_t(v) + 1];
    std::partial_sum(fm.star_start.begin(), fm.star_start.end(), fm.star_start.begin());
    fm.star.resize(m.tets.size());
    std::vector<uint32_t> fill(fm.star_start.begin(), fm.star_start.end() - 1);
    for (size_t t = 0; t < nt; ++t)
        for (size_t k = 0; k < 4; ++k) fm.star[fill[size_t(m.tets[4 * t + k])]++] = uint32_t(t);

    struct Face {
        std::array<int32_t, 3> key;
        uint32_t tet;
        int8_t side;
    };
    std::vector<Face> faces;
    faces.reserve(4 * nt);
    for (size_t t = 0; t < nt; ++t)
        for (int f = 0; f < 4; ++f) {
            std::array<int32_t, 3> key{};
            for (int k = 0; k < 3; ++k) key[size_t(k)] = m.tets[4 * t + size_t(kFaceOf[f][k])];
            std::sort(key.begin(), key.end());
            faces.push_back({key, uint32_t(t), int8_t(f)});
        }
    std::sort(faces.begin(), faces.end(), [](const Face& a, const Face& b) {
        return a.key != b.key ? a.key < b.key : a.tet < b.tet;
    });
    auto label = [&](uint32_t t) { return m.tet_labels.empty() ? 1 : m.tet_labels[t]; };
    std::vector<std::array<int32_t, 2>> pair(nn, {INT32_MIN, INT32_MIN});
    std::vector<uint8_t> mixed(nn, 0);
    fm.normal.assign(nn, Vec3{0, 0, 0});
    for (size_t i = 0; i < faces.size();) {
        size_t j = i + 1;
        while (j < faces.size() && faces[j].key == faces[i].key) ++j;
        const Face* own = &faces[i];
        std::array<int32_t, 2> labels{-1, label(faces[i].tet)};
        if (j - i == 2) {
            const int32_t a = label(faces[i].tet), b = label(faces[i + 1].tet);
            if (a != b) {
                own = a < b ? &faces[i] : &faces[i + 1];
                labels = {std::min(a, b), std::max(a, b)};
            } else {
                own = nullptr;
            }
        } else if (j - i > 2) {
            own = nullptr;
            for (size_t k = 0; k < 3; ++k) mixed[size_t(faces[i].key[k])] = 1;
        }
        if (own != nullptr) {
            fm.faces.insert(fm.faces.end(), own->key.begin(), own->key.end());
            const Vec3 n = face_normal(m, own->tet, own->side);
            for (int32_t v : own->key) {
                const size_t u = size_t(v);
                if (pair[u][0] == INT32_MIN) pair[u] = labels;
                else if (pair[u] != labels) mixed[u] = 1;
                fm.normal[u] = add(fm.normal[u], n);
            }
        }
        i = j;
    }
    for (size_t u = 0; u < nn; ++u) fm.normal[u] = mixed[u] ? Vec3{0, 0, 0} : unit_or_zero(fm.normal[u]);
    return fm;
}

double signed_volume6(const Vec3 c[4]) { return dot(sub(c[1], c[0]), cross(sub(c[2], c[0]), sub(c[3], c[0]))); }

struct Shape {
    double min_dihedral = 0, joe_liu = 0;
};

Shape tet_shape(const Vec3 c[4]) {
    const double* p[4] = {c[0].data(), c[1].data(), c[2].data(), c[3].data()};
    Shape s;
    double v = 0;
    tet_quality(p, s.min_dihedral, s.joe_liu, v);
    return s;
}

enum class Moved { no, part, full };

// The shape of every tet of the mesh as it stands, on every core.
std::vector<Shape> tet_shapes(const Mesh& m) {
    std::vector<Shape> shape(m.tets.size() / 4);
    pool::parallel_for_ranges(shape.size(), 4096, 0, [&](uint64_t begin, uint64_t end) {
        for (size_t t = begin; t < end; ++t) {
            Vec3 c[4];
            for (size_t k = 0; k < 4; ++k) c[k] = point_of(m.nodes, size_t(m.tets[4 * t + k]));
            shape[t] = tet_shape(c);
        }
    });
    return shape;
}

// Node moves under the quality guard. `shape` holds every tet's shape as
// the mesh stands (kept up to date by move); `trial` the shapes of the
// node's tets at the position fits tried last.
struct Mover {
    Mesh& m;
    const FitMesh& fm;
    double floor;
    std::vector<Shape> shape;
    mutable std::vector<Shape> trial{};

    void corners(uint32_t t, size_t node, const Vec3& at, Vec3 c[4]) const {
        for (size_t k = 0; k < 4; ++k) {
            const size_t v = size_t(m.tets[4 * size_t(t) + k]);
            c[k] = v == node ? at : point_of(m.nodes, v);
        }
    }
    bool fits(size_t node, const Vec3& to) const {
        const Vec3 from = point_of(m.nodes, node);
        trial.clear();
        for (uint32_t e = fm.star_start[node]; e < fm.star_start[node + 1]; ++e) {
            Vec3 before[4], after[4];
            corners(fm.star[e], node, from, before);
            corners(fm.star[e], node, to, after);
            const double v0 = signed_volume6(before), v1 = signed_volume6(after);
            if (!(v1 != 0) || (v0 > 0) != (v1 > 0)) return false;
            const Shape& was = shape[fm.star[e]];
            const Shape now = tet_shape(after);
            if (now.min_dihedral < std::min(was.min_dihedral, floor)) return false;
            if (now.joe_liu < std::min(was.joe_liu, kJoeLiuFloor)) return false;
            trial.push_back(now);
        }
        return true;
    }
    // Full, half or a quarter of the way to `to`.
    Moved move(size_t node, const Vec3& to, SurfaceFitStats& stats) {
        const Vec3 from = point_of(m.nodes, node);
        const Vec3 d = sub(to, from);
        for (double s : {1.0, 0.5, 0.25}) {
            const Vec3 at = add(from, scale(d, s));
            if (!fits(node, at)) continue;
            for (size_t k = 0; k < 3; ++k) m.nodes[3 * node + k] = at[k];
            for (uint32_t e = fm.star_start[node]; e < fm.star_start[node + 1]; ++e)
                shape[fm.star[e]] = trial[e - fm.star_start[node]];
            ++(s == 1.0 ? stats.moved : stats.shortened);
            return s == 1.0 ? Moved::full : Moved::part;
        }
        ++stats.refused;
        return Moved::no;
    }
};

struct Input {
    std::vector<std::array<Vec3, 3>> tris;
    std::vector<Vec3> normal;               // unit, per triangle
    std::vector<std::array<Vec3, 2>> box;  // per triangle: lowest and highest corner
};

Input input_triangles(const Mesh& surfaces) {
    Input in;
    for (size_t t = 0; 3 * t + 2 < surfaces.tris.size(); ++t) {
        std::array<Vec3, 3> tri;
        for (size_t k = 0; k < 3; ++k) tri[k] = point_of(surfaces.nodes, size_t(surfaces.tris[3 * t + k]));
        in.tris.push_back(tri);
        std::array<Vec3, 2> box{tri[0], tri[0]};
        for (size_t k = 1; k < 3; ++k)
            for (size_t a = 0; a < 3; ++a) {
                box[0][a] = std::min(box[0][a], tri[k][a]);
                box[1][a] = std::max(box[1][a], tri[k][a]);
            }
        in.box.push_back(box);
        in.normal.push_back(unit_or_zero(cross(sub(tri[1], tri[0]), sub(tri[2], tri[0]))));
    }
    return in;
}

// A point of the input that the boundary should pass through: a sharp
// vertex or a point on a sharp edge.
struct Target {
    double cos_angle;  // cosine between the two most different face normals there
    Vec3 at;
};

// Input vertices whose face normals spread by more than kCornerSpread, the
// sharpest first (ties by index), then points every `step` along the edges
// whose two faces turn by more than that, the sharpest edges first.
std::vector<Target> sharp_targets(const Mesh& surfaces, const Input& in, double step) {
    const size_t nn = surfaces.nodes.size() / 3;
    std::vector<std::vector<uint32_t>> faces(nn);
    for (size_t t = 0; t < in.tris.size(); ++t)
        for (size_t k = 0; k < 3; ++k) faces[size_t(surfaces.tris[3 * t + k])].push_back(uint32_t(t));
    const double cos_spread = std::cos(kCornerSpread * M_PI / 180);
    std::vector<std::pair<double, size_t>> corners;
    for (size_t v = 0; v < nn; ++v) {
        double lowest = 1;
        for (size_t a = 0; a < faces[v].size(); ++a)
            for (size_t b = a + 1; b < faces[v].size(); ++b)
                lowest = std::min(lowest, dot(in.normal[faces[v][a]], in.normal[faces[v][b]]));
        if (lowest < cos_spread) corners.emplace_back(lowest, v);
    }
    std::sort(corners.begin(), corners.end());
    std::vector<Target> out;
    for (const auto& [c, v] : corners) out.push_back({c, point_of(surfaces.nodes, v)});
    // Sharp edges: two faces sharing the edge (a, b), a < b.
    struct Edge {
        double cos_angle;
        size_t a, b;
    };
    std::vector<Edge> edges;
    for (size_t a = 0; a < nn; ++a)
        for (size_t i = 0; i < faces[a].size(); ++i)
            for (size_t j = i + 1; j < faces[a].size(); ++j) {
                const size_t f = faces[a][i], g = faces[a][j];
                for (size_t k = 0; k < 3; ++k) {
                    const size_t b = size_t(surfaces.tris[3 * f + k]);
                    if (b <= a) continue;
                    const bool shared = size_t(surfaces.tris[3 * g]) == b || size_t(surfaces.tris[3 * g + 1]) == b ||
                                        size_t(surfaces.tris[3 * g + 2]) == b;
                    const double c = std::fabs(dot(in.normal[f], in.normal[g])) == 1 ? 1 : dot(in.normal[f], in.normal[g]);
                    if (shared && c < cos_spread) edges.push_back({c, a, b});
                }
            }
    std::stable_sort(edges.begin(), edges.end(), [](const Edge& x, const Edge& y) { return x.cos_angle < y.cos_angle; });
    for (const Edge& e : edges) {
        const Vec3 p = point_of(surfaces.nodes, e.a), q = point_of(surfaces.nodes, e.b);
        const double pieces = std::ceil(norm(sub(q, p)) / step);
        for (double k = 1; k < pieces; ++k) out.push_back({e.cos_angle, add(p, scale(sub(q, p), k / pieces))});
    }
    return out;
}

// Puts the moved nodes of region-surface faces that cross back where they
// started, until no crossing pair has a moved node (the moves guard only
// the node's own tets, not the surface across a narrow gap). A node put
// back takes along the moved nodes of any of its tets that would turn over
// or fall below min(its angle before, the floor).
void undo_crossings(const std::vector<double>& start, const std::vector<Shape>& shape_before, const Mover& mover,
                    SurfaceFitStats& stats) {
    Mesh& m = mover.m;
    auto moved = [&](size_t u) {
        return m.nodes[3 * u] != start[3 * u] || m.nodes[3 * u + 1] != start[3 * u + 1] || m.nodes[3 * u + 2] != start[3 * u + 2];
    };
    std::vector<std::pair<int32_t, int32_t>> pairs;
    std::vector<size_t> queue;
    for (int round = 0; round < 20; ++round) {
        pairs.clear();
        self_intersections(m.nodes, mover.fm.faces, &pairs, UINT64_MAX);
        queue.clear();
        for (const auto& [a, b] : pairs)
            for (int32_t f : {a, b})
                for (size_t k = 0; k < 3; ++k) {
                    const size_t u = size_t(mover.fm.faces[3 * size_t(f) + k]);
                    if (moved(u)) queue.push_back(u);
                }
        if (queue.empty()) return;
        while (!queue.empty()) {
            const size_t u = queue.back();
            queue.pop_back();
            if (!moved(u)) continue;
            for (size_t k = 0; k < 3; ++k) m.nodes[3 * u + k] = start[3 * u + k];
            ++stats.undone;
            for (uint32_t e = mover.fm.star_start[u]; e < mover.fm.star_start[u + 1]; ++e) {
                const uint32_t t = mover.fm.star[e];
                Vec3 now[4], then[4];
                for (size_t k = 0; k < 4; ++k) {
                    const size_t v = size_t(m.tets[4 * size_t(t) + k]);
                    now[k] = point_of(m.nodes, v);
                    then[k] = point_of(start, v);
                }
                const double v0 = signed_volume6(then), v1 = signed_volume6(now);
                const bool bad = !(v1 != 0) || (v0 > 0) != (v1 > 0) ||
                                 tet_shape(now).min_dihedral < std::min(shape_before[t].min_dihedral, mover.floor);
                if (!bad) continue;
                for (size_t k = 0; k < 4; ++k)
                    if (moved(size_t(m.tets[4 * size_t(t) + k]))) queue.push_back(size_t(m.tets[4 * size_t(t) + k]));
            }
        }
    }
}

// Squared distance between the boxes [alo, ahi] and [blo, bhi]: never
// above that of a point of the first box to the second.
double box_distance2(const Vec3& alo, const Vec3& ahi, const Vec3& blo, const Vec3& bhi) {
    double d2 = 0;
    for (size_t a = 0; a < 3; ++a) {
        const double below = blo[a] - ahi[a], above = alo[a] - bhi[a];
        const double d = below > 0 ? below : above > 0 ? above : 0.0;
        d2 += d * d;
    }
    return d2;
}

bool faces_node(const Vec3& n, const Vec3& tri_normal) { return std::fabs(dot(n, tri_normal)) >= kNormalCos; }

// The input's triangles filed in a hash, and the closest point on them.
struct InputQuery {
    const Input& in;
    TriangleHash hash;
    mutable std::vector<uint64_t> seen = std::vector<uint64_t>(in.tris.size(), 0);
    mutable uint64_t stamp = 0;

    // The triangles whose box comes nearer than `within` to the box [lo,
    // hi] of the points to be searched (none further can be closest to one
    // of them within `within`) and that face a node of normal n[i] for some
    // i < count, each once, from the cells of the hash that the box grown
    // by `within` meets. `seen` (one stamp per triangle, all below `stamp`)
    // marks those listed.
    void gather(const Vec3* n, size_t count, const Vec3& lo, const Vec3& hi, double within, std::vector<uint32_t>& out) const {
        out.clear();
        ++stamp;
        const double within2 = within * within;
        const Vec3 grow{within, within, within};
        visit_box(hash, sub(lo, grow), add(hi, grow), [&](uint32_t t) {
            if (seen[t] == stamp) return;
            seen[t] = stamp;
            if (!(box_distance2(lo, hi, in.box[t][0], in.box[t][1]) < within2)) return;
            for (size_t i = 0; i < count; ++i)
                if (faces_node(n[i], in.normal[t])) {
                    out.push_back(t);
                    return;
                }
        });
    }
    // The point nearest p, closer than r, of the listed triangles that face
    // a node of normal n; false when there is none.
    bool closest(const Vec3& p, const Vec3& n, const std::vector<uint32_t>& tris, double r, Vec3& at) const {
        double best2 = r * r;
        bool found = false;
        for (uint32_t t : tris) {
            if (!(point_box_distance2(p.data(), in.box[t][0].data(), in.box[t][1].data()) < best2) || !faces_node(n, in.normal[t])) continue;
            const Vec3 c = closest_point_on_triangle(p, in.tris[t][0], in.tris[t][1], in.tris[t][2]);
            const double d2 = dist2(c, p);
            if (d2 < best2) {
                best2 = d2;
                at = c;
                found = true;
            }
        }
        return found;
    }
    // As closest above for a point s at distance `offset` from the point p
    // that `near` was ordered by: near holds (box distance to p, position in
    // tris), nearest first. A triangle whose box lies further than offset +
    // the best distance so far from p lies further than that from s, and so
    // do the ones after it: the search stops there. Ties go to the smaller
    // position, so the point found is the one of the plain search in list
    // order.
    bool closest(const Vec3& s, const Vec3& n, const std::vector<uint32_t>& tris, const std::vector<std::pair<double, uint32_t>>& near,
                 double offset, double r, Vec3& at) const {
        double best2 = r * r;
        uint32_t best = UINT32_MAX;
        const double slack = 1e-9 * r;  // covers the rounding of the two distances
        double stop = offset + r + slack;  // offset + sqrt(best2) + slack
        for (const auto& [box_distance, pos] : near) {
            if (box_distance > stop) break;
            const uint32_t t = tris[pos];
            if (!(point_box_distance2(s.data(), in.box[t][0].data(), in.box[t][1].data()) <= best2) || !faces_node(n, in.normal[t])) continue;
            const Vec3 c = closest_point_on_triangle(s, in.tris[t][0], in.tris[t][1], in.tris[t][2]);
            const double d2 = dist2(c, s);
            if (d2 < best2 || (d2 == best2 && best != UINT32_MAX && pos < best)) {
                best2 = d2;
                best = pos;
                at = c;
                stop = offset + std::sqrt(best2) + slack;
            }
        }
        return best != UINT32_MAX;
    }
    bool closest(const Vec3& p, const Vec3& n, double r, Vec3& at, std::vector<uint32_t>& scratch) const {
        gather(&n, 1, p, p, r, scratch);
        return closest(p, n, scratch, r, at);
    }
};

// The surface faces of each node: ids into FitMesh::faces.
struct NodeFaces {
    std::vector<uint32_t> start;  // #nodes + 1 offsets into faces
    std::vector<uint32_t> faces;
};

NodeFaces faces_of_nodes(const std::vector<int32_t>& faces, size_t nn) {
    NodeFaces nf;
    nf.start.assign(nn + 1, 0);
    for (int32_t v : faces) ++nf.start[size_t(v) + 1];
    std::partial_sum(nf.start.begin(), nf.start.end(), nf.start.begin());
    nf.faces.resize(faces.size());
    std::vector<uint32_t> fill(nf.start.begin(), nf.start.end() - 1);
    for (size_t i = 0; i < faces.size(); ++i) nf.faces[fill[size_t(faces[i])]++] = uint32_t(i / 3);
    return nf;
}

// Moves node u by the least-squares step that brings it and the points of
// its surface faces nearest their closest input points: the node itself,
// the midpoints of its face edges and the faces' centroids, each residual
// (closest point - point) weighted by the node's share b of the point
// (1, 1/2, 1/3), the step being kOverStep sum(b r) / sum(b^2) (the plain
// step settles a node's neighbours slowly: five lengthened sweeps leave the
// largest gaps 10 to 13 % below three plain ones, twelve plain ones 9 %).
// Across an input crease
// that a face spans, the node leaves the input by part of the chord, so
// the input's crease and the face's inside end about equally far apart.
// Returns false when every point lies within kRestGap of the radius of
// the input: the node then rests.
bool balance(uint32_t u, const NodeFaces& nf, const InputQuery& query, double radius, Mover& mover,
             std::vector<uint32_t>& tris, std::vector<std::pair<double, uint32_t>>& near, SurfaceFitStats& stats) {
    const Mesh& m = mover.m;
    const Vec3 p = point_of(m.nodes, u);
    struct Sample {
        Vec3 at;
        double share;
        Vec3 normal;  // of the face it lies on (the node's own for the node)
    };
    Sample samples[1 + 3 * 16];
    Vec3 normals[1 + 16];
    size_t count = 0, faces = 0;
    normals[faces++] = mover.fm.normal[u];
    samples[count++] = {p, 1, normals[0]};
    for (uint32_t e = nf.start[u]; e < nf.start[u + 1] && faces < std::size(normals); ++e) {
        const int32_t* f = &mover.fm.faces[3 * size_t(nf.faces[e])];
        const Vec3 a = point_of(m.nodes, size_t(f[0])), b = point_of(m.nodes, size_t(f[1])), c = point_of(m.nodes, size_t(f[2]));
        const Vec3 normal = unit_or_zero(cross(sub(b, a), sub(c, a)));
        normals[faces++] = normal;
        Vec3 other[2];
        size_t k = 0;
        for (size_t i = 0; i < 3; ++i)
            if (uint32_t(f[i]) != u && k < 2) other[k++] = point_of(m.nodes, size_t(f[i]));
        if (k < 2) continue;
        samples[count++] = {scale(add(p, other[0]), 0.5), 0.5, normal};
        samples[count++] = {scale(add(p, other[1]), 0.5), 0.5, normal};
        samples[count++] = {scale(add(p, add(other[0], other[1])), 1.0 / 3), 1.0 / 3, normal};
    }
    Vec3 lo = p, hi = p;
    for (size_t i = 1; i < count; ++i)
        for (size_t a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], samples[i].at[a]);
            hi[a] = std::max(hi[a], samples[i].at[a]);
        }
    query.gather(normals, faces, lo, hi, radius, tris);
    near.clear();
    for (size_t i = 0; i < tris.size(); ++i)
        near.emplace_back(std::sqrt(point_box_distance2(p.data(), query.in.box[tris[i]][0].data(), query.in.box[tris[i]][1].data())),
                          uint32_t(i));
    std::sort(near.begin(), near.end());
    Vec3 sum{0, 0, 0};
    double weight = 0, largest2 = 0;
    for (size_t i = 0; i < count; ++i) {
        Vec3 c;
        if (!query.closest(samples[i].at, samples[i].normal, tris, near, std::sqrt(dist2(samples[i].at, p)), radius, c)) continue;
        const Vec3 r = sub(c, samples[i].at);
        sum = add(sum, scale(r, samples[i].share));
        weight += samples[i].share * samples[i].share;
        largest2 = std::max(largest2, dot(r, r));
    }
    if (!(weight > 0) || largest2 <= kRestGap * kRestGap * radius * radius) return false;
    const Vec3 step = scale(sum, kOverStep / weight);
    SurfaceFitStats scratch;
    if (mover.move(u, add(p, step), scratch) != Moved::no) ++stats.balanced;
    return true;
}

}  // namespace

void fit_to_surfaces(const Mesh& surfaces, double h, Mesh& mesh, SurfaceFitStats& stats) {
    const timing::Clock::time_point t0 = timing::Clock::now();
    const size_t nn = mesh.nodes.size() / 3;
    if (nn == 0 || surfaces.tris.empty() || !(h > 0)) return;
    const FitMesh fm = fit_mesh(mesh);
    const Input in = input_triangles(surfaces);
    const std::vector<Shape> shape_before = tet_shapes(mesh);
    stats.min_dihedral_before = shape_before.empty() ? 180 : shape_before[0].min_dihedral;
    for (const Shape& shape : shape_before) stats.min_dihedral_before = std::min(stats.min_dihedral_before, shape.min_dihedral);
    if (shape_before.empty()) stats.min_dihedral_before = 0;
    const std::vector<double> start = mesh.nodes;
    Mover mover{mesh, fm, std::max(kAngleFloor, stats.min_dihedral_before), shape_before};
    std::vector<uint8_t> pinned(nn, 0);

    std::vector<uint32_t> movable;
    for (size_t u = 0; u < nn; ++u)
        if (norm(fm.normal[u]) > 0) movable.push_back(uint32_t(u));
    stats.surface_nodes = movable.size();

    // Every surface node not pinned yet onto its closest input point;
    // `pin` keeps those that got there from moving again.
    const double radius = 2 * h;
    const InputQuery query{in, build_triangle_hash(surfaces, std::max(2 * radius, extent_of(surfaces.nodes) / 256))};
    std::vector<uint32_t> near_tris;
    auto project = [&](bool pin) {
        for (uint32_t u : movable) {
            if (pinned[u]) continue;
            const Vec3 p = point_of(mesh.nodes, u);
            Vec3 target = p;
            const bool found = query.closest(p, fm.normal[u], radius, target, near_tris);
            // On the input already, or moved the whole way: done.
            const bool there = !found || dist2(p, target) <= 1e-12 * h * h || mover.move(u, target, stats) == Moved::full;
            if (pin && there && found) pinned[u] = 1;
        }
    };

    // 1. One sweep onto the faces, so that the nodes round a corner sit on
    // its faces before the corner takes one of them.
    project(false);

    // 2. Sharp corners and edges onto the nearest surface node that can go
    // the whole way (nodes found by where they started, which is at most
    // `radius` from where they are).
    const double reach = 3 * h;
    std::vector<Vec3> start_points;
    for (uint32_t u : movable) start_points.push_back(point_of(start, u));
    const TriangleHash node_hash = point_hash(start_points, reach);
    std::vector<std::pair<double, uint32_t>> near;
    const double look = reach + radius;
    for (const Target& target : sharp_targets(surfaces, in, 2 * h)) {
        const Vec3& q = target.at;
        near.clear();
        visit_box(node_hash, sub(q, Vec3{look, look, look}), add(q, Vec3{look, look, look}), [&](uint32_t i) {
            const double d2 = dist2(point_of(mesh.nodes, movable[i]), q);
            if (!pinned[movable[i]] && d2 < reach * reach) near.emplace_back(d2, movable[i]);
        });
        std::sort(near.begin(), near.end());
        near.erase(std::unique(near.begin(), near.end()), near.end());
        if (near.empty()) continue;
        ++stats.corners;
        for (size_t k = 0; k < std::min<size_t>(near.size(), kCornerTries); ++k)
            if (mover.fits(near[k].second, q)) {
                mover.move(near[k].second, q, stats);
                pinned[near[k].second] = 1;
                break;
            }
    }

    // 3. Two more sweeps: nodes refused before may follow their neighbours.
    project(true);
    project(true);

    // 4. Balance sweeps: every surface node, those on sharp corners too.
    const NodeFaces node_faces = faces_of_nodes(fm.faces, nn);
    // A node whose points all lie on the input rests until a node of its
    // faces moves.
    std::vector<uint8_t> resting(nn, 0);
    std::vector<std::pair<double, uint32_t>> near_boxes;
    for (int sweep = 0; sweep < kBalanceSweeps; ++sweep)
        for (uint32_t u : movable) {
            if (resting[u]) continue;
            const Vec3 was = point_of(mesh.nodes, u);
            resting[u] = !balance(u, node_faces, query, radius, mover, near_tris, near_boxes, stats);
            if (point_of(mesh.nodes, u) == was) continue;
            for (uint32_t e = node_faces.start[u]; e < node_faces.start[u + 1]; ++e)
                for (size_t k = 0; k < 3; ++k) resting[size_t(fm.faces[3 * size_t(node_faces.faces[e]) + k])] = 0;
        }
    undo_crossings(start, shape_before, mover, stats);
    stats.min_dihedral_after = 180;
    stats.joe_liu_min_after = 1;
    for (const Shape& shape : tet_shapes(mesh)) {
        stats.min_dihedral_after = std::min(stats.min_dihedral_after, shape.min_dihedral);
        stats.joe_liu_min_after = std::min(stats.joe_liu_min_after, shape.joe_liu);
    }
    stats.ms = timing::ms_since(t0);
}

}  // namespace tn
