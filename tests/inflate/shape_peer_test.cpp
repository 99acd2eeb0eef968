// Whole inflations of closed ellipsoids, measured by CGAL's
// Polygon_mesh_processing: after the whole run (steps and finishing passes)
// the inflated surface keeps its area (or its volume) within 1 %, does not
// cut itself and has no folded face. The finishing passes alone take about
// 8 % of the area of these surfaces; the run scales every component back
// after them. The surfaces have 10,242 nodes and take steps of tau 10: with
// the default 50 (graph units), a surface this coarse shrinks by more per
// step than the 10 % a step may scale back.
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/compute_normal.h>
#include <CGAL/Polygon_mesh_processing/measure.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <CGAL/Polygon_mesh_processing/self_intersections.h>
#include <CGAL/Surface_mesh.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "inflate/kor_inflate.h"
#include "lattice.h"

namespace PMP = CGAL::Polygon_mesh_processing;
using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using SurfaceMesh = CGAL::Surface_mesh<K::Point_3>;

namespace {

SurfaceMesh cgal_mesh(const std::vector<double>& xyz, const std::vector<int32_t>& faces) {
    std::vector<K::Point_3> pts;
    for (size_t i = 0; i < xyz.size() / 3; ++i) pts.emplace_back(xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]);
    std::vector<std::array<size_t, 3>> polys;
    for (size_t f = 0; f < faces.size() / 3; ++f)
        polys.push_back({size_t(faces[3 * f]), size_t(faces[3 * f + 1]), size_t(faces[3 * f + 2])});
    SurfaceMesh sm;
    PMP::polygon_soup_to_polygon_mesh(pts, polys, sm);
    return sm;
}

// Faces whose normal points away from the normal of one of their corners
// (CGAL's vertex normals): folded over against their surroundings.
size_t folded_faces(SurfaceMesh& sm) {
    auto vn = sm.add_property_map<SurfaceMesh::Vertex_index, K::Vector_3>("v:n").first;
    auto fn = sm.add_property_map<SurfaceMesh::Face_index, K::Vector_3>("f:n").first;
    PMP::compute_normals(sm, vn, fn);
    size_t folded = 0;
    for (auto f : faces(sm))
        for (auto v : vertices_around_face(halfedge(f, sm), sm))
            if (fn[f] * vn[v] <= 0) {
                ++folded;
                break;
            }
    return folded;
}

}  // namespace

TEST(InflateShapes, EllipsoidsKeepTheirAreaOrVolumeAndDoNotSelfIntersect) {
    struct Case {
        std::string what;
        int keep;      // 1 area, 2 volume
        double bumps;  // relative radial bumps
    };
    const std::vector<Case> cases = {{"ellipsoid, area", 1, 0},
                                     {"ellipsoid, volume", 2, 0},
                                     {"bumpy ellipsoid, area", 1, 0.12},
                                     {"bumpy ellipsoid, volume", 2, 0.12}};
    size_t compared = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<double> xyz;
        std::vector<int32_t> f;
        infl_test::icosphere(5, 1.0, {0, 0, 0}, xyz, f);
        for (size_t i = 0; i < xyz.size() / 3; ++i) {
            const double x = xyz[3 * i], y = xyz[3 * i + 1], z = xyz[3 * i + 2];
            const double r = 1 + c.bumps * std::sin(6 * std::atan2(y, x)) * std::sin(5 * std::acos(z));
            xyz[3 * i] = 30 * r * x + 5;
            xyz[3 * i + 1] = 20 * r * y;
            xyz[3 * i + 2] = 12 * r * z - 3;
        }
        tn::Mesh m;
        m.nodes = xyz;
        m.tris = f;
        m.tri_labels.assign(2 * f.size() / 3, 0);
        for (size_t t = 0; t < f.size() / 3; ++t) m.tri_labels[2 * t] = 1;
        tn::InflateParams p;
        p.sets = tn::parse_inflate_sets("1");
        p.keep = c.keep;
        p.tau = 10;
        tn::InflateStats st;
        tn::inflate_mesh(m, p, st);
        ASSERT_EQ(m.surfaces.size(), 2u);
        const SurfaceMesh anat = cgal_mesh(m.surfaces[0].vertices, m.surfaces[0].faces);
        SurfaceMesh infl = cgal_mesh(m.surfaces[1].vertices, m.surfaces[0].faces);
        ASSERT_TRUE(CGAL::is_closed(infl));
        EXPECT_EQ(st.closed, 1u);
        EXPECT_EQ(st.keep_area, c.keep == 1);
        EXPECT_NEAR(CGAL::to_double(PMP::area(anat)), st.area, 1e-9 * st.area);
        EXPECT_NEAR(CGAL::to_double(PMP::volume(anat)), st.volume, 1e-9 * st.volume);
        if (c.keep == 1) EXPECT_NEAR(CGAL::to_double(PMP::area(infl)) / st.area, 1, 0.01);
        else EXPECT_NEAR(CGAL::to_double(PMP::volume(infl)) / st.volume, 1, 0.01);
        EXPECT_FALSE(PMP::does_self_intersect(infl));
        EXPECT_EQ(folded_faces(infl), 0u);
        EXPECT_EQ(st.folded, 0u);
        ++compared;
    }
    EXPECT_EQ(compared, 4u);
}
