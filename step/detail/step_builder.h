// The tessellation state of one STEP read: the node list, every B-rep
// vertex as one node and every edge as one node polyline (made the first
// time a face names it, reused node for node by the other face), and the
// face tessellation in the parameter plane of the face's surface.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "step/detail/step_model.h"
#include "step/kor_step.h"

namespace tn::step {

// Longest polyline of one edge, in segments: a tolerance far below the
// curve's size cannot make an edge of millions of nodes.
constexpr size_t kMaxEdgeSegments = 65536;

// One point of a face loop in the parameter plane.
struct UV {
    double u = 0, v = 0;
    int32_t node = -1;  // builder node index
    bool pole = false;  // u undefined here (sphere pole, cone apex, pole row)
};

using Loop = std::vector<UV>;

struct Builder {
    Model* model = nullptr;
    const StepOptions* options = nullptr;
    double tol = 0;     // chord tolerance, mm
    double angle = 0;   // largest turn, radians
    double size = 0;    // largest segment, mm; <= 0 = no cap
    std::vector<double> nodes;   // 3 per node, mm
    std::vector<int32_t> tris;   // 3 node ids per triangle
    std::vector<int32_t> labels; // (inner, outer) per triangle
    std::unordered_map<long, int32_t> vertices;             // VERTEX_POINT -> node
    std::unordered_map<long, std::vector<int32_t>> edges;   // EDGE_CURVE -> polyline

    int32_t add(const sg::Vec3& p);
    sg::Vec3 at(int32_t node) const { return {nodes[3 * size_t(node)], nodes[3 * size_t(node) + 1], nodes[3 * size_t(node) + 2]}; }
    // The node of the VERTEX_POINT v refers to. Throws "<path>: ...".
    int32_t vertex(const Val& v);
    // The polyline of an EDGE_CURVE, from its start vertex to its end.
    const std::vector<int32_t>& edge(long number);
    // Curve parameters from t0 to t1 by chord tolerance, turn angle and
    // size cap; depth 0 is the top call.
    void sample(const sg::Curve& curve, double t0, double t1, int depth, std::vector<double>& ts);
    // Triangulates one face; false with reason set when it cannot.
    bool face(const sg::Surf& surf, const std::vector<std::vector<int32_t>>& loops,
              const std::vector<int32_t>& points, bool sense, std::vector<int32_t>& out, std::string& reason);

  private:
    void sample_piece(const sg::Curve& c, double ta, double tb, int depth, std::vector<double>& ts);
};

// The angle step whose chord deviates tol from a circle of radius rho,
// stable when tol / rho is below the rounding of 1.
double chord_step(double tol, double rho);

// Periodic difference: d reduced into (-P/2, P/2].
double wrap(double d, double P);

// Seam position along a periodic coordinate, farthest from every loop's
// range [lo, hi] (the pairs of ranges); 0 when every candidate is covered.
double free_seam(const std::vector<std::pair<double, double>>& ranges, double P);

// Point-in-polygons by the even-odd rule over every polygon of xy (pairs).
bool even_odd(const std::vector<double>& xy, const std::vector<std::vector<int32_t>>& polygons, double px, double py);

}  // namespace tn::step
