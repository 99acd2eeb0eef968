// The exact checks of planar_oracle.h on CGAL's predicates and its Delaunay
// triangulation, compiled once for every planar test program.
#include "planar/planar_oracle.h"

#include <CGAL/Delaunay_triangulation_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Triangulation_vertex_base_with_info_2.h>

namespace planar_oracle {

namespace {

using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using Point = K::Point_2;
using Vb = CGAL::Triangulation_vertex_base_with_info_2<int, K>;
using Tds = CGAL::Triangulation_data_structure_2<Vb>;
using Dt2 = CGAL::Delaunay_triangulation_2<K, Tds>;

Point at(const std::vector<double>& xy, int i) { return Point(xy[2 * size_t(i)], xy[2 * size_t(i) + 1]); }

// Exact: d strictly inside the circle through the counter-clockwise a, b, c.
bool in_circle(const Point& a, const Point& b, const Point& c, const Point& d) {
    return CGAL::side_of_oriented_circle(a, b, c, d) == CGAL::ON_POSITIVE_SIDE;
}

// The three frame vertices of a point set, from the triangulator's rule.
std::vector<Point> frame_of(const std::vector<double>& xy) {
    double xmin = 1e300, xmax = -1e300, ymin = 1e300, ymax = -1e300;
    for (size_t i = 0; i + 1 < xy.size(); i += 2) {
        xmin = std::min(xmin, xy[i]);
        xmax = std::max(xmax, xy[i]);
        ymin = std::min(ymin, xy[i + 1]);
        ymax = std::max(ymax, xy[i + 1]);
    }
    const double cx = (xmin + xmax) * 0.5, cy = (ymin + ymax) * 0.5;
    const double e = std::max(xmax - xmin, ymax - ymin), t = e > 1 ? 1000 * e : 1000;
    return {Point(cx - 2 * t, cy - t), Point(cx + 2 * t, cy - t), Point(cx, cy + 2 * t)};
}

}  // namespace

int orient(const std::vector<double>& xy, int a, int b, int c) {
    return int(CGAL::orientation(at(xy, a), at(xy, b), at(xy, c)));
}

// Every triangle counter-clockwise with positive area; every edge on at most
// two triangles, and on two except the listed boundary edges (pairs a < b).
void expect_manifold(const std::vector<double>& xy, const std::vector<int>& tris,
                     const std::vector<std::pair<int, int>>& boundary) {
    for (size_t t = 0; t + 2 < tris.size(); t += 3)
        ASSERT_EQ(orient(xy, tris[t], tris[t + 1], tris[t + 2]), 1) << "triangle " << t / 3;
    for (const auto& [edge, on] : edge_triangles(tris)) {
        const bool outer = std::find(boundary.begin(), boundary.end(), edge) != boundary.end();
        ASSERT_EQ(on.size(), outer ? 1u : 2u) << "edge " << edge.first << "-" << edge.second;
    }
}

// Locally Delaunay (hence Delaunay): across every interior edge the far
// corner lies on or outside the circumcircle.
void expect_empty_circles(const std::vector<double>& xy, const std::vector<int>& tris) {
    for (const auto& [edge, on] : edge_triangles(tris)) {
        if (on.size() != 2) continue;
        const int t = on[0], u = on[1];
        for (int k = 0; k < 3; ++k) {
            const int far = tris[3 * size_t(u) + size_t(k)];
            if (far == edge.first || far == edge.second) continue;
            ASSERT_FALSE(in_circle(at(xy, tris[3 * size_t(t)]), at(xy, tris[3 * size_t(t) + 1]),
                                   at(xy, tris[3 * size_t(t) + 2]), at(xy, far)))
                << "point " << far << " inside the circle of triangle " << t;
        }
    }
}

// CGAL's Delaunay triangles of the points minus those whose circumcircle
// holds a frame vertex.
std::vector<Tri> cgal_without_frame_circles(const std::vector<double>& xy) {
    std::vector<std::pair<Point, int>> pts;
    for (int i = 0; i < int(xy.size() / 2); ++i) pts.emplace_back(at(xy, i), i);
    const Dt2 dt(pts.begin(), pts.end());
    const std::vector<Point> frame = frame_of(xy);
    std::vector<int> kept;
    for (auto f = dt.finite_faces_begin(); f != dt.finite_faces_end(); ++f) {
        bool holds = false;
        for (const Point& v : frame)
            holds = holds || in_circle(f->vertex(0)->point(), f->vertex(1)->point(), f->vertex(2)->point(), v);
        if (!holds) kept.insert(kept.end(), {f->vertex(0)->info(), f->vertex(1)->info(), f->vertex(2)->info()});
    }
    return canonical(kept);
}

}  // namespace planar_oracle
