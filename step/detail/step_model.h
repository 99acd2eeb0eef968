// The entity model: the one object through which the STEP reader looks at a
// parsed file. It answers the questions every geometric reader asks (which
// instance has this number, which arguments does it have under a type name,
// also inside a complex instance) and reads points, directions, placements
// and unit scales, converted to millimetres and radians.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "step/detail/step_parser.h"
#include "step/kor_sg.h"

namespace tn::step {

// Walks through VECTOR orientations and conversion-based units stop after
// this many steps, so that a chain leading back to itself ends.
constexpr int kMaxChain = 32;

// The numeric value of a value: a Number's num; a Typed value with
// arguments counts as its first argument (typed values nest); else 0.
double number(const Val& v);
// Whether v can stand as a coordinate: a number (also typed) or unset ($,
// read as 0). A reference or a text is no coordinate.
bool coordinate(const Val& v);
// Argument i of args, or an unset value past the end.
const Val& arg(const std::vector<Val>& args, size_t i);
// A reference's instance number, 0 for any other value.
int32_t ref_of(const Val& v);
// True for an enumeration written "T" or "TRUE".
bool flag(const Val& v);

struct Model {
    EntTable ents;             // filled once by parse_step, then only read
    double length_unit = 1;    // mm per length unit of the file
    double angle_unit = 1;     // radians per plane-angle unit of the file
    double size = 1;           // model size, mm
    std::string path;          // every message begins with it
    std::vector<std::string> notes;  // distinct warnings, first recorded first
    size_t max_notes = 12;
    std::unordered_map<int32_t, std::shared_ptr<sg::Curve>> curves;  // cache by instance number
    std::unordered_map<int32_t, std::shared_ptr<sg::Surf>> surfs;    // cache by instance number

    // Throws "<path>: #N is not defined".
    const Ent& ent(int32_t id) const;
    // Throws "<path>: expected a reference" when v is no Ref, else as above.
    const Ent& ent(const Val& v) const;
    // v's elements when v is a List, else an empty list living to the end
    // of the program.
    static const std::vector<Val>& list(const Val& v);
    // The arguments of e when its name is name, else those of its first
    // part so named, else null.
    static const std::vector<Val>* part(const Ent& e, std::string_view name);
    // A CARTESIAN_POINT in mm.
    sg::Vec3 point(const Val& v) const;
    // A DIRECTION (or a VECTOR's orientation), unit length or all 0.
    sg::Vec3 direction(const Val& v) const;
    // An AXIS2_PLACEMENT_3D.
    sg::Frame placement(const Val& v) const;
    // One unit of u: in mm when length is set, else a multiple of the SI
    // unit (radians for an angle); NaN when its conversion-based units
    // refer back to themselves.
    double unit_scale(const Ent& u, bool length) const;
    // The surface of a surface instance, built once and then served from
    // surfs. An entity that cannot be represented is kind 0 after a note.
    // Throws "<path>: ..." on structural errors (no cache entry then).
    std::shared_ptr<sg::Surf> surf(int32_t id);
    // The curve of a curve instance, likewise from curves; a wrapping
    // curve (SURFACE_CURVE, TRIMMED_CURVE, ...) shares its basis's record.
    std::shared_ptr<sg::Curve> curve(int32_t id);
    // Appends text unless already noted or max_notes are held.
    void note(const std::string& text);

    [[noreturn]] void fail(const std::string& what) const;  // "<path>: <what>"

  private:
    std::shared_ptr<sg::Curve> curve_at(int32_t id, int depth);
    void read_bspline_surface(const Ent& e, sg::Surf& s);
    void read_bspline_curve(const Ent& e, sg::Curve& c);
};

// Sets length_unit and angle_unit from the file's unit context (the
// GLOBAL_UNIT_ASSIGNED_CONTEXT of the lowest instance number); without one
// they stay millimetres and radians.
void read_unit_context(Model& model);

}  // namespace tn::step
