// Node builder of the shape compiler: primitives and CSG operations with
// their bounding boxes, the feature records of sharp edges, corners and rims
// written as the nodes are made, and the postfix code of any node. Emission
// walks the tree with an explicit stack, so a long left fold of operands
// cannot exhaust the call stack.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "kernels/kor_host_prelude.h"
#include "kernels/sdf_host.h"
#include "shapes/detail/shape_builder.h"

namespace tn {

namespace {

// Box corners of a node without limits. In op, min and max with these infinities make a union with
// such a node unbounded, while an intersection takes over the finite box of the other operand.
constexpr double kUnbounded = INFINITY;

}  // namespace

std::vector<float> as_floats(std::initializer_list<double> values) {
    std::vector<float> out;
    out.reserve(values.size());
    for (double v : values) out.push_back(static_cast<float>(v));
    return out;
}

// The negated test also turns away a NaN length, so no caller receives a direction that was
// divided by zero or NaN.
Vec3 unit(const Vec3& v) {
    const double len = norm(v);
    if (!(len > 0)) throw std::runtime_error("shapes: a zero direction vector");
    return {v[0] / len, v[1] / len, v[2] / len};
}

// Splits at the first opening parenthesis, and only when the key ends with a closing one:
// "rod(a(b))" returns "rod" with the name "a(b)". A key of another form comes back whole and
// clears the name, so no earlier name lingers in the caller's string. name may be null.
std::string base_key(const std::string& key, std::string* name) {
    const size_t open = key.find('(');
    if (open != std::string::npos && !key.empty() && key.back() == ')') {
        if (name != nullptr) *name = key.substr(open + 1, key.size() - open - 2);
        return key.substr(0, open);
    }
    if (name != nullptr) name->clear();
    return key;
}

// Leaves op unset, since emit takes a node with op 0 for a primitive. The returned index stays
// valid while nodes grows, which a reference or pointer to the node would not.
int32_t Builder::prim(int type, std::vector<float> params, const Vec3& lo, const Vec3& hi) {
    ShapeNode node;
    node.type = type;
    node.params = std::move(params);
    node.lo = lo;
    node.hi = hi;
    nodes.push_back(std::move(node));
    return static_cast<int32_t>(nodes.size() - 1);
}

// Code 2 is union, 3 intersection, and other codes mean a minus b, so operand order matters there.
// The difference keeps a's box because removing material cannot enlarge it. Disjoint operands of
// an intersection give an inverted box: [0, 1] with [2, 3] yields lo 2 and hi 1.
int32_t Builder::op(int op, int32_t a, int32_t b) {
    ShapeNode node;
    node.op = op;
    node.children = {a, b};
    const ShapeNode& A = nodes[size_t(a)];
    const ShapeNode& B = nodes[size_t(b)];
    for (int k = 0; k < 3; ++k) {
        if (op == 2) {
            node.lo[k] = std::min(A.lo[k], B.lo[k]);
            node.hi[k] = std::max(A.hi[k], B.hi[k]);
        } else if (op == 3) {
            node.lo[k] = std::max(A.lo[k], B.lo[k]);
            node.hi[k] = std::min(A.hi[k], B.hi[k]);
        } else {
            node.lo[k] = A.lo[k];
            node.hi[k] = A.hi[k];
        }
    }
    // Must follow the last use of A and B, as growing the vector may move the nodes they refer to.
    nodes.push_back(std::move(node));
    return static_cast<int32_t>(nodes.size() - 1);
}

// The normal must have unit length: the curve sampler builds its second frame vector as a cross
// product with it, unnormalised, so a longer normal would stretch the circle into an ellipse.
void Builder::circle(const Vec3& c, const Vec3& n, double r) {
    const std::vector<float> rec = as_floats({3, c[0], c[1], c[2], n[0], n[1], n[2], r});
    features.insert(features.end(), rec.begin(), rec.end());
}

void Builder::point(const Vec3& p) {
    const std::vector<float> rec = as_floats({1, p[0], p[1], p[2]});
    features.insert(features.end(), rec.begin(), rec.end());
}

// Appends operands before their operator: the union of a and b, then united with c, becomes a b
// CMAX c CMAX. No end code is written here, and a node reached through two parents is written
// twice.
void Builder::emit(int32_t index, std::vector<float>& out) const {
    // (node, children done): a node is written once both children are
    struct Item {
        int32_t node;
        bool expanded;
    };
    std::vector<Item> stack{{index, false}};
    while (!stack.empty()) {
        const Item item = stack.back();
        stack.pop_back();
        const ShapeNode& n = nodes[size_t(item.node)];
        if (n.op == 0) {
            out.push_back(float(KOR_SDF_PRIM));
            out.push_back(float(n.type));
            out.insert(out.end(), n.params.begin(), n.params.end());
        } else if (!item.expanded) {
            // Last in, first out: child 0 is popped first and its whole code precedes child 1,
            // then the expanded parent writes its operator.
            stack.push_back({item.node, true});
            stack.push_back({n.children[1], false});
            stack.push_back({n.children[0], false});
        } else if (n.op == 2) {
            out.push_back(float(KOR_SDF_CMAX));
        } else if (n.op == 3) {
            out.push_back(float(KOR_SDF_CMIN));
        } else {
            // Child 1 is on top of the evaluator's stack here, so the negation applies to b alone
            // and the result is min(a, -b).
            out.push_back(float(KOR_SDF_NEG));
            out.push_back(float(KOR_SDF_CMIN));
        }
    }
}

int32_t Builder::box(const Vec3& p, const Vec3& q) {
    Vec3 lo, hi;
    for (int k = 0; k < 3; ++k) {
        lo[k] = std::min(p[k], q[k]);
        hi[k] = std::max(p[k], q[k]);
    }
    const int32_t id = prim(KOR_SDF_BOX, as_floats({lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]}), lo, hi);
    auto pick = [&](int axis, bool high) { return high ? hi[axis] : lo[axis]; };
    // Each bit of i selects the high side of one axis: i = 5 gives high x, low y, high z.
    for (int i = 0; i < 8; ++i) point({pick(0, i & 1), pick(1, i & 2), pick(2, i & 4)});
    for (int o = 0; o < 3; ++o) {
        for (int j = 0; j < 4; ++j) {
            Vec3 a, b;
            a[o] = lo[o];
            b[o] = hi[o];
            const int o1 = (o + 1) % 3, o2 = (o + 2) % 3;
            // Both ends share the two cross coordinates, so the edge runs along axis o. With o = 0
            // and j = 2 it lies at low y and high z.
            a[o1] = b[o1] = pick(o1, j & 1);
            a[o2] = b[o2] = pick(o2, j & 2);
            const std::vector<float> rec = as_floats({2, a[0], a[1], a[2], b[0], b[1], b[2]});
            features.insert(features.end(), rec.begin(), rec.end());
        }
    }
    return id;
}

int32_t Builder::sphere(const Vec3& c, double r) {
    return prim(KOR_SDF_SPHERE, as_floats({c[0], c[1], c[2], r}), {c[0] - r, c[1] - r, c[2] - r},
                {c[0] + r, c[1] + r, c[2] + r});
}

int32_t Builder::cylinder(const Vec3& a, const Vec3& b, double r) {
    Vec3 lo, hi;
    for (int k = 0; k < 3; ++k) {
        // Padding by r on every axis holds for any tilt of the cylinder but is loose along its own
        // axis: ends at x = 0 and 10 with r = 2 give -2 to 12.
        lo[k] = std::min(a[k], b[k]) - r;
        hi[k] = std::max(a[k], b[k]) + r;
    }
    const int32_t id = prim(KOR_SDF_CYL, as_floats({a[0], a[1], a[2], b[0], b[1], b[2], r}), lo, hi);
    // Coinciding ends have no direction, and the division by len below would produce NaN normals,
    // so no rims are recorded.
    if (a != b) {
        const Vec3 d = sub(b, a);
        const double len = norm(d);
        const Vec3 n{d[0] / len, d[1] / len, d[2] / len};
        if (r > 0) {
            circle(a, n, r);
            circle(b, n, r);
        } else {
            point(b);
        }
    }
    return id;
}

int32_t Builder::cone(const Vec3& a, const Vec3& b, double ra, double rb) {
    const double m = std::max(ra, rb);
    Vec3 lo, hi;
    for (int k = 0; k < 3; ++k) {
        lo[k] = std::min(a[k], b[k]) - m;
        hi[k] = std::max(a[k], b[k]) + m;
    }
    const int32_t id = prim(KOR_SDF_CONE, as_floats({a[0], a[1], a[2], b[0], b[1], b[2], ra, rb}), lo, hi);
    if (a != b) {
        const Vec3 d = sub(b, a);
        const double len = norm(d);
        const Vec3 n{d[0] / len, d[1] / len, d[2] / len};
        if (ra > 0) circle(a, n, ra);
        if (rb > 0)
            circle(b, n, rb);
        else
            point(b);
    }
    return id;
}

int32_t Builder::halfspace(const Vec3& o, const Vec3& n) {
    const Vec3 u = unit(n);
    // With a unit normal the plane's value is a distance in the same units as the point.
    return prim(KOR_SDF_PLANE, as_floats({o[0], o[1], o[2], u[0], u[1], u[2]}), {-kUnbounded, -kUnbounded, -kUnbounded},
                {kUnbounded, kUnbounded, kUnbounded});
}

int32_t Builder::slab(const Vec3& o, const Vec3& n, double lo, double hi, const Vec3& blo, const Vec3& bhi) {
    // Unlike in halfspace, the normal is stored as passed, and the box is the caller's to supply.
    return prim(KOR_SDF_SLAB, as_floats({o[0], o[1], o[2], n[0], n[1], n[2], lo, hi}), blo, bhi);
}

}  // namespace tn
