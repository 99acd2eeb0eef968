// Cells of closed surfaces from their shells, without a tetrahedralization,
// for surfaces whose faces meet only in shared edges and corners (the label
// normalisation has refused crossing and touching faces before). Around
// every edge the faces are ordered by angle (exact orientations), and each
// wedge between angular neighbours joins the two face sides it lies on;
// where the faces at every node form one connected fan, the classes of
// joined sides are the shells: the connected boundary pieces of the cells.
// A shell's signed volume, its faces turned away from its cell, is
// positive for the outer boundary of a bounded cell and negative for the
// boundary of a hole or of the outside. Each hole boundary belongs to the
// innermost outer shell holding one of its corners (parity of a +x ray
// perturbed symbolically off every edge, Edelsbrunner and Muecke's
// simulation of simplicity), or else to the outside. Whatever cannot be
// decided exactly here (a fan in pieces, faces folded onto each other,
// volumes too close to order the cells as the tetrahedralization would)
// leaves the work to cdt_cells.
#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <vector>

#include "kit/predicates.h"
#include "surface/detail/node_groups.h"
#include "surface/detail/union_find.h"
#include "surface/kor_cells.h"
#include "surface/kor_selfx.h"

namespace tn {

namespace {

constexpr uint32_t kNone = ~uint32_t{0};

// Face sides: 2f behind face f (its normal points away), 2f + 1 in front.
struct Surface {
    const std::vector<double>& nodes;
    const std::vector<int32_t>& tris;  // 3 node ids per face, all valid

    const double* at(uint32_t node) const { return &nodes[3 * size_t(node)]; }
    uint32_t corner(size_t slot) const { return uint32_t(tris[slot]); }
    // Face-edge slot 3f + k runs from corner k to corner k + 1.
    uint32_t slot_end(size_t slot) const { return corner(slot % 3 == 2 ? slot - 2 : slot + 1); }
    uint32_t slot_apex(size_t slot) const { return corner(slot % 3 == 0 ? slot + 2 : slot - 1); }
};

// Undirected edges, each with the face-edge slots that run along it:
// slots[first[e] .. first[e + 1]), ascending.
struct Edges {
    std::vector<uint32_t> first, slots;
    std::vector<uint32_t> lo, hi;   // smaller and larger end of each edge
};

Edges edge_table(const Surface& s, size_t nodes) {
    const size_t ns = s.tris.size();
    auto smaller = [&](size_t slot) { return std::min(s.corner(slot), s.slot_end(slot)); };
    const NodeGroups by_node(nodes, ns, smaller);
    Edges e;
    e.slots.reserve(ns);
    std::vector<std::pair<uint32_t, uint32_t>> group;  // (larger end, slot)
    for (size_t g = 0; g < nodes; ++g) {
        group.clear();
        for (uint32_t i = by_node.start[g]; i < by_node.start[g + 1]; ++i) {
            const uint32_t slot = by_node.items[i];
            group.push_back({std::max(s.corner(slot), s.slot_end(slot)), slot});
        }
        std::sort(group.begin(), group.end());
        for (size_t i = 0; i < group.size(); ++i) {
            if (i == 0 || group[i].first != group[i - 1].first) {
                e.first.push_back(uint32_t(e.slots.size()));
                e.lo.push_back(uint32_t(g));
                e.hi.push_back(group[i].first);
            }
            e.slots.push_back(group[i].second);
        }
    }
    e.first.push_back(uint32_t(e.slots.size()));
    return e;
}

// Sign of the 2-D orientation of a, b, c on the coordinates u, v.
int orient2d_on(const double* a, const double* b, const double* c, int u, int v) {
    const double p[2] = {a[u], a[v]}, q[2] = {b[u], b[v]}, r[2] = {c[u], c[v]};
    return orient2d(p, q, r);
}

// The coordinate pair (u, u + 1 mod 3) on which the triangle a, b, c
// projects largest by its rounded normal: its exact 2-D orientation there
// is 0 only when the triangle has no area at all, and the filter decides
// it at once otherwise (axis-aligned faces are 0 on the other pairs, which
// takes exact arithmetic to certify).
int widest_projection(const double* a, const double* b, const double* c) {
    const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const double n[3] = {std::fabs(u[1] * v[2] - u[2] * v[1]), std::fabs(u[2] * v[0] - u[0] * v[2]),
                         std::fabs(u[0] * v[1] - u[1] * v[0])};
    return n[0] >= n[1] && n[0] >= n[2] ? 1 : n[1] >= n[2] ? 2 : 0;
}

// Whether the corners of a, b, c lie on one line: collinear in every
// projection, the first tried being the widest.
bool collinear(const double* a, const double* b, const double* c) {
    const int first = widest_projection(a, b, c);
    for (int k = 0; k < 3; ++k) {
        const int u = (first + k) % 3;
        if (orient2d_on(a, b, c, u, (u + 1) % 3) != 0) return false;
    }
    return true;
}

// For c in the plane of a, b, r (not on the line a b): whether c lies on
// r's side of that line.
bool same_ray(const double* a, const double* b, const double* r, const double* c) {
    const int first = widest_projection(a, b, r);
    for (int k = 0; k < 3; ++k) {
        const int u = (first + k) % 3, v = (u + 1) % 3;
        const int side = orient2d_on(a, b, r, u, v);
        if (side != 0) return orient2d_on(a, b, c, u, v) == side;
    }
    return true;  // a, b, r collinear: no usable plane
}

// The slots around edge (a, b) by ascending angle about b - a (right-hand
// rule), starting at the first slot. False when two faces share an angle.
bool angular_order(const Surface& s, uint32_t a, uint32_t b, std::vector<uint32_t>& slots) {
    const double *pa = s.at(a), *pb = s.at(b), *ref = s.at(s.slot_apex(slots[0]));
    std::vector<std::pair<int, uint32_t>> half(slots.size());  // [0, pi) or [pi, 2 pi)
    for (size_t i = 0; i < slots.size(); ++i) {
        int h = 0;
        if (i > 0) {
            const double* c = s.at(s.slot_apex(slots[i]));
            const int o = orient3d_sign(pa, pb, ref, c);
            if (o == 0 && same_ray(pa, pb, ref, c)) return false;
            h = o > 0 ? 0 : 1;
        }
        half[i] = {h, slots[i]};
    }
    auto apex = [&](uint32_t slot) { return s.at(s.slot_apex(slot)); };
    std::sort(half.begin(), half.end(), [&](const auto& x, const auto& y) {
        if (x.first != y.first) return x.first < y.first;
        return orient3d_sign(pa, pb, apex(x.second), apex(y.second)) > 0;
    });
    for (size_t i = 0; i + 1 < half.size(); ++i)
        if (half[i].first == half[i + 1].first &&
            orient3d_sign(pa, pb, apex(half[i].second), apex(half[i + 1].second)) <= 0)
            return false;
    for (size_t i = 0; i < half.size(); ++i) slots[i] = half[i].second;
    return true;
}

// Joins the face sides on the two walls of every wedge between angular
// neighbours around each edge. False when two faces around an edge overlap
// or an edge has one face only.
bool join_wedges(const Surface& s, const Edges& e, UnionFind& sides) {
    std::vector<uint32_t> around;
    for (size_t edge = 0; edge + 1 < e.first.size(); ++edge) {
        around.assign(e.slots.begin() + e.first[edge], e.slots.begin() + e.first[edge + 1]);
        const uint32_t a = e.lo[edge], b = e.hi[edge];
        // The side of a face that looks towards increasing angle: its front
        // when it runs from a to b.
        auto ahead = [&](uint32_t slot) { return 2 * (slot / 3) + (s.corner(slot) == a ? 1u : 0u); };
        if (around.size() < 2 || (around.size() > 2 && !angular_order(s, a, b, around))) return false;
        for (size_t i = 0; i < around.size(); ++i) {
            const uint32_t next = around[(i + 1) % around.size()];
            sides.unite(ahead(around[i]), ahead(next) ^ 1u);
        }
    }
    return true;
}

struct Shell {
    double volume = 0;  // signed, faces turned away from the cell: > 0 outer
    double margin = 0;  // bound on the rounding of volume
    double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
};

// Shell of every side (numbered by their smallest side) and per shell its
// volume and box; o is a point near the surface's middle.
std::vector<Shell> measure_shells(const Surface& s, UnionFind& sides, const double o[3],
                                  std::vector<uint32_t>& shell_of) {
    const size_t nsides = s.tris.size() / 3 * 2;
    shell_of.assign(nsides, kNone);
    std::vector<Shell> shells;
    std::vector<double> bound;  // per shell the summed bounds of its terms
    std::vector<size_t> terms;
    for (uint32_t side = 0; side < nsides; ++side) {
        const uint32_t root = sides.find(side);
        if (shell_of[root] == kNone) {
            shell_of[root] = uint32_t(shells.size());
            shells.emplace_back();
            bound.push_back(0);
            terms.push_back(0);
        }
        const uint32_t id = shell_of[side] = shell_of[root];
        Shell& sh = shells[id];
        const double *a = s.at(s.corner(3 * (side / 2))), *b = s.at(s.corner(3 * (side / 2) + 1)),
                     *c = s.at(s.corner(3 * (side / 2) + 2));
        const double ab[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, ac[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        const double n[3] = {ab[1] * ac[2] - ab[2] * ac[1], ab[2] * ac[0] - ab[0] * ac[2], ab[0] * ac[1] - ab[1] * ac[0]};
        const double r[3] = {a[0] - o[0], a[1] - o[1], a[2] - o[2]};
        const double t = (r[0] * n[0] + r[1] * n[1] + r[2] * n[2]) / 6;
        sh.volume += side % 2 == 1 ? -t : t;  // in front: the normal points into the cell
        bound[id] += (std::fabs(r[0]) + std::fabs(r[1]) + std::fabs(r[2]) + std::fabs(ab[0]) + std::fabs(ab[1]) +
                      std::fabs(ab[2])) *
                     (std::fabs(n[0]) + std::fabs(n[1]) + std::fabs(n[2]));
        ++terms[id];
        for (const double* p : {a, b, c})
            for (int k = 0; k < 3; ++k) {
                sh.lo[k] = std::min(sh.lo[k], p[k]);
                sh.hi[k] = std::max(sh.hi[k], p[k]);
            }
    }
    // A term's rounding is within a few units of its bound; the sum adds
    // one unit of the running total per term.
    for (size_t id = 0; id < shells.size(); ++id) shells[id].margin = double(64 + terms[id]) * 2.3e-16 * bound[id];
    return shells;
}

// Sign of the 2-D orientation (y, z) of u, v and q moved by (e, e^2) for an
// infinitesimal e > 0; u and v differ.
int perturbed_orient(const double* u, const double* v, const double* q) {
    const int o = orient2d(u + 1, v + 1, q + 1);
    if (o != 0) return o;
    if (u[2] != v[2]) return u[2] > v[2] ? 1 : -1;
    return v[1] > u[1] ? 1 : -1;
}

// Parity of the sides of shell `in` that the +x ray from p (moved off every
// edge by (0, e, e^2)) meets: 1 inside, 0 outside, -1 when p lies on one of
// them. A face with both sides in the shell counts twice and is skipped.
int ray_parity(const Surface& s, const NodeGroups& by_shell, const std::vector<uint32_t>& shell_of, uint32_t in,
               const double* p) {
    int parity = 0;
    for (uint32_t i = by_shell.start[in]; i < by_shell.start[in + 1]; ++i) {
        const uint32_t side = by_shell.items[i];
        if (shell_of[side ^ 1u] == in) continue;
        const size_t f = side / 2;
        const double *a = s.at(s.corner(3 * f)), *b = s.at(s.corner(3 * f + 1)), *c = s.at(s.corner(3 * f + 2));
        if (std::max({a[0], b[0], c[0]}) < p[0]) continue;
        if (p[1] < std::min({a[1], b[1], c[1]}) || p[1] >= std::max({a[1], b[1], c[1]})) continue;
        if (p[2] < std::min({a[2], b[2], c[2]}) || p[2] >= std::max({a[2], b[2], c[2]})) continue;
        const int o = orient2d(a + 1, b + 1, c + 1);
        if (o == 0) continue;  // seen edge-on: the perturbed ray misses it
        if (perturbed_orient(b, c, p) != o || perturbed_orient(c, a, p) != o || perturbed_orient(a, b, p) != o)
            continue;
        const int side_of_p = orient3d_sign(a, b, c, p);
        if (side_of_p == 0) return -1;
        if (side_of_p != o) parity ^= 1;  // the face lies ahead of p
    }
    return parity;
}

bool box_within(const Shell& inner, const Shell& outer) {
    for (int k = 0; k < 3; ++k)
        if (inner.lo[k] < outer.lo[k] || inner.hi[k] > outer.hi[k]) return false;
    return true;
}

// A corner of shell `of` that is no corner of shell `avoid`, or kNone.
uint32_t corner_off(const Surface& s, const NodeGroups& by_shell, const NodeGroups& sides_at,
                    const std::vector<uint32_t>& shell_of, uint32_t of, uint32_t avoid) {
    for (uint32_t i = by_shell.start[of]; i < by_shell.start[of + 1]; ++i) {
        const size_t f = by_shell.items[i] / 2;
        for (size_t k = 0; k < 3; ++k) {
            const uint32_t node = s.corner(3 * f + k);
            bool on = false;
            for (uint32_t j = sides_at.start[node]; j < sides_at.start[node + 1] && !on; ++j)
                on = shell_of[sides_at.items[j]] == avoid;
            if (!on) return node;
        }
    }
    return kNone;
}

// The outer shell whose cell holds the hole boundary `hole` (kNone: the
// outside). False when undecided.
bool holder(const Surface& s, const std::vector<Shell>& shells, const NodeGroups& by_shell,
            const NodeGroups& sides_at, const std::vector<uint32_t>& shell_of, uint32_t hole, uint32_t& found) {
    found = kNone;
    uint32_t second = kNone;
    for (uint32_t o = 0; o < shells.size(); ++o) {
        if (shells[o].volume <= 0 || !box_within(shells[hole], shells[o])) continue;
        bool shares = false;  // a face between the two: the hole's cell is outside o
        for (uint32_t i = by_shell.start[hole]; i < by_shell.start[hole + 1] && !shares; ++i)
            shares = shell_of[by_shell.items[i] ^ 1u] == o;
        if (shares) continue;
        const uint32_t node = corner_off(s, by_shell, sides_at, shell_of, hole, o);
        if (node == kNone) return false;
        const int parity = ray_parity(s, by_shell, shell_of, o, s.at(node));
        if (parity < 0) return false;
        if (parity == 0) continue;
        if (found == kNone || shells[o].volume < shells[found].volume) {
            second = found;
            found = o;
        } else if (second == kNone || shells[o].volume < shells[second].volume) {
            second = o;
        }
    }
    // Nested outer shells differ by a cell's volume at least.
    if (second != kNone) {
        const Shell &a = shells[found], &b = shells[second];
        if (b.volume - a.volume <= 1e-9 * b.volume + a.margin + b.margin) return false;
    }
    return true;
}

// Whether every node the faces name exists and is finite and no face has
// its corners on one line (the tetrahedralization drops such faces).
bool faces_proper(const Surface& s) {
    for (int32_t id : s.tris) {
        if (id < 0 || size_t(id) >= s.nodes.size() / 3) return false;
        const double* p = s.at(uint32_t(id));
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return false;
    }
    for (size_t f = 0; 3 * f < s.tris.size(); ++f) {
        const double *a = s.at(s.corner(3 * f)), *b = s.at(s.corner(3 * f + 1)), *c = s.at(s.corner(3 * f + 2));
        if (collinear(a, b, c)) return false;
    }
    return true;
}

// Whether the enclosed cells' volumes order them beyond doubt: apart by
// more than the rounding of ours and of summed tet volumes.
bool volumes_ordered(const std::vector<double>& volumes, const std::vector<double>& margins) {
    std::vector<uint32_t> order(volumes.size() - 1);
    std::iota(order.begin(), order.end(), 1u);
    std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return volumes[x] < volumes[y]; });
    for (size_t i = 0; i < order.size(); ++i) {
        const uint32_t c = order[i];
        if (volumes[c] <= margins[c]) return false;
        if (i + 1 < order.size()) {
            const uint32_t d = order[i + 1];
            if (volumes[d] - volumes[c] <= 1e-9 * volumes[d] + margins[c] + margins[d]) return false;
        }
    }
    return true;
}

}  // namespace

bool shell_cells(const Mesh& mesh, SurfCells& cells) {
    cells = SurfCells{};
    const size_t nf = mesh.tris.size() / 3, nodes = mesh.nodes.size() / 3;
    if (nf == 0 || mesh.tris.size() != 3 * nf) return false;
    const Surface s{mesh.nodes, mesh.tris};
    if (!faces_proper(s)) return false;
    const Edges edges = edge_table(s, nodes);
    UnionFind sides(2 * nf);
    if (!join_wedges(s, edges, sides)) return false;

    double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    for (int32_t id : mesh.tris)
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], s.at(uint32_t(id))[k]);
            hi[k] = std::max(hi[k], s.at(uint32_t(id))[k]);
        }
    const double middle[3] = {lo[0] / 2 + hi[0] / 2, lo[1] / 2 + hi[1] / 2, lo[2] / 2 + hi[2] / 2};
    std::vector<uint32_t> shell_of;
    const std::vector<Shell> shells = measure_shells(s, sides, middle, shell_of);
    for (const Shell& sh : shells)
        if (std::fabs(sh.volume) <= sh.margin) return false;

    const NodeGroups by_shell(shells.size(), 2 * nf, [&](size_t side) { return shell_of[side]; });
    // The sides at each node: entry i is corner i % 3 of side i / 3.
    NodeGroups sides_at(nodes, 6 * nf, [&](size_t i) { return s.corner(3 * (i / 6) + i % 3); });
    for (uint32_t& i : sides_at.items) i /= 3;

    // Outer shells are the enclosed cells, numbered in shell order.
    std::vector<int32_t> cell_of(shells.size(), 0);
    int32_t next = 1;
    for (size_t id = 0; id < shells.size(); ++id)
        if (shells[id].volume > 0) cell_of[id] = next++;
    std::vector<double> margin(size_t(next), 0.0);
    cells.volumes.assign(size_t(next), 0.0);
    for (size_t id = 0; id < shells.size(); ++id)
        if (shells[id].volume > 0) {
            cells.volumes[size_t(cell_of[id])] += shells[id].volume;
            margin[size_t(cell_of[id])] += shells[id].margin;
        }
    for (uint32_t id = 0; id < shells.size(); ++id) {
        if (shells[id].volume > 0) continue;
        uint32_t outer = kNone;
        if (!holder(s, shells, by_shell, sides_at, shell_of, id, outer)) return false;
        if (outer == kNone) continue;
        cell_of[id] = cell_of[outer];
        cells.volumes[size_t(cell_of[id])] += shells[id].volume;
        margin[size_t(cell_of[id])] += shells[id].margin;
    }
    if (!volumes_ordered(cells.volumes, margin)) return false;
    cells.count = next;
    cells.sides.resize(2 * nf);
    for (size_t side = 0; side < 2 * nf; ++side) cells.sides[side] = cell_of[shell_of[side]];
    return true;
}

}  // namespace tn
