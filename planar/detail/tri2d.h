// The working triangulation of the planar mesher: the nodes triangulated
// (coincident nodes dropped first), triangle labels from the labels their
// corners carry, the edge adjacency, the conformity repair rounds and the
// cap repair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "planar/detail/nodes2d.h"
#include "planar/kor_2d.h"
#include "planar/kor_delaunay2d.h"

namespace tn::planar_detail {

struct Triangles2D {
    std::vector<int32_t> tri;       // #T x 3 node ids, counter-clockwise
    std::vector<int32_t> label;     // #T plane, 0 = exterior
    std::vector<uint8_t> spanning;  // #T 1 = no plane common to the three corners
};

// Node i carries plane l: its own, its partner (interface and junction
// nodes) or its third plane (junction nodes).
inline bool carries(const Nodes2D& nodes, std::size_t i, int l) {
    return nodes.lab[i] == l || (nodes.type[i] != kInterior && nodes.part1[i] == l) ||
           (nodes.type[i] == kJunction && nodes.part2[i] == l);
}

// Per triangle and corner m, the triangle across the edge opposite m; -1
// none.
std::vector<int32_t> adjacency(const std::vector<int32_t>& tri);

// Drops nodes at exactly the position of an earlier node (-0.0 equal to
// 0.0), triangulates the rest without the frame and labels the triangles.
// Changes: nodes (compacted), delaunay, tris.
void triangulate(const Field& field, Nodes2D& nodes, Delaunay& delaunay, Triangles2D& tris);

// Counts of the conformity of a triangulation.
struct Conformity {
    std::size_t bad_edges = 0;  // interface edges whose ends do not both carry both planes
    std::size_t spanning = 0;   // triangles with no common plane
};

// The final count: bad interface edges, and spanning triangles of a plane
// other than 0.
Conformity count_defects(const Nodes2D& nodes, const Triangles2D& tris);

struct RepairTotals {
    std::size_t repairs = 0;  // nodes added or promoted
    int rounds = 0;           // rounds that ran to their fixes
    Conformity last;          // the defects seen by the last round
};

// Up to `rounds` rounds: project the midpoints of bad interface edges and
// the first label change along each edge of a spanning triangle onto their
// interfaces, add or promote nodes there, re-triangulate. Changes: nodes,
// delaunay, tris.
RepairTotals repair_rounds(const Field& field, const SizeField& size, int rounds, Nodes2D& nodes, Delaunay& delaunay,
                           Triangles2D& tris);

// Flips or hands to the exterior the flat triangles whose corners lie on one
// interface; returns the number changed. Changes: tris.
std::size_t repair_caps(const Nodes2D& nodes, Triangles2D& tris);

// `passes` passes over the interior nodes in index order: each moves to the
// mean of its incident (non-exterior) triangles' other corners when that
// point's dominant plane is its own and the move raises the smallest
// incident quality strictly. Changes: nodes (positions).
void smooth_interior(const Field& f, int passes, const Triangles2D& tris, Nodes2D& nodes);

// The output of the working triangulation: the triangles of a plane other
// than 0 in order, their nodes numbered by first use and mapped to world
// coordinates by the image's affine, their labels, the interface edges
// (first node, second node, L, Ln) seen once from the larger label (Ln 0
// toward the exterior), and the statistics (sizes, smallest angle, q_min,
// q_p5 and q_median of the sorted qualities, label areas). Writes mesh and
// the statistics it owns.
void write_output(const Image2D& image, const Field& f, const Nodes2D& nodes, const Triangles2D& tris, Mesh2D& mesh,
                  Mesh2DStats& stats);

// Smallest angle of a triangle, degrees.
double smallest_angle(const double* a, const double* b, const double* c);

// smallest_angle(a, b, c) where it may be at most `limit` degrees; 180 for
// a triangle whose angles are all surely above it (found from the squared
// side lengths, with a margin far above their rounding).
double smallest_angle_up_to(const double* a, const double* b, const double* c, double limit);

// 4 sqrt(3) A / (l1^2 + l2^2 + l3^2) of the triangle a, b, c (signed: 1 for
// equilateral counter-clockwise).
double quality(const double* a, const double* b, const double* c);

}  // namespace tn::planar_detail
