// The working state of one Builder::face call: the loops in the parameter
// plane, the area list handed to the triangulation and the alignment
// centre. Everything here lives for one face.
#pragma once

#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "step/detail/step_builder.h"

namespace tn::step {

// One loop mapped into the parameter plane with its windings.
struct Mapped {
    Loop pts;
    double wu = 0, wv = 0;  // winding in u and v: 0 or about one period
};


// The points of one face in working coordinates, merged by quantised key.
struct PointSet {
    double su = 1, sv = 1, q = 1;
    std::vector<double> xy;
    std::vector<int32_t> node;
    std::map<std::pair<long long, long long>, int32_t> index;

    int32_t add_point(double u, double v, int32_t n) {
        const double x = su * u, y = sv * v;
        const std::pair<long long, long long> key{std::llround(x / q), std::llround(y / q)};
        const auto [it, fresh] = index.emplace(key, int32_t(node.size()));
        if (fresh) {
            xy.push_back(x), xy.push_back(y);
            node.push_back(n);
        }
        return it->second;
    }
};


struct FaceWork {
    Builder& builder;
    const sg::Surf& surf;
    const std::vector<int32_t>& points;  // vertex-loop nodes of the face
    bool sense;                          // face normal along dS/du x dS/dv
    std::vector<int32_t>& out;           // triangles appended here
    std::string& reason;                 // failure text

    FaceWork(Builder& b, const sg::Surf& s, const std::vector<int32_t>& pts, bool sns, std::vector<int32_t>& o,
             std::string& why)
        : builder(b), surf(s), points(pts), sense(sns), out(o), reason(why) {}

    double Pu = 0, Pv = 0;        // periods, 0 when not periodic
    std::vector<Loop> mapped;     // every input loop after pole expansion
    std::vector<Loop> area;       // closed polygons that bound area
    double centre = 0;            // alignment centre in u
    bool centre_set = false;

    bool run(const std::vector<std::vector<int32_t>>& loops);
    bool fail(const std::string& why);

    // Round loop pts (winding W) cut open at coordinate c.
    Loop open_loop(const Loop& pts, double W, double c, bool along_v) const;
    // Points strictly between a and b with shared seam nodes in ids.
    void bridge_points(const UV& a, const UV& b, Loop& out, std::vector<int32_t>& ids);
    bool join_two(const Mapped& a, const Mapped& b);
    bool cap_one(const Mapped& r);
    void align_u();
    bool spans_periods(const Loop& l) const;

    // Whole closed surface less its holes: moves the holes into one
    // parameter rectangle and appends the rectangle's border loop.
    void whole_surface();
    int32_t pole_node(double u_s, double v);

    // Triangulates the area list onto the builder's nodes.
    bool triangulate();
    void add_lattice(PointSet& ps, const std::vector<std::vector<int32_t>>& polygons,
                     const std::vector<int>& segments, double u_lo, double v_lo, double Du, double Dv);
};

}  // namespace tn::step
