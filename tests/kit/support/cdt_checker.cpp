/*
 * Checks a constrained tetrahedralization in exact arithmetic and reports the first violation as
 * text. Each vertex is first turned into an exact point, from its coordinates or its defining
 * lines and planes. The tets are then tested on their own for links, orientation, hull and volume.
 * Next the marked faces are compared with the constraint triangles by summing exact overlap areas
 * in both directions. Last, a box search picks tet and triangle pairs, and an exact plane section
 * decides whether their interiors meet. Rounded coordinates serve only to choose those pairs.
 */
#include "kit/support/cdt_checker.h"

#include <CGAL/Exact_predicates_exact_constructions_kernel.h>
#include <CGAL/box_intersection_d.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>

namespace kor_test {
namespace {

using K = CGAL::Exact_predicates_exact_constructions_kernel;
using FT = K::FT;
using P3 = K::Point_3;
using P2 = K::Point_2;
constexpr uint32_t kGhost = 0xFFFFFFFFu;

// A constraint triangle with exact corners. Areas are measured in the projection along axis, so
// area2 may only be compared with areas projected along the same axis.
struct Tri {
    P3 p[3];
    int axis;  // the normal's largest component: the projection drops it
    FT area2;  // twice its projected area
};

// Drops one coordinate and keeps the other two in cyclic order, so axis 1 gives (z, x) and not (x,
// z). Within one plane the map scales all areas by the same factor, so sums and equalities of
// areas survive it. Dropping the normal's largest component keeps a proper triangle from
// collapsing to a segment.
P2 project(const P3& p, int axis) {
    if (axis == 0) return P2(p.y(), p.z());
    if (axis == 1) return P2(p.z(), p.x());
    return P2(p.x(), p.y());
}

// Absolute value, because the projected winding depends on the sign of the dropped normal
// component.
FT abs_area2(const P2& a, const P2& b, const P2& c) {
    const FT d = (b.x() - a.x()) * (c.y() - a.y()) - (b.y() - a.y()) * (c.x() - a.x());
    return d < 0 ? FT(-d) : d;
}

// Exact test with no tolerance. If the corners of t are collinear, every q passes.
bool in_plane(const Tri& t, const P3& q) { return CGAL::orientation(t.p[0], t.p[1], t.p[2], q) == CGAL::COPLANAR; }

// Twice the area of the intersection of two triangles.
FT overlap_area2(const K::Triangle_2& f, const K::Triangle_2& t) {
    // The result is empty, a point, a segment, a triangle or, with more than three corners, a
    // vector of points; only the last two have area.
    const auto r = CGAL::intersection(f, t);
    if (!r) return 0;
    if (const K::Triangle_2* tr = boost::get<K::Triangle_2>(&*r)) return abs_area2((*tr)[0], (*tr)[1], (*tr)[2]);
    if (const std::vector<P2>* poly = boost::get<std::vector<P2>>(&*r)) {
        FT sum = 0;
        // Shoelace sum: each edge adds the cross product of its ends, which totals twice the
        // signed area.
        for (size_t i = 0; i < poly->size(); ++i) {
            const P2& p = (*poly)[i];
            const P2& q = (*poly)[(i + 1) % poly->size()];
            sum += p.x() * q.y() - q.x() * p.y();
        }
        return sum < 0 ? FT(-sum) : sum;
    }
    // A shared point or segment: the triangles touch without overlapping.
    return 0;
}

// The open convex polygons a and b (2-D, counter-clockwise or clockwise)
// share an interior point unless an edge line of one has the whole other on
// its closed outer side.
bool interiors_meet(const std::vector<P2>& a, const std::vector<P2>& b) {
    // True if some edge line of p has no point of q strictly on the side where p lies. Points on
    // the line count as outside, so polygons that only share an edge or a corner are separated.
    auto separated_by = [](const std::vector<P2>& p, const std::vector<P2>& q) {
        // orientation of p (the sign of its area) decides which side is outside
        CGAL::Orientation po = CGAL::COLLINEAR;
        for (size_t i = 2; i < p.size() && po == CGAL::COLLINEAR; ++i) po = CGAL::orientation(p[0], p[1], p[i]);
        if (po == CGAL::COLLINEAR) return true;  // degenerate: no interior
        for (size_t i = 0; i < p.size(); ++i) {
            const P2& u = p[i];
            const P2& v = p[(i + 1) % p.size()];
            // A repeated corner spans no line. Every orientation against it is collinear, so
            // without this skip the edge would pass for a separating one.
            if (u == v) continue;
            bool all_out = true;
            for (const P2& x : q)
                if (CGAL::orientation(u, v, x) == po) {
                    all_out = false;
                    break;
                }
            if (all_out) return true;
        }
        return false;
    };
    // Both calls are needed: two disjoint convex polygons have a separating line along an edge of
    // one of them, but not necessarily of the first.
    return !separated_by(a, b) && !separated_by(b, a);
}

// The intersection of the open tet with the plane of t, projected, as a
// convex polygon in angular order (empty when the plane misses the interior).
std::vector<P2> section(const P3 v[4], const Tri& t) {
    CGAL::Orientation s[4];
    bool pos = false, neg = false;
    for (int i = 0; i < 4; ++i) {
        s[i] = CGAL::orientation(t.p[0], t.p[1], t.p[2], v[i]);
        pos |= s[i] == CGAL::POSITIVE;
        neg |= s[i] == CGAL::NEGATIVE;
    }
    std::vector<P2> pts;
    // Without corners strictly on both sides, the plane at most touches the tet's boundary, so the
    // open tet has no section.
    if (!pos || !neg) return pts;
    const K::Plane_3 plane(t.p[0], t.p[1], t.p[2]);
    for (int i = 0; i < 4; ++i) {
        // Corners on the plane are section points themselves; the others come from edges whose
        // ends lie strictly on opposite sides. Signs +, +, -, - give four crossings, while +, -,
        // 0, 0 give one crossing and two corners.
        if (s[i] == CGAL::COPLANAR) pts.push_back(project(v[i], t.axis));
        for (int j = i + 1; j < 4; ++j)
            if (s[i] * s[j] < 0) {
                // The ends lie strictly on opposite sides, so the intersection is exactly one
                // point and the unchecked access below holds.
                auto r = CGAL::intersection(plane, K::Segment_3(v[i], v[j]));
                pts.push_back(project(*boost::get<P3>(&*r), t.axis));
            }
    }
    // angular order around the centroid
    FT cx = 0, cy = 0;
    for (const P2& p : pts) {
        cx += p.x();
        cy += p.y();
    }
    // pts is not empty here: a positive and a negative corner exist, and the edge between them
    // crosses the plane.
    const P2 c(cx / int(pts.size()), cy / int(pts.size()));
    std::sort(pts.begin(), pts.end(), [&](const P2& a, const P2& b) {
        // Splits the directions around c into an upper and a lower half. The left-turn test orders
        // points consistently only within a half turn; over the full circle it would be cyclic and
        // no valid order for std::sort.
        const bool ua = a.y() > c.y() || (a.y() == c.y() && a.x() > c.x());
        const bool ub = b.y() > c.y() || (b.y() == c.y() && b.x() > c.x());
        if (ua != ub) return ua;
        return CGAL::orientation(c, a, b) == CGAL::LEFT_TURN;
    });
    return pts;
}

// The exact position of vertex i. Vertices past the end of defs, or with an empty entry, are
// explicit. A definition of another length, or one whose planes and lines do not meet in a single
// point, throws instead of returning an error text.
P3 exact_point(const CdtArrays& a, size_t i) {
    if (i >= a.defs.size() || a.defs[i].empty()) return P3(a.xyz[3 * i], a.xyz[3 * i + 1], a.xyz[3 * i + 2]);
    const std::vector<double>& d = a.defs[i];
    auto q = [&](size_t k) { return P3(d[3 * k], d[3 * k + 1], d[3 * k + 2]); };
    if (d.size() == 15) {
        const auto r = CGAL::intersection(K::Line_3(q(0), q(1)), K::Plane_3(q(2), q(3), q(4)));
        if (r)
            if (const P3* p = boost::get<P3>(&*r)) return *p;
    } else if (d.size() == 27) {
        const auto r = CGAL::intersection(K::Plane_3(q(0), q(1), q(2)), K::Plane_3(q(3), q(4), q(5)),
                                          K::Plane_3(q(6), q(7), q(8)));
        if (r)
            if (const P3* p = boost::get<P3>(&*r)) return *p;
    }
    throw std::runtime_error("implicit vertex " + std::to_string(i) + " is not one point");
}

// Links, orientation, hull convexity and volume, all exact.
std::string check_tets(const CdtArrays& a, const std::vector<P3>& pt) {
    const size_t nt = a.tet_node.size() / 4;
    // Sorted, because two tets list the corners of their shared face in different orders.
    auto corners = [&](size_t t, int f) {
        std::array<uint32_t, 3> c;
        int k = 0;
        for (int i = 0; i < 4; ++i)
            if (i != f) c[k++] = a.tet_node[4 * t + i];
        std::sort(c.begin(), c.end());
        return c;
    };
    // Plain exact sums: a long sum of lazy numbers would be evaluated by a
    // recursion as deep as the sum is long.
    using ET = K::Exact_kernel::FT;
    ET tets = 0, hull = 0;
    // Any fixed point would do: over the closed hull, the signed tets spanned from it add up to
    // the enclosed volume.
    const P3 o(0, 0, 0);
    for (size_t t = 0; t < nt; ++t) {
        const uint32_t* n = &a.tet_node[4 * t];
        for (int f = 0; f < 4; ++f) {
            const uint64_t c = a.tet_neigh[4 * t + f];
            // The range test must come first, since c is then used as an index. A slot is 4 * tet
            // + face, so slot 13 is face 1 of tet 3, and its link must lead back to 13.
            if (c >= 4 * nt || a.tet_neigh[c] != 4 * t + f) return "asymmetric link at tet " + std::to_string(t);
            if (corners(t, f) != corners(c / 4, int(c % 4))) return "linked faces differ at tet " + std::to_string(t);
        }
        if (n[3] == kGhost) {
            // hull face (n0, n1, n2): the inside on its positive side
            hull -= CGAL::exact(CGAL::determinant(pt[n[0]] - o, pt[n[1]] - o, pt[n[2]] - o));
            // Faces 0 to 2 of a ghost contain the ghost corner, so each leads to the hull face
            // across one hull edge. A vertex in the same plane is accepted, which allows flat hull
            // regions.
            for (int f = 0; f < 3; ++f) {
                const uint64_t c = a.tet_neigh[4 * t + f];
                const uint32_t d = a.tet_node[c];  // the far hull face's own vertex
                if (d == kGhost || CGAL::orientation(pt[n[0]], pt[n[1]], pt[n[2]], pt[d]) == CGAL::NEGATIVE)
                    return "hull not convex at tet " + std::to_string(t);
            }
            continue;
        }
        const FT det = CGAL::determinant(pt[n[1]] - pt[n[0]], pt[n[2]] - pt[n[0]], pt[n[3]] - pt[n[0]]);
        // Flat tets, with a zero determinant, are rejected too.
        if (det >= 0) return "finite tet " + std::to_string(t) + " not negatively oriented";
        tets -= CGAL::exact(det);
    }
    // Both sides are six times a volume, so no division is needed. Inequality points to gaps or
    // overlaps that the local tests cannot see.
    if (tets != hull) return "tet volumes do not sum to the hull's";
    return "";
}

}  // namespace

// Stops at the first failure. The tets are verified before the marks, because the later steps rely
// on linked slots naming the same face and on finite tets being properly oriented.
std::string check_conformity(const CdtArrays& a) {
    const size_t nv = a.xyz.size() / 3, nt = a.tet_node.size() / 4, nf = a.triangles.size() / 3;
    if (a.marks.size() != 4 * nt) return "marks are not sized to the tets";
    std::vector<P3> pt(nv);
    for (size_t i = 0; i < nv; ++i) pt[i] = exact_point(a, i);
    if (std::string e = check_tets(a, pt); !e.empty()) return e;
    std::vector<Tri> tri(nf);
    // Triangles at each vertex, used as a short first list of candidates for a marked face.
    std::vector<std::vector<uint32_t>> by_vertex(nv);
    for (size_t i = 0; i < nf; ++i) {
        Tri& t = tri[i];
        for (int k = 0; k < 3; ++k) {
            t.p[k] = pt[a.triangles[3 * i + k]];
            by_vertex[a.triangles[3 * i + k]].push_back(uint32_t(i));
        }
        const K::Vector_3 n = CGAL::cross_product(t.p[1] - t.p[0], t.p[2] - t.p[0]);
        const FT ax = CGAL::abs(n.x()), ay = CGAL::abs(n.y()), az = CGAL::abs(n.z());
        // Ties go to the lower axis: a normal (1, 1, 1) gives 0 and (0, 2, -3) gives 2. Coplanar
        // triangles have parallel normals and so get the same axis, which makes their areas
        // comparable.
        t.axis = ax >= ay && ax >= az ? 0 : (ay >= az ? 1 : 2);
        t.area2 = abs_area2(project(t.p[0], t.axis), project(t.p[1], t.axis), project(t.p[2], t.axis));
    }
    std::vector<K::Exact_kernel::FT> covered(nf, 0);
    auto face_of = [&](size_t t, int f, uint32_t out[3]) {
        int k = 0;
        for (int i = 0; i < 4; ++i)
            if (i != f) out[k++] = a.tet_node[4 * t + i];
    };
    for (size_t s = 0; s < 4 * nt; ++s) {
        if (!a.marks[s]) continue;
        const uint64_t other = a.tet_neigh[s];
        if (other >= 4 * nt || !a.marks[other]) return "face slot " + std::to_string(s) + " is marked on one side only";
        const size_t t = s / 4, u = other / 4;
        uint32_t fv[3];
        face_of(t, int(s % 4), fv);
        if (fv[0] == kGhost || fv[1] == kGhost || fv[2] == kGhost) return "a marked face lies at infinity";
        if (a.tet_node[4 * t + 3] == kGhost) continue;  // seen from its finite side
        // An inner face appears in two slots but may add to the coverage once: between finite tets
        // 3 and 7 only the slot of tet 3 counts. A hull face has a single finite side and counts
        // there.
        const bool count = a.tet_node[4 * u + 3] == kGhost || t < u;
        // The face must lie in the union of the coplanar constraint triangles:
        // its overlaps with them (duplicates once) add up to its own area.
        std::vector<uint32_t> cand;
        for (uint32_t v : fv) cand.insert(cand.end(), by_vertex[v].begin(), by_vertex[v].end());
        std::sort(cand.begin(), cand.end());
        // A triangle sharing two vertices with the face is listed twice, and would otherwise be
        // credited twice in parts.
        cand.erase(std::unique(cand.begin(), cand.end()), cand.end());
        // Fills out with every coplanar triangle that overlaps the face and tells whether the
        // overlaps fill it. Duplicate triangles all enter out, so each gets its own coverage, but
        // keys lets only one of them into the sum.
        auto overlaps = [&](const std::vector<uint32_t>& ids, std::vector<std::pair<uint32_t, FT>>& out) {
            out.clear();
            FT sum = 0, own = -1;
            std::set<std::array<uint32_t, 3>> keys;
            for (uint32_t i : ids) {
                const Tri& T = tri[i];
                if (!in_plane(T, pt[fv[0]]) || !in_plane(T, pt[fv[1]]) || !in_plane(T, pt[fv[2]])) continue;
                const K::Triangle_2 f2(project(pt[fv[0]], T.axis), project(pt[fv[1]], T.axis),
                                       project(pt[fv[2]], T.axis));
                if (own < 0) own = abs_area2(f2[0], f2[1], f2[2]);
                const FT o = overlap_area2(f2, K::Triangle_2(project(T.p[0], T.axis), project(T.p[1], T.axis),
                                                             project(T.p[2], T.axis)));
                if (o == 0) continue;
                out.push_back({i, o});
                std::array<uint32_t, 3> key{a.triangles[3 * i], a.triangles[3 * i + 1], a.triangles[3 * i + 2]};
                std::sort(key.begin(), key.end());
                if (keys.insert(key).second) sum += o;
            }
            // own stays -1 when no triangle is coplanar with the face, which fails here.
            return own > 0 && sum == own;
        };
        std::vector<std::pair<uint32_t, FT>> parts;
        bool inside = overlaps(cand, parts);
        // A face may lie inside a larger triangle without touching its corners, so the short list
        // can miss it. The second pass tries all triangles, and overlaps clears parts before
        // refilling it.
        if (!inside) {
            std::vector<uint32_t> all(nf);
            for (uint32_t i = 0; i < nf; ++i) all[i] = i;
            inside = overlaps(all, parts);
        }
        if (!inside) return "marked face slot " + std::to_string(s) + " does not lie in the constraint triangles";
        if (count)
            for (const auto& [i, o] : parts) covered[i] += CGAL::exact(o);
    }
    // Exact equality is required: a triangle with area2 8 and marked overlaps of 4 is reported as
    // 0.500000 covered.
    for (size_t i = 0; i < nf; ++i)
        if (covered[i] != CGAL::exact(tri[i].area2))
            return "constraint triangle " + std::to_string(i) + ": marked faces cover " +
                   std::to_string(CGAL::to_double(covered[i] / CGAL::exact(tri[i].area2))) + " of it";

    // No finite tet's interior meets a triangle's interior.
    using Box = CGAL::Box_intersection_d::Box_with_handle_d<double, 3, size_t, CGAL::Box_intersection_d::ID_EXPLICIT>;
    auto make_box = [&](std::initializer_list<uint32_t> vs, size_t id) {
        double lo[3] = {1e308, 1e308, 1e308}, hi[3] = {-1e308, -1e308, -1e308};
        for (uint32_t v : vs)
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::min(lo[k], a.xyz[3 * v + k]);
                hi[k] = std::max(hi[k], a.xyz[3 * v + k]);
            }
        for (int k = 0; k < 3; ++k) {  // implicit vertices come as estimates
            // With bounds 1 and 3 the pad is about 4e-9; the last term keeps it positive when both
            // are zero. Widening only adds pairs for the exact test.
            const double pad = 1e-9 * (std::fabs(lo[k]) + std::fabs(hi[k])) + 1e-300;
            lo[k] -= pad;
            hi[k] += pad;
        }
        return Box(CGAL::Bbox_3(lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]), id);
    };
    std::vector<Box> tet_boxes, tri_boxes;
    for (size_t t = 0; t < nt; ++t) {
        const uint32_t* n = &a.tet_node[4 * t];
        // Ghosts are left out, as their fourth corner is no index into xyz.
        if (n[3] != kGhost) tet_boxes.push_back(make_box({n[0], n[1], n[2], n[3]}, t));
        (void)n;
    }
    for (size_t i = 0; i < nf; ++i)
        tri_boxes.push_back(make_box({a.triangles[3 * i], a.triangles[3 * i + 1], a.triangles[3 * i + 2]}, i));
    std::string err;
    CGAL::box_intersection_d(tet_boxes.begin(), tet_boxes.end(), tri_boxes.begin(), tri_boxes.end(),
                             [&](const Box& tb, const Box& fb) {
                                 // The box search cannot be stopped from here, so later pairs
                                 // return at once and the first error is kept.
                                 if (!err.empty()) return;
                                 const size_t t = tb.handle(), i = fb.handle();
                                 if (a.tet_node[4 * t + 3] == kGhost) return;
                                 P3 v[4];
                                 for (int k = 0; k < 4; ++k) v[k] = pt[a.tet_node[4 * t + k]];
                                 const std::vector<P2> sec = section(v, tri[i]);
                                 if (sec.size() < 3) return;
                                 // Projected along the same axis as the section, so both polygons
                                 // lie in one 2-D frame.
                                 const std::vector<P2> tp = {project(tri[i].p[0], tri[i].axis),
                                                             project(tri[i].p[1], tri[i].axis),
                                                             project(tri[i].p[2], tri[i].axis)};
                                 if (interiors_meet(sec, tp))
                                     err = "tet " + std::to_string(t) + " meets the interior of constraint triangle " +
                                           std::to_string(i);
                             });
    return err;
}

}  // namespace kor_test
