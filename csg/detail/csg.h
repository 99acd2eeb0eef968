// The exact-surface builder of a shape scene: every primitive (sphere, box,
// cylinder, cone or frustum, torus) becomes parametric patches, pieces of a
// tn::sg surface over a rectangle of its (u, v) plane, bounded by four
// sampled side edges that neighbouring patches share node for node. Flat
// patches that lie in one plane are grouped into one unit; every curved
// patch is a unit of its own. The stages after this one (crossing curves,
// the edge network, triple points, the unit tessellation) work on the same
// Csg record.
//
// Nodes are only appended while the surface is built; nothing here merges
// them. Lengths are in the scene's units, angles in radians.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "csg/kor_csgsurf.h"
#include "shapes/kor_shapes.h"
#include "step/kor_sg.h"

namespace tn::csg {

using sg::Vec3;

// Primitive type numbers of a primitive code (entry 1).
constexpr int32_t kSphere = 1, kBox = 2, kCylinder = 3, kTorus = 6, kCone = 8;

// Double-precision parameters of one primitive, read from its code.
struct Prim {
    int32_t type = 0;       // code type; 0 when the code is too short to hold one
    Vec3 a{0, 0, 0};        // sphere / torus centre, box first corner, cylinder / cone c0
    Vec3 b{0, 0, 0};        // box second corner, cylinder / cone c1; else 0
    Vec3 axis{0, 0, 1};     // unit(b - a) for box, cylinder, cone ((0, 0, 1) when len is 0); torus unit axis
    double r0 = 0;          // sphere radius, radius at c0, torus major radius
    double r1 = 0;          // radius at c1 (cylinder: the radius), torus minor radius
    double len = 0;         // |b - a| for box, cylinder, cone
};

// The record of a primitive code; any code gives one (see Prim's fields).
Prim prim_from_code(const std::vector<float>& code);

// One side of a patch: a straight segment of a surface's parameter plane,
// sampled into nodes.
struct Edge {
    sg::Surf surf;                 // own copy of the surface it lies on
    double ua = 0, va = 0;         // parameter point at t = 0
    double ub = 0, vb = 0;         // parameter point at t = 1
    bool degenerate = false;       // collapsed into one point (pole, apex, disc centre)
    std::vector<double> params;    // ascending t in [0, 1], one per node; [0] when degenerate
    std::vector<int32_t> nodes;    // node at each parameter; first = start node, last = end node

    // The point of the surface at (ua + t (ub - ua), va + t (vb - va)).
    Vec3 at(double t) const;
};

// Side numbers of a patch: 0 = v = vlo, 1 = u = uhi, 2 = v = vhi, 3 = u = ulo.
struct Patch {
    sg::Surf surf;                     // own copy of its surface
    double ulo = 0, uhi = 0;           // parameter range in u
    double vlo = 0, vhi = 0;           // parameter range in v
    int32_t prim = -1;                 // owning primitive
    std::array<int32_t, 4> edges{};    // side edges, by side number
    std::array<bool, 4> rev{};         // side's edge runs against increasing u (sides 0, 2) or v (1, 3)
    Vec3 lo{0, 0, 0}, hi{0, 0, 0};     // padded axis-aligned box
};

// The shape of an edge (Csg::geo).
struct EdgeGeo {
    bool straight = true;
    Vec3 a{0, 0, 0}, b{0, 0, 0};   // points at t = 0 and t = 1
    Vec3 centre{0, 0, 0};          // arc centre; 0 when straight
    double radius = 0;             // arc radius; 0 when straight
};

// One traced crossing curve.
struct Chain {
    int32_t a = -1;                // primitive it was traced on (the lower index of the pair)
    int32_t b = -1;                // the other primitive
    std::vector<int32_t> nodes;    // node ids in curve order, >= 2; closed: last == first
    double cell = 0;               // longest cell diagonal of the grid that traced it; 0 = not known
};

struct Csg {
    // Patches tessellated together: one curved patch, or the flat patches of one plane.
    struct Unit {
        std::vector<int32_t> patches;                // first = seed patch
        bool planar = false;                         // plane (1) or polar plane (9) patches
        Vec3 origin{0, 0, 0};                        // planar: seed surface's frame origin
        Vec3 xaxis{1, 0, 0};                         // planar: seed frame x (the unit's u)
        Vec3 yaxis{0, 1, 0};                         // planar: seed frame y (the unit's v)
        Vec3 normal{0, 0, 1};                        // planar: unit(xaxis x yaxis), 0 when that is 0
        std::set<std::pair<int32_t, int32_t>> skip;  // (smaller, larger) node pairs unit_segs leaves out
    };
    // One crossing-curve segment on a unit.
    struct Seg {
        int32_t chain = -1;   // index into chains
        uint64_t index = 0;   // runs from nodes[index] to nodes[index + 1] of the chain
        int32_t patch = -1;   // patch of the unit that holds both ends
    };

    const ShapeScene& scene;
    CsgSurfOptions options;            // the caller's, unchanged
    std::vector<double> nodes;         // 3 doubles per node
    std::vector<Edge> edges;
    std::vector<Patch> patches;        // in creation order
    std::vector<Chain> chains;
    std::vector<float> program;        // scene program; origin, blend, gap and brick table zeroed
    int32_t nprim = 0;
    int32_t nlab = 0;
    double scale = 1;                  // domain diagonal; 1 when that is 0
    double tol = 0;                    // chord tolerance in use
    double size = 0;                   // edge-length cap; <= 0 = none
    double angle = 0;                  // largest turn, radians, in [1, 60] degrees
    double eps = 1e-7;                 // two points closer than this are one
    CsgSurfStats stats;
    std::vector<Prim> prims;           // one per primitive
    std::vector<Unit> units;
    std::vector<int32_t> unit_of;      // unit of each patch
    std::vector<int32_t> triple_nodes;
    // Seconds spent in march and in import by trace_curves (steady clock),
    // for the benchmark's per-stage figures.
    double march_seconds = 0, import_seconds = 0;
    // march's sample grids (values, points, the coarser grid's values),
    // kept between calls so that a fine grid is not allocated and cleared
    // afresh for every patch and round; only sampled entries are read.
    struct MarchScratch {
        std::vector<double> grid, coarse;
        std::unique_ptr<Vec3[]> at;   // left uninitialised: a fine grid's points are mostly not sampled
        size_t at_size = 0;
    } scratch;

    Csg(const ShapeScene& s, const CsgSurfOptions& o) : scene(s), options(o) {}

    // Tolerances, prims, the program copy and the primitive count; throws
    // "exact surface: no primitives" for a scene without primitive codes.
    void set_up();
    // build_primitive for every primitive, then the patch count and unit_of.
    void build_patches();
    // Groups the patches into units, visiting them in order.
    void build_units();

    // Patches, edges and nodes of primitive k; throws on a primitive it
    // cannot build (unknown code, unsupported type, degenerate shape).
    void build_primitive(int32_t k);
    int32_t add(const Vec3& p);
    // A side edge sampled by chord deviation, turn and the length cap (the
    // scene's, or `longest` when that is smaller or the scene has none).
    int32_t edge(const sg::Surf& s, double ua, double va, double ub, double vb, int32_t start, int32_t end,
                 bool degenerate, double longest = 0);
    // The lattice step of a curved unit whose surface has radius r: an
    // equilateral triangle of that side on a sphere of radius r strays tol
    // / 2 at its middle (sqrt(3 tol r)); at most r times the turn angle.
    double lattice_step(double r) const;
    void patch(const sg::Surf& s, double ulo, double uhi, double vlo, double vhi, int32_t prim,
               const std::array<int32_t, 4>& sides, const std::array<bool, 4>& rev);
    // The flat disc closing a cylinder or cone end: rim[0] is the half-circle
    // edge for u in [0, pi], rim[1] the one for [pi, 2 pi].
    void cap(int32_t prim, const sg::Frame& f, double r, const std::array<int32_t, 2>& rim, int32_t q0, int32_t qpi);
    void box(int32_t prim, const Vec3& lo, const Vec3& hi);
    static sg::Frame frame_z(const Vec3& o, const Vec3& d);
    // Bisection of [t0, t1] of edge e; appends the accepted interval ends to out.
    void sample(const Edge& e, double t0, double t1, const Vec3& p0, const Vec3& p1, int depth, double cap,
                std::vector<double>& out);
    // The node of edge e at point p (parameter t), made and inserted if needed.
    int32_t on_edge(int32_t e, double t, const Vec3& p);
    EdgeGeo geo(const Edge& e) const;
    // Whether the sampled grid of `other` over a patch surface misses a
    // crossing between its samples (csg_march.cpp).
    bool hides_crossing(const sg::Surf& S, int32_t other, const std::vector<double>& grid,
                        const Vec3* at, int nu, int nv, double t, double du, double dv, double ulo,
                        double vlo) const;
    bool narrow(const std::vector<double>& grid, const Vec3* at, int nu, int nv, double& wu0, double& wu1,
                double& wv0, double& wv1) const;
    double fprim(int32_t j, const Vec3& p) const;
    // Which of primitive j's smooth faces gives fprim at p: a box face
    // (2 axis + 1 on the upper side), a cylinder's or cone's side (0) or
    // end (1 at c0, 2 at c1); 0 for a sphere or torus.
    int fprim_part(int32_t j, const Vec3& p) const;
    // Whether primitive j is a box and p lies within d of one of its edges.
    bool near_box_edge(int32_t j, const Vec3& p, double d) const;
    static double seg_dist(const Vec3& p, const Vec3& a, const Vec3& b);

    // Parameters of p on a patch folded into its rectangle; whether p lies
    // on the patch. Always writes u and v.
    bool locate(const Patch& q, const Vec3& p, double& u, double& v) const;
    // Whether patch k holds p: it locates there and no rival patch of the
    // same primitive holds it much more closely (flat: a flat patch
    // against flat patches only, a curved one has no rivals; all: any
    // patch against all).
    enum class Rivals { flat, all };
    bool holds_node(int32_t k, const Vec3& p, Rivals rivals) const;
    // The crossing-curve segments on a unit, by chain, then by index.
    std::vector<Seg> unit_segs(const Unit& unit) const;
    // Whether segments a-b and c-d cross in both interiors.
    static bool cross2(double ax, double ay, double bx, double by, double cx, double cy, double dx, double dy);
    // The unit's surface (its patch's, or the plane of a planar unit) and the
    // parameters of p on it.
    sg::Surf unit_surf(const Unit& unit) const;
    void unit_uv(const Unit& unit, const Vec3& p, double& u, double& v) const;

    // Crossing curves (csg_march.cpp). march traces the zero line of
    // primitive `other` over patch `patch` and appends one chain per curve;
    // it throws, before adding anything, when the two surfaces lie on each
    // other. import puts a node on b's side edge wherever the chain passes
    // from one patch of b to another.
    void march(int32_t patch, int32_t other);
    void import(Chain& chain);
    struct Crossing {
        int32_t edge = -1;
        double t = 0;
        Vec3 at{0, 0, 0};
    };
    // Where primitive a's surface crosses edge e between parameters t0
    // and t1; crossings within a few eps of P or Q are left out unless
    // near_ends is set.
    void edge_crossings(int32_t e, int32_t a, const Vec3& P, const Vec3& Q, std::vector<Crossing>& out,
                        bool near_ends = false, double t0 = 0, double t1 = 1) const;
    // The parameter range of edge e, one sample wide beyond each end,
    // between its samples nearest P and Q.
    std::pair<double, double> edge_window(int32_t e, const Vec3& P, const Vec3& Q) const;
    bool on_the_way(const Crossing& x, const std::vector<Crossing>& all, const Vec3& P, const Vec3& Q, double cell) const;

    // The driver's stages between the units and the edge network
    // (csg_curves.cpp): march and import for every primitive pair whose
    // boxes meet (fills stats.curves), the thinning of every chain, and the
    // one-line-per-chain listing.
    void trace_curves();
    void simplify_chains();
    // The thinning tolerance of one chain: tol, or less for a thin closed curve.
    double chain_tolerance(const Chain& c) const;
    // Whether the chord a-b bows more than tol from itself when drawn
    // straight in the parameter plane of one of the curved patches listed;
    // mid (if given) gets that patch's point at the middle of the image.
    bool bends(const std::vector<int32_t>& curved, const Vec3& a, const Vec3& b, Vec3* mid = nullptr) const;
    // Moves p onto the crossing curve of primitives a and b; false when
    // Newton's method fails there.
    bool onto_curve(int32_t a, int32_t b, Vec3& p) const;
    // Splits the chain's segments that bow in a curved patch's parameter
    // plane at points of the curve (curved: the curved patches by primitive).
    void refine_bends(Chain& c, const std::vector<std::vector<int32_t>>& curved);
    void list_chains(std::FILE* out) const;

    // The edge network (csg_network.cpp), run in this order: chains onto
    // the side edges of their primitives, side edges of coplanar patches
    // against each other, chain segments against those edges, duplicate
    // chain segments into the units' skip sets.
    void merge_edges();
    void junctions();
    void side_splits();
    void dedup();
    // Halves the curved side edges of planar units that a curve's segment
    // crosses only because the edge's polyline cuts inside its arc.
    void clear_rims();

    // Triple points (csg_triples.cpp): where two crossing curves of a unit's
    // primitive with two others cross on the unit, the point on all three
    // surfaces becomes a node of both curves; triple nodes close to another
    // chain of the same two primitives are then put into it.
    void triples();
    void snap_triples();
    // Newton's method from (u, v) for S(u, v) on primitives g and h.
    bool solve_triple(const sg::Surf& s, int32_t g, int32_t h, double& u, double& v) const;
    // Puts node n into a chain's nodes beside the nearest segment near k.
    void insert_node(std::vector<int32_t>& chain, size_t k, int32_t n) const;
    // Whether x lies past an end of an open chain (its nearest point on
    // the chain is that end, farther than eps).
    bool past_end(const std::vector<int32_t>& chain, const Vec3& x) const;
    // The first chain node within eps of x, or -1.
    int32_t node_near(const Vec3& x) const;

    // Unit tessellation and the finish (csg_tessellate.cpp). tessellate
    // appends three Csg nodes and (first, second) labels per kept triangle,
    // the normal pointing from the first label into the second; throws the
    // planar triangulator's error when constraints cross.
    struct Layout;
    void tessellate(const Unit& unit, std::vector<int32_t>& tris, std::vector<int32_t>& labels);
    bool on_unit(const Unit& unit, const Vec3& p) const;
    // The distance at which the labels behind and in front of a piece's
    // point p on the unit are probed.
    double probe_offset(const Unit& unit, const Vec3& p) const;
    // Lattice cells across extents w and ht at edge length h: floor(extent
    // / h), at least 1, both cut by 3/4 steps to at most 40,000 cells;
    // worked in double, so no quotient overflows.
    static std::pair<int64_t, int64_t> lattice(double w, double ht, double h);
    // Box faces get their node coordinates within eps made exact.
    void snap_box_faces();
    // Merges nodes within eps and drops triangles that collapse or repeat;
    // a triangle repeated with its sides exchanged goes with its copy.
    void weld(std::vector<int32_t>& tris, std::vector<int32_t>& labels) const;
    // Throws "exact surface: the surface of label L is not closed ..." when
    // some label's surface leaves a directed edge without its reverse.
    void check_closed(const std::vector<int32_t>& tris, const std::vector<int32_t>& labels) const;

    Vec3 node(int32_t i) const { return {nodes[3 * size_t(i)], nodes[3 * size_t(i) + 1], nodes[3 * size_t(i) + 2]}; }

  private:
    void sphere(int32_t k);
    void cylinder_or_cone(int32_t k);
    void torus(int32_t k);
    void check_degenerate(int32_t k) const;
    bool triple_pass(const Unit& unit, const sg::Surf& s, std::set<std::array<int32_t, 4>>& tried);
    void stretch(Layout& l) const;
    void boundary(Layout& l) const;
    void sow(Layout& l) const;
    void debug_crossings(const Layout& l, const char* what) const;
    void toward_flat_centre(const Layout& l, size_t t, const std::vector<int>& tri, double& u, double& v) const;
    bool lifts(const Layout& l, int a, int b, int c) const;
    void untangle(const Layout& l, std::vector<int>& tri, const std::vector<int>& region) const;
};

}  // namespace tn::csg
