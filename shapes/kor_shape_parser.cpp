// The shapes JSON loader: reads a document (file or inline text) with the
// ordered JSON reader, resolves names of CSG operands, builds every construct
// into the node builder, and compiles the scene: domain box, per-object and
// per-primitive codes, overlap regions, one label code per label, the stack
// depth and size checks, and the notes the run driver prints.
//
// Keys are read in a fixed order per construct, so the first failing read
// decides the message; keys the constructs need are checked for presence and
// length before they are read.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "codec/file_io.h"
#include "kernels/kor_host_prelude.h"
#include "kernels/sdf_host.h"
#include "meshio/kor_json_depth.h"
#include "shapes/detail/shape_builder.h"
#include "shapes/kor_shape_features.h"
#include "shapes/kor_sdfshape.h"

namespace tn {

namespace {

constexpr double kInf = INFINITY;
constexpr long long kMaxTag = 65534;
// Constructs nested one inside the other (each level a few call frames).
constexpr int kMaxNesting = 1000;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("shapes: " + what); }

// A JSON number as a double; booleans and every other type are the
// library's own type error.
double number(const ojson& v) {
    if (v.is_boolean())
        throw nlohmann::detail::type_error::create(302, std::string("type must be number, but is ") + v.type_name(),
                                                   &v);
    return v.get<double>();
}

// Null both for a missing key and for a value that is no object, so callers need no type check
// first. The pointer leads into the document and lasts no longer than it does.
const ojson* find(const ojson& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// A number may come wrapped in an array: "R": [5] reads as 5, and further elements are ignored. An
// empty array counts as missing.
double num(const ojson& obj, const char* key) {
    const ojson* v = find(obj, key);
    if (v == nullptr || (v->is_array() && v->empty())) fail(std::string("missing \"") + key + "\"");
    return v->is_array() ? number((*v)[0]) : number(*v);
}

Vec3 vec3(const ojson* v, const std::string& what) {
    if (v == nullptr || !v->is_array() || v->size() < 3) fail(what + " wants [x, y, z]");
    return {number((*v)[0]), number((*v)[1]), number((*v)[2])};
}

Vec3 vec3(const ojson& obj, const char* key, const std::string& what) { return vec3(find(obj, key), what); }

// The array of a pair key, checked for presence and two elements.
const ojson& pair(const ojson& obj, const char* key, const std::string& what) {
    const ojson* v = find(obj, key);
    if (v == nullptr) fail(std::string("missing \"") + key + "\"");
    if (!v->is_array() || v->size() < 2) fail(what + " wants [a, b]");
    return *v;
}

Vec3 add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec3 scaled(const Vec3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }

// A tag: integers as they are, booleans 0 or 1; fractions are refused
// (truncating 1.5 to 1 would merge regions without a word), and tags above
// kMaxTag before any label table is sized.
int32_t read_tag(const ojson& v) {
    double t = v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>();
    if (std::isfinite(t) && t != std::trunc(t)) fail("a tag of " + v.dump() + " (a tag is a whole number)");
    t = std::trunc(t);
    if (t > double(kMaxTag) || std::isnan(t)) {
        std::ostringstream s;
        s << "a tag of " << v.dump() << " (tags run from 0 to " << kMaxTag << ")";
        fail(s.str());
    }
    // Clamped because converting a double outside the int32_t range is undefined. A negative tag
    // is accepted, but compile_program writes labels from 0 up, so its regions get no code.
    return t < -2147483648.0 ? INT32_MIN : int32_t(t);
}

// A radius below 0 describes no object (its inside is empty, its outside
// everything): refused by name rather than reported as an unbounded scene.
double radius(const std::string& kind, double r) {
    if (r < 0) {
        std::ostringstream s;
        s << kind << " R " << r << " is negative (a radius is 0 or more)";
        fail(s.str());
    }
    return r;
}

// The size test matters: {"Tag": 2, "Box": ...} holds a construct and must not be passed over as a
// bare tag.
bool only_key(const ojson& v, const char* key) { return v.is_object() && v.size() == 1 && v.contains(key); }

// Calls fn for every item of a slab "Bound" or a layer list: an array's
// elements, an object's values, nothing for null, any other value itself.
template <class Fn>
void each_item(const ojson& v, Fn&& fn) {
    // A flat [1, 5] hands over 1 and 5 one at a time, which the slab readers refuse; a single
    // interval has to be written [[1, 5]].
    if (v.is_array() || v.is_object()) {
        for (const auto& item : v) fn(item);
    } else if (!v.is_null()) {
        fn(v);
    }
}

std::string fixed6(double x) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", x);
    return buf;
}

struct Object {
    int32_t node = 0;
    int32_t tag = 1;
    std::string key;
};

// Objects that refer to each other in a cycle: a fault of the document
// that the trial build must not swallow.
struct ReferenceCycle : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Builds node trees by recursion: build() hands CSG kinds to csg() and labelled(), these call
// operand() for their parts, and operand() comes back to build(). Names tie the calls together:
// definitions holds what can still be built by reference, built the finished nodes, and used the
// names met as operands.
class Parser : public Builder {
public:
    std::vector<std::string> building;  // names whose build is under way, outermost first

    int32_t build(const std::string& key, const ojson& value, int32_t* tag);
    int32_t operand(const ojson& value);
    void slabs(const std::string& kind, const ojson& value, std::vector<Object>& objects);

private:
    int32_t csg(const std::string& kind, const ojson& value);
    int32_t labelled(const std::string& kind, const ojson& value, int32_t* tag);
    int32_t construct(const std::string& kind, const ojson& v);
    int32_t sphere_segment(const ojson& v);
    int32_t ellipsoid(const ojson& v);
    int32_t lens(const ojson& v);
};

// Returns the construct's node id. tag is null for operands, whose own "Tag" is then ignored:
// labels belong to the scene's objects, not to their parts.
int32_t Parser::build(const std::string& key, const ojson& value, int32_t* tag) {
    std::string name;
    const std::string kind = base_key(key, &name);
    if (tag != nullptr) {
        if (const ojson* t = find(value, "Tag")) *tag = read_tag(*t);
    }
    if (++nesting > kMaxNesting) fail("constructs nested more than " + std::to_string(kMaxNesting) + " deep");
    // Counts the level down on return and on an exception alike. The trial build goes on with the
    // same parser after a failure, so levels left behind would add up.
    struct Leave {
        int& depth;
        ~Leave() { --depth; }
    } leave{nesting};
    if (!name.empty()) {
        // A name that is still open refers to itself by some path. If A uses B and B uses A,
        // building is [A, B] when A comes up again, and the message reads "A" -> "B" -> "A".
        const auto at = std::find(building.begin(), building.end(), name);
        if (at != building.end()) {
            std::string chain;
            for (auto it = at; it != building.end(); ++it) chain += "\"" + *it + "\" -> ";
            throw ReferenceCycle("shapes: objects refer to each other in a cycle (" + chain + "\"" + name +
                                 "\"); none of them can be built");
        }
        building.push_back(name);
    }
    struct Unwind {
        std::vector<std::string>& names;
        bool named;
        ~Unwind() {
            if (named) names.pop_back();
        }
    } unwind{building, !name.empty()};
    int32_t id;
    if (kind == "CSGUnion" || kind == "CSGIntersect" || kind == "CSGSubtract")
        id = csg(kind, value);
    else if (kind == "CSGObject" || kind == "MeshObject")
        id = labelled(kind, value, tag);
    else
        id = construct(kind, value);
    // Stored only after success. Later operands of this name share the node instead of building it
    // again.
    if (!name.empty()) built[name] = id;
    return id;
}

int32_t Parser::csg(const std::string& kind, const ojson& value) {
    if (!value.is_array()) fail(kind + " wants [obj1, obj2]");
    const int op = kind == "CSGUnion" ? 2 : kind == "CSGIntersect" ? 3 : -1;
    int32_t result = -1;
    for (const ojson& item : value) {
        if (only_key(item, "_DataInfo_")) continue;
        const int32_t b = operand(item);
        // Folds from left to right: a subtraction of [a, b, c] is (a - b) - c, and a single
        // operand is returned as it is.
        result = result < 0 ? b : this->op(op, result, b);
    }
    if (result < 0) fail("an empty " + kind);
    return result;
}

// An array may hold the construct and its tag as separate items in either order. The first string
// or construct is chosen, yet the loop runs on because a "Tag" after it still counts; the last one
// read wins.
int32_t Parser::labelled(const std::string& kind, const ojson& value, int32_t* tag) {
    const ojson* chosen = nullptr;
    if (value.is_array()) {
        for (const ojson& item : value) {
            if (tag != nullptr) {
                if (const ojson* t = find(item, "Tag")) *tag = read_tag(*t);
            }
            if (chosen != nullptr) continue;
            if (item.is_string() ||
                (item.is_object() && !only_key(item, "Tag") && !only_key(item, "_DataInfo_")))
                chosen = &item;
        }
    } else if (value.is_object()) {
        chosen = &value;
    }
    if (chosen == nullptr) fail("an empty " + kind);
    return operand(*chosen);
}

int32_t Parser::operand(const ojson& value) {
    if (value.is_string()) {
        const std::string s = value.get<std::string>();
        std::string name;
        base_key(s, &name);
        if (name.empty()) name = s;
        // Recorded before the lookup, so the trial build learns the name even if building it
        // fails.
        used.insert(name);
        if (auto it = built.find(name); it != built.end()) return it->second;
        auto def = definitions.find(name);
        if (def == definitions.end()) fail("no object named \"" + name + "\"");
        // Copied first, because erase destroys the entry that def points to. Once the build
        // succeeds, later references are served from built.
        const auto entry = def->second;
        definitions.erase(def);
        return build(entry.first, *entry.second, nullptr);
    }
    if (value.is_object()) {
        // The first key that is neither a tag nor metadata is the construct; keys after it are
        // ignored.
        for (const auto& item : value.items()) {
            if (item.key() == "Tag" || item.key() == "_DataInfo_") continue;
            std::string name;
            base_key(item.key(), &name);
            if (!name.empty()) used.insert(name);
            return build(item.key(), item.value(), nullptr);
        }
        fail("an empty CSG operand");
    }
    fail("a CSG operand must be a construct or a name");
}

// Reads the keys of one kind and adds its node. Many reads go into a local before the call that
// uses them, since C++ leaves the order of evaluating function arguments open and the order of
// reads decides which error is reported.
int32_t Parser::construct(const std::string& kind, const ojson& v) {
    if (kind == "Grid" || kind == "ShapeGrid3") {
        const ojson* size = find(v, "Size");
        return box({0, 0, 0}, vec3(size != nullptr ? size : find(v, "P"), "Grid Size"));
    }
    if (kind == "Box") {
        const Vec3 o = vec3(v, "O", "Box O");
        // Size counts from O, so the far corner is O + Size; ShapeBox3 below gives its far corner
        // P directly.
        return box(o, add(o, vec3(v, "Size", "Box Size")));
    }
    if (kind == "Subgrid") {
        // O counts from 1 here, so it moves down by one: O [1, 1, 1] with Size [10, 10, 10] covers
        // 0 to 10.
        const Vec3 o = add(vec3(v, "O", "Subgrid O"), {-1, -1, -1});
        return box(o, add(o, vec3(v, "Size", "Subgrid Size")));
    }
    if (kind == "ShapeBox3") {
        const Vec3 p = vec3(v, "P", "ShapeBox3 P");
        return box(vec3(v, "O", "ShapeBox3 O"), p);
    }
    if (kind == "Sphere" || kind == "ShapeSphere") {
        const double r = radius(kind, num(v, "R"));
        return sphere(vec3(v, "O", "Sphere O"), r);
    }
    if (kind == "Cylinder") {
        const double r = radius(kind, num(v, "R"));
        const Vec3 c1 = vec3(v, "C1", "Cylinder C1");
        return cylinder(vec3(v, "C0", "Cylinder C0"), c1, r);
    }
    if (kind == "ShapeCylinder" || kind == "ShapeCone") {
        const double r = num(v, "R");
        const Vec3 p = vec3(v, "P", kind + " P");
        const Vec3 o = vec3(v, "O", kind + " O");
        return kind == "ShapeCone" ? cone(o, p, r, 0) : cylinder(o, p, r);
    }
    if (kind == "ShapeConeFrustum") {
        const ojson& r = pair(v, "R", "ShapeConeFrustum R");
        const double r1 = number(r[1]);
        const double r0 = number(r[0]);
        const Vec3 p = vec3(v, "P", "ShapeConeFrustum P");
        return cone(vec3(v, "O", "ShapeConeFrustum O"), p, r0, r1);
    }
    if (kind == "ShapeSphereShell") {
        const Vec3 o = vec3(v, "O", "ShapeSphereShell O");
        const ojson& r = pair(v, "R", "ShapeSphereShell R");
        const double r0 = number(r[0]);
        const double r1 = number(r[1]);
        // The radii may come in either order: [5, 3] and [3, 5] both take the ball of 3 out of the
        // ball of 5.
        const int32_t inner = sphere(o, std::min(r0, r1));
        const int32_t outer = sphere(o, std::max(r0, r1));
        return op(-1, outer, inner);
    }
    if (kind == "ShapeSphereSegment") return sphere_segment(v);
    if (kind == "ShapeTorus") {
        const Vec3 o = vec3(v, "O", "ShapeTorus O");
        const Vec3 n = unit(vec3(v, "N", "ShapeTorus N"));
        const double R = num(v, "R");
        const double r = num(v, "Rtube");
        // No point of the torus is farther from O than R + r, whatever its axis: R = 10 and r = 2
        // give a box of 12 to each side.
        const double e = R + r;
        return prim(KOR_SDF_TORUS, as_floats({o[0], o[1], o[2], n[0], n[1], n[2], R, r}),
                    {o[0] - e, o[1] - e, o[2] - e}, {o[0] + e, o[1] + e, o[2] + e});
    }
    if (kind == "ShapeEllipsoid") return ellipsoid(v);
    if (kind == "ShapePlane3") {
        const Vec3 n = vec3(v, "N", "ShapePlane3 N");
        return halfspace(vec3(v, "O", "ShapePlane3 O"), n);
    }
    if (kind == "Lens") return lens(v);
    fail("unknown construct \"" + kind + "\"");
}

// Intersects the ball with the slab between two heights along N, then records the rims of the cut
// faces as circle features.
int32_t Parser::sphere_segment(const ojson& v) {
    const Vec3 o = vec3(v, "O", "ShapeSphereSegment O");
    const Vec3 nraw = vec3(v, "N", "ShapeSphereSegment N");
    const ojson& height = pair(v, "Height", "ShapeSphereSegment Height");
    const double h0 = number(height[0]);
    const double h1 = number(height[1]);
    const double r = num(v, "R");
    const Vec3 n = unit(nraw);
    Vec3 lo{-kInf, -kInf, -kInf}, hi{kInf, kInf, kInf};
    for (int k = 0; k < 3; ++k) {
        // The slab gets finite bounds only along an axis that N is parallel to. min and max cover
        // an N that points down: O = 5, N = -1 and heights 1 and 3 give 2 to 4.
        if (std::fabs(n[k]) == 1) {
            lo[k] = o[k] + std::min(h0 * n[k], h1 * n[k]);
            hi[k] = o[k] + std::max(h0 * n[k], h1 * n[k]);
        }
    }
    const int32_t cut = slab(o, n, h0, h1, lo, hi);
    const int32_t ball = sphere(o, r);
    const int32_t id = op(3, ball, cut);
    for (double h : {h0, h1}) {
        // A plane that misses or just touches the ball leaves no rim. For r = 5 and h = 3 the
        // rim's radius is 4.
        if (r > std::fabs(h)) {
            const double rr = std::sqrt(r * r - h * h);
            if (rr > 0) circle(add(o, scaled(n, h)), n, rr);
        }
    }
    return id;
}

int32_t Parser::ellipsoid(const ojson& v) {
    const Vec3 o = vec3(v, "O", "ShapeEllipsoid O");
    const Vec3 r = vec3(v, "R", "ShapeEllipsoid R");
    // "Angle" may be absent (no turn), one number or an array of up to two. The values go straight
    // to cos and sin, so they are radians.
    double a = 0, b = 0;
    if (const ojson* angle = find(v, "Angle")) {
        if (angle->is_array()) {
            if (!angle->empty()) a = number((*angle)[0]);
            if (angle->size() > 1) b = number((*angle)[1]);
        } else {
            a = number(*angle);
        }
    }
    const double ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b);
    const double e = std::max({r[0], r[1], r[2]});
    // After the centre and the radii come the nine values of a rotation matrix, row by row; two
    // zero angles give the identity. The box uses the largest radius on all sides, which holds for
    // any orientation.
    return prim(KOR_SDF_ELLIPSOID,
                as_floats({o[0], o[1], o[2], r[0], r[1], r[2], ca * cb, sa * cb, -sb, -sa, ca, 0, ca * sb, sa * sb, cb}),
                {o[0] - e, o[1] - e, o[2] - e}, {o[0] + e, o[1] + e, o[2] + e});
}

// Intersects an endless tube along Dir with a front and a back part, each shaped by one ball. D is
// where the face crosses the axis, measured from O, and the sign of a face's R tells a bulging
// face from a hollow one.
int32_t Parser::lens(const ojson& v) {
    const Vec3 o = vec3(v, "O", "Lens O");
    const Vec3 d = unit(vec3(v, "Dir", "Lens Dir"));
    const double R = num(v, "R");
    const ojson* front = find(v, "Front");
    if (front == nullptr) fail("missing \"Front\"");
    const double df = num(*front, "D"), rf = num(*front, "R");
    const ojson* back = find(v, "Back");
    if (back == nullptr) fail("missing \"Back\"");
    const double db = num(*back, "D"), rb = num(*back, "R");
    // Places the centre so that the face crosses the axis at D: D = 2 and R = 10 put it at -8
    // along Dir, and -8 + 10 = 2. The back mirrors this.
    const Vec3 cf = add(o, scaled(d, df - rf));
    const Vec3 cb = add(o, scaled(d, rb - db));
    const int32_t front_ball = sphere(cf, std::fabs(rf));
    const int32_t back_ball = sphere(cb, std::fabs(rb));
    const int32_t front_plane = halfspace(cf, d);
    const int32_t back_plane = halfspace(cb, scaled(d, -1));
    // A bulging face is the ball joined with the half-space that ends at its centre; a hollow one
    // is that half-space with the ball taken out.
    const int32_t front_part = rf >= 0 ? op(2, front_ball, front_plane) : op(-1, front_plane, front_ball);
    const int32_t back_part = rb >= 0 ? op(2, back_ball, back_plane) : op(-1, back_plane, back_ball);
    const int32_t tube = prim(KOR_SDF_INFCYL, as_floats({o[0], o[1], o[2], d[0], d[1], d[2], R}), {-kInf, -kInf, -kInf},
                              {kInf, kInf, kInf});
    const int32_t id = op(3, op(3, tube, front_part), back_part);
    // The bounds are set by hand because the tube and the half-spaces are unbounded. Front D = 2,
    // back D = 1 and R = 5 give 7 to each side.
    const double e = std::max(df, db) + R;
    nodes[size_t(id)].lo = {o[0] - e, o[1] - e, o[2] - e};
    nodes[size_t(id)].hi = {o[0] + e, o[1] + e, o[2] + e};
    // Records the edges where the tube meets the balls, which exist only if the ball is wider than
    // the tube. With front R = 5, D = 2 and a tube radius of 3 the rim lies at 4 + 2 - 5 = 1 along
    // Dir.
    if (R > 0) {
        if (R < std::fabs(rf)) {
            const double sf = rf >= 0 ? 1 : -1;
            circle(add(o, scaled(d, sf * std::sqrt(rf * rf - R * R) + df - rf)), d, R);
        }
        if (std::fabs(rb) > R) {
            const double sb = rb >= 0 ? 1 : -1;
            circle(add(o, scaled(d, rb - db - sb * std::sqrt(rb * rb - R * R))), d, R);
        }
    }
    return id;
}

void Parser::slabs(const std::string& kind, const ojson& value, std::vector<Object>& objects) {
    const int axis = kind[0] - 'X';
    Vec3 n{0, 0, 0};
    n[size_t(axis)] = 1;
    auto add_slab = [&](double lo, double hi, int32_t tag) {
        Vec3 blo{-kInf, -kInf, -kInf}, bhi{kInf, kInf, kInf};
        blo[size_t(axis)] = lo;
        bhi[size_t(axis)] = hi;
        const int32_t id = slab({0, 0, 0}, n, lo, hi, blo, bhi);
        objects.push_back({id, tag, kind + " [" + fixed6(lo) + ", " + fixed6(hi) + "]"});
    };
    // The second letter tells "Slabs" from "Layers". The intervals of a slab entry share one tag
    // and are used as written; each layer brings its own tag.
    if (kind[1] == 'S') {
        if (!value.is_object()) (void)value.value("Tag", 1);  // the library's type error
        int32_t tag = 1;
        if (const ojson* t = find(value, "Tag")) tag = read_tag(*t);
        const ojson* bound = find(value, "Bound");
        if (bound == nullptr) fail("missing \"Bound\"");
        each_item(*bound, [&](const ojson& item) {
            if (!item.is_array() || item.size() < 2) fail(kind + " Bound wants [lo, hi]");
            const double lo = number(item[0]);
            add_slab(lo, number(item[1]), tag);
        });
    } else {
        each_item(value, [&](const ojson& item) {
            if (!item.is_array() || item.size() < 3) fail(kind + " wants [start, end, tag]");
            const double start = number(item[0]);
            const double end = number(item[1]);
            // Layers count from 1 and include their end: [1, 10, t] covers 0 to 10 and [11, 20, t]
            // goes on from 10, so neighbours share a face.
            add_slab(start - 1, end, read_tag(item[2]));
        });
    }
}

bool skipped_kind(const std::string& kind) {
    static const char* const kinds[] = {"Name", "Clip", "Origin", "Domain", "Optode", "Session", "Forward", "_DataInfo_"};
    for (const char* k : kinds)
        if (kind == k) return true;
    return false;
}

bool slab_kind(const std::string& kind) {
    return !kind.empty() && (kind[0] == 'X' || kind[0] == 'Y' || kind[0] == 'Z') &&
           (kind.substr(1) == "Slabs" || kind.substr(1) == "Layers");
}

using Entry = std::pair<std::string, const ojson*>;

std::string read_source(const std::string& source) {
    // The first character that is not white space decides: a bracket or brace makes the source the
    // document itself, anything else a path.
    const size_t i = source.find_first_not_of(" \t\r\n");
    if (i != std::string::npos && (source[i] == '[' || source[i] == '{')) return source;
    refuse_device_input(source);
    std::ifstream in(source, std::ios::binary);
    if (!in) fail("cannot open " + source);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Flattens the list into key and value pairs in document order. The pointers lead into the
// document, which has to outlive the entries. Array elements that are no objects are passed over.
std::vector<Entry> collect_entries(const ojson& list) {
    std::vector<Entry> entries;
    auto take = [&](const ojson& obj) {
        for (const auto& item : obj.items())
            if (!skipped_kind(base_key(item.key(), nullptr))) entries.emplace_back(item.key(), &item.value());
    };
    if (list.is_array()) {
        for (const ojson& element : list)
            if (element.is_object()) take(element);
    } else if (list.is_object()) {
        take(list);
    } else {
        fail("\"Shapes\" must be an array or an object");
    }
    return entries;
}

// The names CSG constructs refer to, found by building them once in a
// throw-away parser; its failures come back in the real run.
std::set<std::string> trial_used_names(const std::vector<Entry>& entries,
                                       const decltype(Builder::definitions)& definitions) {
    Parser trial;
    // A copy, since operand() erases the definitions it builds and the real run needs them all.
    trial.definitions = definitions;
    for (const Entry& e : entries) {
        const std::string kind = base_key(e.first, nullptr);
        if (!(kind.compare(0, 3, "CSG") == 0 && kind.size() >= 3) && kind != "MeshObject") continue;
        int32_t scratch = 1;
        try {
            trial.build(e.first, *e.second, &scratch);
        } catch (const ReferenceCycle&) {
            throw;
        } catch (const std::exception&) {
        }
    }
    return trial.used;
}

bool finite(double x) { return std::isfinite(x); }

void set_domain(ShapeScene& scene, const Parser& parser, const std::vector<Object>& objects) {
    Vec3 lo{kInf, kInf, kInf}, hi{-kInf, -kInf, -kInf};
    const size_t taken = scene.clip ? 1 : objects.size();
    for (size_t i = 0; i < taken; ++i) {
        const ShapeNode& n = parser.nodes[size_t(objects[i].node)];
        for (int k = 0; k < 3; ++k) {
            // An object endless along an axis says nothing about the domain there: a z layer and a
            // box together take x and y from the box alone. If no object is finite along an axis,
            // lo stays above hi and the check below fails.
            if (finite(n.lo[k]) && finite(n.hi[k])) {
                lo[k] = std::min(lo[k], n.lo[k]);
                hi[k] = std::max(hi[k], n.hi[k]);
            }
        }
    }
    for (int k = 0; k < 3; ++k)
        if (!(hi[k] >= lo[k]))
            fail(scene.clip ? "the first object is unbounded (it clips all others)" : "the objects are unbounded");
    scene.lo = lo;
    scene.hi = hi;
}

std::array<double, 6> box_of(const ShapeNode& n) { return {n.lo[0], n.lo[1], n.lo[2], n.hi[0], n.hi[1], n.hi[2]}; }

void object_codes(ShapeScene& scene, const Parser& parser, const std::vector<Object>& objects) {
    // The three lists run in step: one index is one object, and the regions refer to objects by
    // it.
    for (const Object& o : objects) {
        std::vector<float> code;
        parser.emit(o.node, code);
        scene.obj_code.push_back(std::move(code));
        scene.obj_box.push_back(box_of(parser.nodes[size_t(o.node)]));
        scene.obj_label.push_back(o.tag);
    }
    std::vector<int32_t> stack;
    // Shared by all objects, so a primitive node used more than once is listed once and
    // crossing_curves does not pair its surface with a copy of itself.
    std::set<int32_t> taken;
    for (const Object& o : objects) {
        stack.push_back(o.node);
        while (!stack.empty()) {
            const int32_t id = stack.back();
            stack.pop_back();
            const ShapeNode& n = parser.nodes[size_t(id)];
            if (n.op != 0) {
                stack.push_back(n.children[0]);
                stack.push_back(n.children[1]);
            } else if (taken.insert(id).second) {
                std::vector<float> code;
                parser.emit(id, code);
                scene.prim_code.push_back(std::move(code));
                scene.prim_box.push_back(box_of(n));
            }
        }
    }
}

// Lays out a header of nlab + 9 values, then the code of each label closed by END. From index 5
// the header holds where each label's code starts, noted just before that code is appended.
void compile_program(ShapeScene& scene) {
    const size_t n = size_t(scene.nlab);
    scene.program.assign(n + 9, 0.0f);
    scene.program[0] = float(scene.nlab);
    scene.program[1] = 1;
    scene.program[7 + n] = 1e30f;
    for (size_t l = 0; l < n; ++l) {
        scene.program[5 + l] = float(scene.program.size());
        const std::vector<float> code = label_code(scene, int(l), nullptr);
        scene.program.insert(scene.program.end(), code.begin(), code.end());
        scene.program.push_back(float(KOR_SDF_END));
    }
    for (size_t l = 0; l < n; ++l) {
        const size_t offset = size_t(scene.program[5 + l]);
        // Measured on the finished code, since the overlap rules and the unions put further
        // operands on the stack beside those of the document's own trees.
        const int depth = sdf_depth(scene.program, offset);
        if (depth > kSdfStackLimit)
            fail("a CSG tree too deep for the evaluator (" + std::to_string(depth) + " > " +
                 std::to_string(kSdfStackLimit) + " operands at once); nest it less");
    }
    // add_region's count leaves out the background and the unions, so the finished size is checked
    // again.
    if (scene.program.size() > kMaxProgramFloats) refuse_program_size(scene);
}

}  // namespace

// The steps build on one another: the tags fix nlab, the domain box is needed to clip the object
// boxes, the overlap rule works on the object codes and may add labels, and only then is the
// program written. The crossing curves come last because they append to the features taken from
// the parser.
ShapeScene load_shapes(const std::string& source, bool clip, const std::string& overlap) {
    const std::string text = read_source(source);
    ojson doc;
    try {
        doc = parse_json_bounded<ojson>(text.begin(), text.end(), false);
    } catch (const ojson::parse_error& e) {
        fail(std::string("not valid JSON (") + e.what() + ")");
    } catch (const std::runtime_error& e) {
        fail(e.what());
    }
    ShapeScene scene;
    scene.clip = clip;
    const ojson* list = &doc;
    if (doc.is_object()) {
        // The document's own "Clip" overrides the caller's argument. Without "Shapes" the whole
        // document is the list.
        if (const ojson* c = find(doc, "Clip")) scene.clip = c->get<bool>();
        if (const ojson* s = find(doc, "Shapes")) list = s;
    }
    const std::vector<Entry> entries = collect_entries(*list);
    Parser parser;
    for (const Entry& e : entries) {
        std::string name;
        base_key(e.first, &name);
        // All names are collected before anything is built, so a construct may refer to one
        // defined further down. A name given twice keeps its last entry.
        if (!name.empty()) parser.definitions[name] = e;
    }
    parser.used = trial_used_names(entries, parser.definitions);

    std::vector<Object> objects;
    for (const Entry& e : entries) {
        std::string name;
        const std::string kind = base_key(e.first, &name);
        // A named entry that serves as an operand is part of that construct and not an object of
        // its own, unless it is a CSGObject.
        if (!name.empty() && parser.used.count(name) != 0 && kind != "CSGObject") continue;
        if (slab_kind(kind)) {
            parser.slabs(kind, *e.second, objects);
            continue;
        }
        int32_t tag = 1;
        const int32_t node = parser.build(e.first, *e.second, &tag);
        objects.push_back({node, tag, e.first});
    }
    if (objects.empty()) fail("no shape objects");
    // Starts at 0 so that the background label exists in any case. Tags 1 and 4 give nlab = 5,
    // label 0 included.
    int32_t largest = 0;
    for (const Object& o : objects) largest = std::max(largest, o.tag);
    scene.nlab = largest + 1;
    set_domain(scene, parser, objects);
    object_codes(scene, parser, objects);
    resolve_overlap(scene, overlap.empty() ? "overwrite" : overlap);
    compile_program(scene);
    for (const Object& o : objects) scene.notes.push_back(o.key + " -> label " + std::to_string(o.tag));
    scene.features = parser.features;
    crossing_curves(scene);
    return scene;
}

}  // namespace tn
