// The shape compiler's insides: the node builder of a shapes document
// (primitives and CSG operations with their boxes, feature records, postfix
// emission), the overlap rules that make labelled regions, the label codes
// and the overlap sampling. Private to shapes/ and its tests.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pool/vec3.h"
#include "shapes/kor_shapes.h"

namespace tn {

using ojson = nlohmann::ordered_json;

// Floats a compiled scene program may hold.
constexpr size_t kMaxProgramFloats = 16777216;

// One primitive or binary operation of a CSG tree.
struct ShapeNode {
    int32_t op = 0;                  // 0 primitive, 2 union, 3 intersection, -1 left minus right
    int32_t type = 0;                // primitive type of the evaluator; 0 for operations
    std::vector<float> params;       // primitive parameters in the evaluator's order
    std::vector<int32_t> children;   // operations: left, right
    Vec3 lo{}, hi{};                 // bounding box; sides may be infinite
};

// Collects the nodes and feature records of one document and emits postfix
// code. Nodes are never removed; indices are creation order.
class Builder {
public:
    std::vector<ShapeNode> nodes;
    std::vector<float> features;              // point 4, segment 7, circle 8 floats
    std::map<std::string, int32_t> built;     // name -> node index
    // name -> its entry (key and value, held by the parsed document)
    std::map<std::string, std::pair<std::string, const ojson*>> definitions;
    std::set<std::string> used;               // names referred to by CSG operands
    int nesting = 0;                          // constructs being built, one inside the other

    int32_t prim(int type, std::vector<float> params, const Vec3& lo, const Vec3& hi);
    int32_t op(int op, int32_t a, int32_t b);
    void circle(const Vec3& c, const Vec3& n, double r);
    void point(const Vec3& p);
    void emit(int32_t index, std::vector<float>& out) const;

    int32_t box(const Vec3& p, const Vec3& q);
    int32_t sphere(const Vec3& c, double r);
    int32_t cylinder(const Vec3& a, const Vec3& b, double r);
    int32_t cone(const Vec3& a, const Vec3& b, double ra, double rb);
    int32_t halfspace(const Vec3& o, const Vec3& n);
    int32_t slab(const Vec3& o, const Vec3& n, double lo, double hi, const Vec3& blo, const Vec3& bhi);
};

// Floats of doubles, in order.
std::vector<float> as_floats(std::initializer_list<double> values);
// v / |v|; throws "shapes: a zero direction vector" when |v| is not above 0.
Vec3 unit(const Vec3& v);

// Splits Kind(name) keys: returns the kind, stores the name (empty without one).
std::string base_key(const std::string& key, std::string* name);

// Turns the objects into labelled regions under the rule; adds its notes,
// may relabel objects ("union") and add labels ("cells").
void resolve_overlap(ShapeScene& scene, const std::string& rule);

// Throws the error of a scene whose program would hold more than
// kMaxProgramFloats values.
[[noreturn]] void refuse_program_size(const ShapeScene& scene);

// Label l's code without its end code; near (one entry per object, non-zero
// for objects that may matter) selects objects, null = all.
std::vector<float> label_code(const ShapeScene& scene, int l, const std::vector<char>* near);

// Overlap cells (sets of objects that share a sample point) and sampled
// object volumes. Changes: cells (inserted into), volumes (reset).
void sample_overlaps(const ShapeScene& scene, int domain, std::set<std::vector<int32_t>>& cells,
                     std::vector<double>& volumes);

}  // namespace tn
