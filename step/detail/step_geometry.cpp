// Surfaces and curves from STEP entities: each entity becomes one shared
// tn::sg record, cached by instance number. Geometry that cannot be
// represented becomes kind 0 after a note; only structural errors (missing
// instances, wrong references) throw.
#include <cmath>
#include <stdexcept>

#include "step/detail/step_model.h"

namespace tn::step {

namespace {

// Builds geometry records on demand. surf and curve look in their caches first, otherwise pick the
// entity's attribute list by type name, fill a new record in model units and store it, so faces
// and edges naming one instance share one record. Swept surfaces fetch their profile through
// curve. The B-spline readers work on a local record and hand it over after all checks pass, so a
// rejected spline leaves the caller's record as it was. length_unit, angle_unit and size must be
// set beforehand, because cached records are not rescaled.
constexpr double kTwoPi = 6.283185307179586;

// Integer attribute: the numeric value truncated towards zero, saturated.
long long integer(const Val& v) {
    const double x = number(v);
    // The negated comparison catches NaN along with very low values, and x != x then separates the
    // two, NaN giving 0. Limits come before the cast because converting an out-of-range double to
    // an integer is undefined.
    if (!(x > -1e15)) return x != x ? 0 : -1000000000000000LL;
    if (x > 1e15) return 1000000000000000LL;
    return static_cast<long long>(x);
}

const char* entity_name(const Ent& e) { return e.name.empty() ? "(complex)" : e.name.c_str(); }

// Appends every knot multiplicity times after checking the multiplicities:
// each in 1 .. degree + 1 and their sum equal to `expected`, so that a
// broken list cannot grow the vector without bound. False when malformed.
bool expand_knots(const std::vector<Val>& mults, const std::vector<Val>& values, int degree, long long expected,
                  std::vector<double>& knots) {
    const size_t pairs = std::min(mults.size(), values.size());
    long long sum = 0;
    // A first pass that only checks, so a false result leaves knots untouched. Degree 3 with four
    // control points expects 8: multiplicities 4, 4 for values 0, 1 pass and expand to four zeros
    // and four ones.
    for (size_t i = 0; i < pairs; ++i) {
        const long long m = integer(mults[i]);
        if (m < 1 || m > degree + 1) return false;
        sum += m;
    }
    if (sum != expected) return false;
    knots.reserve(static_cast<size_t>(sum));
    for (size_t i = 0; i < pairs; ++i)
        knots.insert(knots.end(), static_cast<size_t>(integer(mults[i])), number(values[i]));
    return true;
}

// The attribute lists of a B-spline entity: the geometry attributes and
// the knot attributes. A simple instance named `with_knots` holds both in
// one list (`geo_count` geometry values after its name); a complex one has
// a `base` part (its first value dropped when it holds more than geo_count)
// and a `with_knots` part. False when the knot part is missing.
bool bspline_lists(const Ent& e, const char* base, const char* with_knots, size_t geo_count,
                   std::vector<Val>& geo, std::vector<Val>& knot) {
    if (e.name == with_knots) {
        // arg yields an unset value where the list is too short. A surface passes 7, so its knot
        // attributes start at index 8; a curve passes 5 and they start at 6.
        for (size_t i = 1; i <= geo_count; ++i) geo.push_back(arg(e.args, i));
        for (size_t i = geo_count + 1; i < e.args.size(); ++i) knot.push_back(e.args[i]);
        return true;
    }
    const std::vector<Val>* b = Model::part(e, base);
    const std::vector<Val>* k = Model::part(e, with_knots);
    if (!b || !k) return false;
    // After this both forms agree: index 0 of geo is the first degree, not the entity's name.
    geo.assign(b->size() > geo_count ? b->begin() + 1 : b->begin(), b->end());
    knot = *k;
    return true;
}

// Distance-relative test of whether a curve or a surface direction closes:
// |a - b| <= 1e-9 max(|a|, 1).
bool same_point(const sg::Vec3& a, const sg::Vec3& b) {
    return sg::norm(a - b) <= 1e-9 * std::max(sg::norm(a), 1.0);
}

}  // namespace

// A missing attribute reads as an unset value, so callers need no length check. The static object
// keeps the returned reference valid after the call.
const Val& arg(const std::vector<Val>& args, size_t i) {
    static const Val unset;
    return i < args.size() ? args[i] : unset;
}

int32_t ref_of(const Val& v) { return v.kind == Val::Ref ? v.ref : 0; }

// Anything other than the enumeration T or TRUE, an unset value included, counts as false.
bool flag(const Val& v) { return v.kind == Val::Enum && (v.text == "T" || v.text == "TRUE"); }

// A record of an unsupported kind is cached too, so its note is made once per instance.
std::shared_ptr<sg::Surf> Model::surf(int32_t id) {
    if (const auto it = surfs.find(id); it != surfs.end()) return it->second;
    const Ent& e = ent(id);
    auto s = std::make_shared<sg::Surf>();
    using K = sg::Surf::Kind;
    const std::vector<Val>* a = nullptr;
    // Captures a by reference, so it reads the list that the matching branch has just assigned; it
    // must not be called before that.
    auto analytic = [&](int kind) {
        s->type = kind;
        s->frame = placement(arg(*a, 1));
        s->r = number(arg(*a, 2)) * length_unit;
    };
    if ((a = part(e, "PLANE"))) {
        s->type = K::Plane;
        s->frame = placement(arg(*a, 1));
    } else if ((a = part(e, "CYLINDRICAL_SURFACE"))) {
        analytic(K::Cylinder);
        s->periodic_u = true;
    } else if ((a = part(e, "CONICAL_SURFACE"))) {
        analytic(K::Cone);
        s->semi_angle = number(arg(*a, 3)) * angle_unit;
        s->periodic_u = true;
    } else if ((a = part(e, "SPHERICAL_SURFACE"))) {
        analytic(K::Sphere);
        s->periodic_u = true;
        s->vmin = -kTwoPi / 4, s->vmax = kTwoPi / 4;
    } else if ((a = part(e, "TOROIDAL_SURFACE"))) {
        analytic(K::Torus);
        // analytic has stored the first radius in r, so it must move to R before r takes the
        // second: attributes 20 and 5 end as R = 20 and r = 5.
        s->R = s->r;
        s->r = number(arg(*a, 3)) * length_unit;
        s->periodic_u = s->periodic_v = true;
    } else if ((a = part(e, "SURFACE_OF_REVOLUTION"))) {
        s->type = K::Revolution;
        s->curve = curve(ref_of(arg(*a, 1)));
        const Ent& axis = ent(arg(*a, 2));
        const std::vector<Val>* ax = part(axis, "AXIS1_PLACEMENT");
        if (!ax) fail("a SURFACE_OF_REVOLUTION without an AXIS1_PLACEMENT");
        s->axis_origin = point(arg(*ax, 1));
        // The default axis direction stays in place when the attribute is not a reference.
        if (arg(*ax, 2).kind == Val::Ref) s->axis_dir = direction(arg(*ax, 2));
        s->periodic_u = true;
        s->umin = 0, s->umax = kTwoPi;
        // The profile's parameter serves as v, while u is the turn about the axis.
        s->curve->range(s->vmin, s->vmax);
        // A line has no ends of its own, so a span of four times size each way bounds it.
        if (s->curve->type == sg::Curve::Line) s->vmin = -4 * size, s->vmax = 4 * size;
    } else if ((a = part(e, "SURFACE_OF_LINEAR_EXTRUSION"))) {
        s->type = K::Extrusion;
        s->curve = curve(ref_of(arg(*a, 1)));
        s->dir = direction(arg(*a, 2));
        // Here the profile's parameter is u, and v runs along dir, which is bounded in the same
        // way as a line.
        s->curve->range(s->umin, s->umax);
        if (s->curve->type == sg::Curve::Line) s->umin = -4 * size, s->umax = 4 * size;
        s->vmin = -4 * size, s->vmax = 4 * size;
    } else if (part(e, "B_SPLINE_SURFACE") || e.name == "B_SPLINE_SURFACE_WITH_KNOTS") {
        read_bspline_surface(e, *s);
    } else {
        note(std::string("surface ") + entity_name(e) + " not supported");
    }
    if (s->type == K::Revolution || s->type == K::Extrusion) {
        const int ct = s->curve->type;
        // A swept surface cannot be evaluated without its profile, so it takes over the
        // unsupported kind.
        if (ct == sg::Curve::None) {
            s->type = K::None;
        } else if (ct == sg::Curve::Circle || ct == sg::Curve::Ellipse) {
            // A closed profile closes the surface along the profile's parameter: u for an
            // extrusion, v for a revolution. A revolved circle is thus periodic both ways, like a
            // torus.
            if (s->type == K::Extrusion) s->periodic_u = true, s->umin = 0, s->umax = kTwoPi;
            else s->periodic_v = true, s->vmin = 0, s->vmax = kTwoPi;
        }
    }
    s->tol = 1e-6 * size;
    // Stored last, so an exception on the way leaves no half-filled record in the cache.
    surfs[id] = s;
    return s;
}

void Model::read_bspline_surface(const Ent& e, sg::Surf& s) {
    std::vector<Val> geo, knot;
    if (!bspline_lists(e, "B_SPLINE_SURFACE", "B_SPLINE_SURFACE_WITH_KNOTS", 7, geo, knot)) {
        note("B-spline surface without knots (uniform / Bezier) not supported");
        return;
    }
    const long long du = integer(arg(geo, 0)), dv = integer(arg(geo, 1));
    const std::vector<Val>& rows = list(arg(geo, 2));
    // Rows follow u and columns follow v; the first row sets the width the others must match.
    const size_t nu = rows.size(), nv = nu ? list(rows[0]).size() : 0;
    for (const Val& row : rows)
        if (list(row).size() != nv) {
            note("a ragged B-spline control net");
            return;
        }
    sg::Surf b;
    // Flattens the net row by row, so point (i, j) sits at i * nv + j. That holds only for rows of
    // equal length, hence the check before it.
    for (const Val& row : rows)
        for (const Val& p : list(row)) b.ctrl.push_back(point(p));
    // The weights are read in the same row order as the points; without this part the list stays
    // empty and the surface is not rational.
    const std::vector<Val>* rational = part(e, "RATIONAL_B_SPLINE_SURFACE");
    if (rational)
        for (const Val& row : list(arg(*rational, 0)))
            for (const Val& w : list(row)) b.weights.push_back(number(w));
    // Fewer control points than degree + 1 make no B-spline: the evaluator
    // would read outside the net.
    const bool ok = du >= 1 && du <= sg::kMaxDegree && dv >= 1 && dv <= sg::kMaxDegree &&
                    nu > size_t(du) && nv > size_t(dv) &&
                    expand_knots(list(arg(knot, 0)), list(arg(knot, 2)), int(du), du + (long long)nu + 1, b.knots_u) &&
                    expand_knots(list(arg(knot, 1)), list(arg(knot, 3)), int(dv), dv + (long long)nv + 1, b.knots_v) &&
                    (b.weights.empty() || b.weights.size() == b.ctrl.size());
    // The tests stop at the first failure, so both degrees are known to be within range before
    // they are narrowed to int and used to check the knots.
    if (!ok) {
        note("a malformed B-spline surface");
        return;
    }
    b.type = sg::Surf::BSpline;
    b.deg_u = int(du), b.deg_v = int(dv), b.nu = int(nu), b.nv = int(nv);
    // The surface is defined from knot[degree] to knot[point count]. For degree 3, four points and
    // knots 0, 0, 0, 0, 1, 1, 1, 1, those are entries 3 and 4, giving 0 to 1.
    b.umin = b.knots_u[du], b.umax = b.knots_u[nu];
    b.vmin = b.knots_v[dv], b.vmax = b.knots_v[nv];
    // Compares opposite borders at evenly spaced positions, as many as there are control points
    // along them, and stops at the first mismatch. It evaluates b, so the kind, degrees, counts,
    // knots and range must already be set.
    bool closed_u = true, closed_v = true;
    for (size_t i = 0; i < nv && closed_u; ++i) {
        const double v = b.vmin + (b.vmax - b.vmin) * double(i) / double(std::max<size_t>(nv - 1, 1));
        closed_u = same_point(b.eval(b.umin, v), b.eval(b.umax, v));
    }
    for (size_t i = 0; i < nu && closed_v; ++i) {
        const double u = b.umin + (b.umax - b.umin) * double(i) / double(std::max<size_t>(nu - 1, 1));
        closed_v = same_point(b.eval(u, b.vmin), b.eval(u, b.vmax));
    }
    b.periodic_u = closed_u, b.periodic_v = closed_v;
    s = std::move(b);
}

std::shared_ptr<sg::Curve> Model::curve(int32_t id) { return curve_at(id, 0); }

// Wrappers are followed to the curve in attribute 1, and every wrapper id on the way is cached
// with that same record. Trim values of a TRIMMED_CURVE are not read; edge takes its limits from
// the vertices.
std::shared_ptr<sg::Curve> Model::curve_at(int32_t id, int depth) {
    if (const auto it = curves.find(id); it != curves.end()) return it->second;
    const Ent& e = ent(id);
    for (const char* wrapper : {"SURFACE_CURVE", "SEAM_CURVE", "INTERSECTION_CURVE", "TRIMMED_CURVE"}) {
        if (const std::vector<Val>* a = part(e, wrapper)) {
            // A chain of wrappers that leads back to itself ends here.
            if (depth >= kMaxChain) fail("curve references nested too deeply");
            auto c = curve_at(ref_of(arg(*a, 1)), depth + 1);
            curves[id] = c;
            return c;
        }
    }
    auto c = std::make_shared<sg::Curve>();
    using K = sg::Curve::Kind;
    if (const std::vector<Val>* a = part(e, "LINE")) {
        c->type = K::Line;
        c->point = point(arg(*a, 1));
        c->dir = direction(arg(*a, 2));
    } else if ((a = part(e, "CIRCLE"))) {
        c->type = K::Circle;
        c->frame = placement(arg(*a, 1));
        c->r = number(arg(*a, 2)) * length_unit;
    } else if ((a = part(e, "ELLIPSE"))) {
        c->type = K::Ellipse;
        c->frame = placement(arg(*a, 1));
        c->r = number(arg(*a, 2)) * length_unit;
        c->r2 = number(arg(*a, 3)) * length_unit;
    } else if ((a = part(e, "POLYLINE"))) {
        c->type = K::Polyline;
        for (const Val& p : list(arg(*a, 1))) c->ctrl.push_back(point(p));
    } else if (part(e, "B_SPLINE_CURVE") || e.name == "B_SPLINE_CURVE_WITH_KNOTS") {
        read_bspline_curve(e, *c);
    } else {
        note(std::string("curve ") + entity_name(e) + " not supported");
    }
    if ((c->type == K::Circle || c->type == K::Ellipse) && !(std::isfinite(c->r) && std::isfinite(c->r2))) {
        // A radius beyond the double range would make sampling endless.
        note("a circle or ellipse whose radius is not finite");
        *c = sg::Curve{};
    }
    curves[id] = c;
    return c;
}

// Follows the surface reader's scheme in one direction: geo holds the degree and then the points,
// knot the multiplicities and then the values.
void Model::read_bspline_curve(const Ent& e, sg::Curve& c) {
    std::vector<Val> geo, knot;
    if (!bspline_lists(e, "B_SPLINE_CURVE", "B_SPLINE_CURVE_WITH_KNOTS", 5, geo, knot)) {
        note("B-spline curve without knots (uniform / Bezier) not supported");
        return;
    }
    sg::Curve b;
    const long long degree = integer(arg(geo, 0));
    for (const Val& p : list(arg(geo, 1))) b.ctrl.push_back(point(p));
    if (const std::vector<Val>* rational = part(e, "RATIONAL_B_SPLINE_CURVE"))
        for (const Val& w : list(arg(*rational, 0))) b.weights.push_back(number(w));
    // Signed, so that the comparison with a negative degree and the sum n + degree + 1 work as
    // written. Six points of degree 3 need ten knots, for instance multiplicities 4, 1, 1, 4.
    const long long n = (long long)b.ctrl.size();
    const bool ok = degree >= 1 && degree <= sg::kMaxDegree && n > degree &&
                    expand_knots(list(arg(knot, 0)), list(arg(knot, 1)), int(degree), n + degree + 1, b.knots) &&
                    (b.weights.empty() || b.weights.size() == b.ctrl.size());
    if (!ok) {
        note("a malformed B-spline curve");
        return;
    }
    b.type = sg::Curve::BSpline;
    b.degree = int(degree);
    c = std::move(b);
}

}  // namespace tn::step
