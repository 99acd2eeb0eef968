// Entity model lookups and the unit, point, direction and placement readers.
// Walks that follow references (VECTOR orientations, conversion-based
// units) are bounded by kMaxChain steps so that cycles in a file end.
#include "step/detail/step_model.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

namespace tn::step {

namespace {

// Keys are the bare names because the parser strips the dots from an enumeration. The lookup is
// case-sensitive.
const std::map<std::string, double>& prefix_table() {
    static const std::map<std::string, double> table = {
        {"EXA", 1e18},  {"PETA", 1e15}, {"TERA", 1e12},  {"GIGA", 1e9},   {"MEGA", 1e6},
        {"KILO", 1e3},  {"HECTO", 100}, {"DECA", 10},    {"DECI", 0.1},   {"CENTI", 0.01},
        {"MILLI", 0.001}, {"MICRO", 1e-6}, {"NANO", 1e-9}, {"PICO", 1e-12},
    };
    return table;
}

// The first three numeric values of a list; missing ones are 0.
sg::Vec3 three_numbers(const std::vector<Val>& list) {
    sg::Vec3 out{0, 0, 0};
    for (size_t k = 0; k < 3 && k < list.size(); ++k) out[k] = number(list[k]);
    return out;
}

}  // namespace

bool coordinate(const Val& v) {
    // Steps down through nested typed values by pointer, so nothing is copied. A typed value
    // without arguments stops the walk and is refused, as is a derived value (*).
    const Val* at = &v;
    while (at->kind == Val::Typed && !at->list.empty()) at = &at->list.front();
    return at->kind == Val::Number || at->kind == Val::Unset;
}

// The 0 returned for a text or a reference looks like a real 0, so a caller that must tell them
// apart asks coordinate() first, as point() does.
double number(const Val& v) {
    const Val* at = &v;
    while (at->kind == Val::Typed && !at->list.empty()) at = &at->list.front();
    return at->kind == Val::Number ? at->num : 0;
}

void Model::fail(const std::string& what) const { throw std::runtime_error(path + ": " + what); }

const Ent& Model::ent(int32_t id) const {
    const auto it = ents.find(id);
    if (it == ents.end()) fail("#" + std::to_string(id) + " is not defined");
    return it->second;
}

const Ent& Model::ent(const Val& v) const {
    if (v.kind != Val::Ref) fail("expected a reference");
    return ent(v.ref);
}

const std::vector<Val>& Model::list(const Val& v) {
    static const std::vector<Val> none;
    return v.kind == Val::List ? v.list : none;
}

const std::vector<Val>* Model::part(const Ent& e, std::string_view name) {
    // The parser leaves name empty for a complex instance and fills parts instead, so this test
    // fails there and the parts are searched.
    if (e.name == name) return &e.args;
    for (const EntPart& p : e.parts)
        if (p.name == name) return &p.args;
    return nullptr;
}

sg::Vec3 Model::point(const Val& v) const {
    const std::vector<Val>* a = part(ent(v), "CARTESIAN_POINT");
    if (!a || a->size() < 2) fail("expected a CARTESIAN_POINT");
    const std::vector<Val>& xyz = list((*a)[1]);
    // Only values that are present are checked, so a two-dimensional point (5, 7) passes and reads
    // as (5, 7, 0).
    for (size_t k = 0; k < 3 && k < xyz.size(); ++k)
        if (!coordinate(xyz[k]))
            fail("#" + std::to_string(v.ref) + ": a CARTESIAN_POINT coordinate that is not a number");
    // The scale is applied at read time, so read_unit_context must run before points are read;
    // earlier ones would be scaled by the default 1.
    return three_numbers(xyz) * length_unit;
}

sg::Vec3 Model::direction(const Val& v) const {
    const Val* at = &v;
    for (int step = 0; step < kMaxChain; ++step) {
        const Ent& e = ent(*at);
        if (const std::vector<Val>* a = part(e, "DIRECTION"); a && a->size() >= 2) {
            const sg::Vec3 r = three_numbers(list((*a)[1]));
            const double len = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
            // (3, 4, 0) has length 5 and gives (0.6, 0.8, 0). A zero length skips the division,
            // which would yield NaN.
            if (len > 0) return {r[0] / len, r[1] / len, r[2] / len};
            return {0, 0, 0};
        }
        const std::vector<Val>* vec = part(e, "VECTOR");
        if (!vec || vec->size() < 3) break;
        at = &(*vec)[1];
        if (at->kind != Val::Ref) fail("expected a reference");
    }
    // Reached when an instance is neither a DIRECTION nor a usable VECTOR, and when kMaxChain
    // steps find no DIRECTION.
    fail("expected a DIRECTION");
}

sg::Frame Model::placement(const Val& v) const {
    const std::vector<Val>* a = part(ent(v), "AXIS2_PLACEMENT_3D");
    if (!a || a->size() < 2) fail("expected an AXIS2_PLACEMENT_3D");
    sg::Frame f;
    f.origin = point((*a)[1]);
    f.z = {0, 0, 1};
    if (a->size() >= 3 && (*a)[2].kind == Val::Ref) f.z = direction((*a)[2]);
    // Picks a world axis well away from z: Y when z lies nearly along X, otherwise X.
    const sg::Vec3 fallback = std::fabs(f.z[0]) > 0.9 ? sg::Vec3{0, 1, 0} : sg::Vec3{1, 0, 0};
    const sg::Vec3 r = a->size() >= 4 && (*a)[3].kind == Val::Ref ? direction((*a)[3]) : fallback;
    // Removes the part of r along z, so x is perpendicular to z even if the file's axes are not.
    // With z = (0, 0, 1), r = (1, 0, 1) becomes (1, 0, 0).
    f.x = sg::unit(r - f.z * sg::dot(r, f.z));
    // A reference direction parallel to z, or all 0, leaves nothing after the projection; the
    // cross product with fallback supplies a perpendicular instead.
    if (sg::norm(f.x) == 0) f.x = sg::unit(sg::cross(f.z, fallback));
    f.y = sg::cross(f.z, f.x);
    return f;
}

double Model::unit_scale(const Ent& u, bool length) const {
    // The factors of the conversion-based units met, outermost first; they
    // multiply onto the innermost unit's size from the inside out.
    double factors[kMaxChain];
    // Each step adds at most one factor, so count cannot pass kMaxChain.
    int count = 0;
    auto scaled = [&](double base) {
        while (count > 0) base = factors[--count] * base;
        return base;
    };
    const Ent* at = &u;
    for (int step = 0; step < kMaxChain; ++step) {
        if (const std::vector<Val>* s = part(*at, "SI_UNIT"); s && s->size() >= 2) {
            const Val& prefix = (*s)[0];
            double factor = 1;
            // An omitted prefix ($) or a name missing from the table leaves the factor at 1.
            if (prefix.kind == Val::Enum) {
                const auto it = prefix_table().find(prefix.text);
                if (it != prefix_table().end()) factor = it->second;
            }
            // The SI length unit is the metre, hence 1000: MILLI gives 0.001 * 1000 = 1 mm. A
            // conversion of 25.4 on top of that returns 25.4.
            return scaled(length ? factor * 1000 : factor);
        }
        const std::vector<Val>* c = part(*at, "CONVERSION_BASED_UNIT");
        // A unit that is neither SI nor conversion-based counts as size 1, still multiplied by the
        // factors gathered so far.
        if (!c || c->size() < 2 || (*c)[1].kind != Val::Ref) return scaled(1);
        const Ent& m = ent((*c)[1]);
        const std::vector<Val>* measure = part(m, "LENGTH_MEASURE_WITH_UNIT");
        if (!measure) measure = part(m, "PLANE_ANGLE_MEASURE_WITH_UNIT");
        if (!measure) measure = part(m, "MEASURE_WITH_UNIT");
        if (!measure || measure->size() < 2 || (*measure)[1].kind != Val::Ref) return scaled(1);
        factors[count++] = number((*measure)[0]);
        at = &ent((*measure)[1]);
    }
    return std::nan("");  // a chain that refers back to itself has no size
}

void Model::note(const std::string& text) {
    // Once the limit is reached, further texts are dropped and the earliest ones stay.
    if (notes.size() >= max_notes) return;
    if (std::find(notes.begin(), notes.end(), text) != notes.end()) return;
    notes.push_back(text);
}

void read_unit_context(Model& model) {
    const Ent* context = nullptr;
    int32_t lowest = 0;
    for (const auto& [id, e] : model.ents) {
        const std::vector<Val>* a = Model::part(e, "GLOBAL_UNIT_ASSIGNED_CONTEXT");
        // Comparing ids makes the choice independent of the table's iteration order. Contexts
        // without arguments are passed over, so taking element [0] below is valid.
        if (a && !a->empty() && (!context || id < lowest)) context = &e, lowest = id;
    }
    if (!context) return;
    // If the list holds several units of one kind, the last one with a usable scale wins.
    for (const Val& element : Model::list((*Model::part(*context, "GLOBAL_UNIT_ASSIGNED_CONTEXT"))[0])) {
        if (element.kind != Val::Ref) continue;
        const Ent& u = model.ent(element);
        const bool length = Model::part(u, "LENGTH_UNIT") != nullptr;
        // Units of other kinds, such as solid angles, must not overwrite either scale.
        if (!length && !Model::part(u, "PLANE_ANGLE_UNIT")) continue;
        const double scale = model.unit_scale(u, length);
        // NaN must not reach the model, where it would spread into every point; skipping the unit
        // keeps the scale already set.
        if (std::isnan(scale)) {
            model.note("unit #" + std::to_string(element.ref) +
                       ": its conversion-based units refer back to themselves; " +
                       (length ? "millimetres" : "radians") + " assumed");
            continue;
        }
        (length ? model.length_unit : model.angle_unit) = scale;
    }
}

}  // namespace tn::step
