// CGAL as the peer of the surface tests: the values the tests compare ours
// with, computed in surface_peer.cpp, the one file of this folder that
// includes CGAL's meshing and query headers (compiled once, and in the
// sanitizer build without instrumentation: kor_peer_library). Plain
// records in, plain records out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace surface_peer {

using Faces = std::vector<std::array<size_t, 3>>;

// CGAL's constrained Delaunay triangulation of the points xy (x, y pairs)
// with the segments (pairs of point ids): the areas of its components of
// finite faces flooded across edges that are no constraint, leaving out
// those that reach the infinite face (ascending); its finite face count;
// the area of the points' convex hull.
struct CdtRegions {
    std::vector<double> inner_areas;
    size_t faces = 0;
    double hull_area = 0;
};
CdtRegions cdt_regions(const std::vector<double>& xy, const std::vector<int>& segments);

// Ids of the points of xy on the segment a-b (ends included), in order from
// a, by CGAL's exact collinearity and order along the line.
std::vector<int> chain(const std::vector<double>& xy, int a, int b);

// CGAL's verdict on one closed triangle soup of the nodes (x, y, z triples):
// oriented as a soup, closed, no self-intersection, the volume it bounds
// once oriented outward (valid when all three hold).
struct Bounded {
    bool valid = false;
    bool closed = false;
    bool self_intersecting = true;
    double volume = 0;
};
Bounded bounded(const std::vector<double>& nodes, const Faces& faces);

// The volume of the convex hull of the points (x, y, z triples).
double hull_volume(const std::vector<double>& xyz);

// A closed surface given as a polygon mesh (every node a vertex, the faces
// as given): whether it is one, closed, free of self-intersections; its
// volume components; and per face whether orient_to_bound_a_volume keeps
// it as given (the face still runs along one of its old directed edges).
struct Orientation {
    bool polygon_mesh = false;
    bool closed = false;
    bool self_intersecting = true;
    size_t faces = 0;    // faces of the polygon mesh
    size_t volumes = 0;  // volume_connected_components
    std::vector<bool> kept;
};
Orientation orientation(const std::vector<double>& nodes, const Faces& faces);

// Exact squared distance from p to the triangle abc (a degenerate one: to
// its edges and corners), rounded to double.
double squared_distance(const double p[3], const double a[3], const double b[3], const double c[3]);

// One triangle surface of the nodes (the vertices the faces use) for
// queries: the side of a point, its distance, the surface's box.
class Solid {
public:
    Solid(const std::vector<double>& nodes, const std::vector<std::array<int32_t, 3>>& faces);
    ~Solid();
    Solid(Solid&&) noexcept;
    size_t refused_faces() const;  // faces the polygon mesh did not take
    bool closed() const;
    bool inside(const double p[3]) const;  // on the bounded side
    double squared_distance(const double p[3]) const;
    std::array<double, 6> box() const;  // xmin ymin zmin xmax ymax zmax

    // Whether the two surfaces or their bounded sides meet.
    friend bool overlap(const Solid& a, const Solid& b);
    // CGAL's approximate symmetric Hausdorff distance of two surfaces.
    friend double hausdorff(const Solid& a, const Solid& b);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
bool overlap(const Solid& a, const Solid& b);
double hausdorff(const Solid& a, const Solid& b);

}  // namespace surface_peer
