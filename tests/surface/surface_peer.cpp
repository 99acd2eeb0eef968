// CGAL's side of the surface tests (surface_peer.h).
#include "surface_peer.h"

#include <CGAL/AABB_face_graph_triangle_primitive.h>
#include <CGAL/AABB_traits.h>
#include <CGAL/AABB_tree.h>
#include <CGAL/Constrained_Delaunay_triangulation_2.h>
#include <CGAL/Exact_predicates_exact_constructions_kernel.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_2_algorithms.h>
#include <CGAL/Polygon_mesh_processing/connected_components.h>
#include <CGAL/Polygon_mesh_processing/distance.h>
#include <CGAL/Polygon_mesh_processing/intersection.h>
#include <CGAL/Polygon_mesh_processing/measure.h>
#include <CGAL/Polygon_mesh_processing/orient_polygon_soup.h>
#include <CGAL/Polygon_mesh_processing/orientation.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <CGAL/Polygon_mesh_processing/self_intersections.h>
#include <CGAL/Side_of_triangle_mesh.h>
#include <CGAL/Surface_mesh.h>
#include <CGAL/Triangulation_face_base_with_info_2.h>
#include <CGAL/Triangulation_vertex_base_with_info_2.h>
#include <CGAL/convex_hull_2.h>
#include <CGAL/convex_hull_3.h>

#include <algorithm>
#include <iterator>
#include <map>

namespace surface_peer {

namespace {

namespace PMP = CGAL::Polygon_mesh_processing;
using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using Point2 = K::Point_2;
using SurfaceMesh = CGAL::Surface_mesh<K::Point_3>;
using Primitive = CGAL::AABB_face_graph_triangle_primitive<SurfaceMesh>;
using Tree = CGAL::AABB_tree<CGAL::AABB_traits<K, Primitive>>;
using Vb = CGAL::Triangulation_vertex_base_with_info_2<int, K>;
using Fb = CGAL::Constrained_triangulation_face_base_2<K, CGAL::Triangulation_face_base_with_info_2<int, K>>;
using Tds = CGAL::Triangulation_data_structure_2<Vb, Fb>;
using Cdt = CGAL::Constrained_Delaunay_triangulation_2<K, Tds, CGAL::Exact_predicates_tag>;

// Point i takes entries 2i and 2i + 1, so id 3 reads xy[6] and xy[7]. Nothing checks the range.
Point2 at(const std::vector<double>& xy, int i) { return Point2(xy[2 * size_t(i)], xy[2 * size_t(i) + 1]); }

std::vector<K::Point_3> points_of(const std::vector<double>& xyz) {
    std::vector<K::Point_3> points;
    // Points keep their input order and duplicates stay, so point i is still node i. A trailing
    // incomplete triple is ignored.
    for (size_t i = 0; i + 2 < xyz.size(); i += 3) points.emplace_back(xyz[i], xyz[i + 1], xyz[i + 2]);
    return points;
}

}  // namespace

// Builds the triangulation, then floods its finite faces, using each face's info as the number of
// its component.
CdtRegions cdt_regions(const std::vector<double>& xy, const std::vector<int>& segments) {
    Cdt cdt;
    std::vector<Cdt::Vertex_handle> v;
    for (int i = 0; i < int(xy.size() / 2); ++i) {
        // Inserting a point that coincides with an earlier one returns the existing vertex, so v
        // still has one handle per point id.
        v.push_back(cdt.insert(at(xy, i)));
        v.back()->info() = i;
    }
    for (size_t s = 0; s + 1 < segments.size(); s += 2)
        if (segments[s] != segments[s + 1]) cdt.insert_constraint(v[size_t(segments[s])], v[size_t(segments[s + 1])]);
    CdtRegions r;
    r.faces = cdt.number_of_faces();
    // Marks each face, the infinite ones included, as unvisited. This has to follow the last
    // insertion, since insertions create and replace faces.
    for (auto f = cdt.all_faces_begin(); f != cdt.all_faces_end(); ++f) f->info() = -1;
    int count = 0;
    for (auto f = cdt.finite_faces_begin(); f != cdt.finite_faces_end(); ++f) {
        if (f->info() >= 0) continue;
        double sum = 0;
        bool outer = false;
        std::vector<Cdt::Face_handle> stack{f};
        // A face is numbered when it is pushed, not when it is popped, so it enters the stack once
        // and its area is summed once.
        f->info() = count;
        while (!stack.empty()) {
            const Cdt::Face_handle g = stack.back();
            stack.pop_back();
            sum += CGAL::area(g->vertex(0)->point(), g->vertex(1)->point(), g->vertex(2)->point());
            for (int k = 0; k < 3; ++k) {
                // Index k names the edge opposite vertex k, and neighbor(k) lies across that same
                // edge.
                if (g->is_constrained(k)) continue;
                const Cdt::Face_handle h = g->neighbor(k);
                // Reaching the outside only sets the flag. Stopping the flood here would leave the
                // rest of the component unnumbered, to be picked up later as a region of its own.
                if (cdt.is_infinite(h)) outer = true;
                else if (h->info() < 0) {
                    h->info() = count;
                    stack.push_back(h);
                }
            }
        }
        ++count;
        if (!outer) r.inner_areas.push_back(sum);
    }
    std::sort(r.inner_areas.begin(), r.inner_areas.end());
    std::vector<Point2> pts, hull;
    for (int i = 0; i < int(xy.size() / 2); ++i) pts.push_back(at(xy, i));
    CGAL::convex_hull_2(pts.begin(), pts.end(), std::back_inserter(hull));
    // convex_hull_2 returns the corners counterclockwise, which makes the area positive.
    r.hull_area = CGAL::polygon_area_2(hull.begin(), hull.end(), K());
    return r;
}

std::vector<int> chain(const std::vector<double>& xy, int a, int b) {
    std::vector<int> on{a};
    // Collinearity is tested first because the order test presupposes it. The strict order drops
    // points beyond the ends as well as duplicates of a or b.
    for (int i = 0; i < int(xy.size() / 2); ++i)
        if (i != a && i != b && CGAL::collinear(at(xy, a), at(xy, i), at(xy, b)) &&
            CGAL::collinear_are_strictly_ordered_along_line(at(xy, a), at(xy, i), at(xy, b)))
            on.push_back(i);
    // Only the points after a are sorted, and b is appended afterwards. With a at x = 0, p at 1
    // and q at 3, p comes first because it lies strictly between a and q.
    std::sort(on.begin() + 1, on.end(), [&](int p, int q) {
        return CGAL::collinear_are_strictly_ordered_along_line(at(xy, a), at(xy, p), at(xy, q));
    });
    on.push_back(b);
    return on;
}

// Each check is the precondition of the next, so the function returns at the first that fails. For
// an open surface self_intersecting keeps its default of true, which then means untested.
Bounded bounded(const std::vector<double>& nodes, const Faces& faces) {
    // Only the nodes the faces use: CGAL's orientation wants no lone vertex.
    std::vector<K::Point_3> points;
    // Maps a node id to its compact index in order of first use: a first face {7, 2, 9} becomes
    // {0, 1, 2}.
    std::map<size_t, size_t> used;
    Faces soup = faces;
    for (auto& f : soup)
        for (size_t& v : f) {
            const auto [it, fresh] = used.emplace(v, points.size());
            if (fresh) points.emplace_back(nodes[3 * v], nodes[3 * v + 1], nodes[3 * v + 2]);
            v = it->second;
        }
    Bounded b;
    // May append duplicated points where the soup is not manifold, which is why points is not
    // const. The conversion below needs a consistently oriented soup.
    PMP::orient_polygon_soup(points, soup);
    SurfaceMesh sm;
    PMP::polygon_soup_to_polygon_mesh(points, soup, sm);
    b.closed = CGAL::is_closed(sm);
    if (!b.closed) return b;
    b.self_intersecting = PMP::does_self_intersect(sm);
    if (b.self_intersecting) return b;
    PMP::orient_to_bound_a_volume(sm);
    b.volume = CGAL::to_double(PMP::volume(sm));
    b.valid = true;
    return b;
}

// The points must span three dimensions, since the volume is defined only for a closed hull.
double hull_volume(const std::vector<double>& xyz) {
    const std::vector<K::Point_3> points = points_of(xyz);
    SurfaceMesh hull;
    CGAL::convex_hull_3(points.begin(), points.end(), hull);
    return CGAL::to_double(PMP::volume(hull));
}

// Unlike bounded, this leaves the winding of the soup alone, because kept has to describe the
// faces as the caller gave them.
Orientation orientation(const std::vector<double>& nodes, const Faces& faces) {
    Orientation o;
    const std::vector<K::Point_3> points = points_of(nodes);
    Faces soup = faces;
    // This also fails when two neighbours run along their shared edge in the same direction, so
    // inconsistent winding ends here.
    o.polygon_mesh = PMP::is_polygon_soup_a_polygon_mesh(soup);
    if (!o.polygon_mesh) return o;
    SurfaceMesh sm;
    PMP::polygon_soup_to_polygon_mesh(points, soup, sm);
    o.faces = sm.number_of_faces();
    o.closed = CGAL::is_closed(sm);
    if (!o.closed) return o;
    o.self_intersecting = PMP::does_self_intersect(sm);
    if (o.self_intersecting) return o;
    auto volume_id = sm.add_property_map<SurfaceMesh::Face_index, std::size_t>("f:v").first;
    o.volumes = PMP::volume_connected_components(sm, volume_id);
    o.kept.assign(sm.number_of_faces(), false);
    // Orienting reverses faces in place, so the old directed edges have to be copied first. Face
    // and vertex indices stay the same in both meshes.
    const SurfaceMesh before = sm;
    PMP::orient_to_bound_a_volume(sm);
    for (auto f : sm.faces()) {
        // One old edge decides: face 0, 1, 2 has 0->1, while its reverse has 0->2, 2->1 and 1->0.
        // All three new edges are compared because the face's first halfedge may have changed.
        const auto g = before.halfedge(f);
        bool same = false;
        for (auto h : CGAL::halfedges_around_face(sm.halfedge(f), sm))
            same = same || (sm.source(h) == before.source(g) && sm.target(h) == before.target(g));
        o.kept[size_t(f)] = same;
    }
    return o;
}

// Doubles convert to the exact kernel without loss, so the only rounding is in to_double.
double squared_distance(const double p[3], const double a[3], const double b[3], const double c[3]) {
    using E = CGAL::Exact_predicates_exact_constructions_kernel;
    const E::Triangle_3 t(E::Point_3(a[0], a[1], a[2]), E::Point_3(b[0], b[1], b[2]), E::Point_3(c[0], c[1], c[2]));
    const E::Point_3 q(p[0], p[1], p[2]);
    if (!t.is_degenerate()) return CGAL::to_double(CGAL::squared_distance(q, t));
    // A triangle with collinear corners is the union of its edges, so the smallest edge distance
    // is the answer.
    return std::min({CGAL::to_double(CGAL::squared_distance(q, E::Segment_3(t[0], t[1]))),
                     CGAL::to_double(CGAL::squared_distance(q, E::Segment_3(t[1], t[2]))),
                     CGAL::to_double(CGAL::squared_distance(q, E::Segment_3(t[2], t[0]))),
                     CGAL::to_double(CGAL::squared_distance(q, t[0]))});
}

// The tree refers to sm and side refers to the tree, so the member order matters: destruction runs
// in reverse. Living on the heap, the mesh keeps its address when a Solid is moved.
struct Solid::Impl {
    SurfaceMesh sm;
    size_t refused = 0;
    std::unique_ptr<Tree> tree;
    std::unique_ptr<CGAL::Side_of_triangle_mesh<SurfaceMesh, K>> side;
};

Solid::Solid(const std::vector<double>& nodes, const std::vector<std::array<int32_t, 3>>& faces)
    : impl_(std::make_unique<Impl>()) {
    SurfaceMesh& sm = impl_->sm;
    std::map<int32_t, SurfaceMesh::Vertex_index> vs;
    for (const auto& f : faces)
        for (int32_t i : f)
            if (!vs.count(i))
                vs[i] = sm.add_vertex(K::Point_3(nodes[3 * size_t(i)], nodes[3 * size_t(i) + 1], nodes[3 * size_t(i) + 2]));
    // add_face returns the null face when a triangle would break the manifold structure; each such
    // refusal adds one to the count.
    for (const auto& f : faces) impl_->refused += sm.add_face(vs[f[0]], vs[f[1]], vs[f[2]]) == SurfaceMesh::null_face();
    // Built only after the last face is added, since the tree takes its triangles from the face
    // range as it stands now.
    impl_->tree = std::make_unique<Tree>(CGAL::faces(sm).first, CGAL::faces(sm).second, sm);
    impl_->tree->accelerate_distance_queries();
    impl_->side = std::make_unique<CGAL::Side_of_triangle_mesh<SurfaceMesh, K>>(*impl_->tree);
}

Solid::~Solid() = default;
// Leaves the source without an Impl, so it may only be destroyed afterwards, not queried.
Solid::Solid(Solid&&) noexcept = default;

size_t Solid::refused_faces() const { return impl_->refused; }

bool Solid::closed() const { return CGAL::is_closed(impl_->sm); }

// A point exactly on the surface counts as not inside. The answer is meaningful only when closed()
// holds.
bool Solid::inside(const double p[3]) const {
    return (*impl_->side)(K::Point_3(p[0], p[1], p[2])) == CGAL::ON_BOUNDED_SIDE;
}

double Solid::squared_distance(const double p[3]) const {
    return impl_->tree->squared_distance(K::Point_3(p[0], p[1], p[2]));
}

std::array<double, 6> Solid::box() const {
    const CGAL::Bbox_3 b = impl_->tree->bbox();
    return {b.xmin(), b.ymin(), b.zmin(), b.xmax(), b.ymax(), b.zmax()};
}

// The bounded-side options catch a solid lying wholly within the other, where the surfaces never
// touch. Setting them for both covers either nesting, and both surfaces must be closed.
bool overlap(const Solid& a, const Solid& b) {
    return PMP::do_intersect(a.impl_->sm, b.impl_->sm, CGAL::parameters::do_overlap_test_of_bounded_sides(true),
                             CGAL::parameters::do_overlap_test_of_bounded_sides(true));
}

// The distance is estimated from sample points on both surfaces, so compare it with a tolerance.
double hausdorff(const Solid& a, const Solid& b) {
    return PMP::approximate_symmetric_Hausdorff_distance<CGAL::Sequential_tag>(a.impl_->sm, b.impl_->sm);
}

}  // namespace surface_peer
