// The STEP B-rep reader: parses the file, finds the solids, their shells and
// faces, works out the model size and the tolerances, tessellates every
// face on shared vertex and edge nodes, and labels the triangles by solid.
// A face that cannot be tessellated is counted and noted; the rest of the
// model is still meshed.
#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "step/detail/step_builder.h"
#include "step/kor_step.h"

namespace tn {

namespace {

using step::arg;
using step::Builder;
using step::Ent;
using step::flag;
using step::Model;
using step::Val;

// The id names the shell's own entity, not the ORIENTED_CLOSED_SHELL around it. When reversed is
// set, read_step swaps two corners of each triangle it appends for this shell.
struct Shell {
    int32_t id = 0;
    bool reversed = false;  // a void whose ORIENTED_CLOSED_SHELL flag is .F.
};

struct Solid {
    std::vector<Shell> shells;  // outer shell first
};

// Triangles of one face, held back until the whole shell has been walked. Only faces that
// tessellated become jobs, so a face that fails halfway leaves no triangles in the mesh.
struct Job {
    int32_t face_id = 0;
    std::vector<int32_t> tris;
};

// The environment is read on the first call and the answer kept, so a later change of the variable
// has no effect in the same process. When it is set, triangles carry the entity id of their face
// instead of the number of their solid.
bool face_ids_wanted() {
    static const bool wanted = std::getenv("KOR_STEP_FACEID") != nullptr;
    return wanted;
}

// The order of the result matters: a solid's position plus one becomes its triangle label. The
// caller passes ascending ids, so the numbering does not depend on how model.ents iterates.
std::vector<Solid> find_solids(const Model& model, const std::vector<int32_t>& order) {
    std::vector<Solid> solids;
    for (int32_t id : order) {
        const Ent& e = model.ents.at(id);
        // Tested before MANIFOLD_SOLID_BREP, so that an instance carrying both parts keeps its
        // voids instead of being read as its outer shell alone.
        if (const std::vector<Val>* b = Model::part(e, "BREP_WITH_VOIDS")) {
            Solid s;
            // The result is dropped on purpose: the call checks that the argument refers to an
            // instance before its ref is stored.
            model.ent(arg(*b, 1));
            s.shells.push_back({arg(*b, 1).ref, false});
            for (const Val& element : Model::list(arg(*b, 2))) {
                const Ent& v = model.ent(element);
                if (const std::vector<Val>* o = Model::part(v, "ORIENTED_CLOSED_SHELL")) {
                    model.ent(arg(*o, 2));
                    // Hollow solids are often written with the void's shell
                    // facing outwards and the flag .F.: turn it inside out so
                    // that its normals point from the solid into the void.
                    const Val& orientation = arg(*o, 3);
                    // Only an explicit false flag reverses the void. An orientation that is not an
                    // enumeration value leaves the shell as written.
                    s.shells.push_back({arg(*o, 2).ref, orientation.kind == Val::Enum && !flag(orientation)});
                } else {
                    s.shells.push_back({element.ref, false});
                }
            }
            solids.push_back(std::move(s));
        } else if (const std::vector<Val>* m = Model::part(e, "MANIFOLD_SOLID_BREP")) {
            model.ent(arg(*m, 1));
            solids.push_back({{{arg(*m, 1).ref, false}}});
        }
    }
    // Surface models count only when the file holds no solid. Each of their shells then becomes a
    // solid of its own, so a model with two shells gets labels 1 and 2.
    if (!solids.empty()) return solids;
    for (int32_t id : order) {
        const std::vector<Val>* s = Model::part(model.ents.at(id), "SHELL_BASED_SURFACE_MODEL");
        if (!s) continue;
        for (const Val& element : Model::list(arg(*s, 1))) {
            model.ent(element);
            solids.push_back({{{element.ref, false}}});
        }
    }
    if (solids.empty())
        model.fail("no B-rep solid or shell (MANIFOLD_SOLID_BREP, BREP_WITH_VOIDS, SHELL_BASED_SURFACE_MODEL)");
    return solids;
}

// Starts inside out, so the first point added sets both ends and empty() can tell an untouched box
// by hi < lo. A radius r grows the box by r along each axis, as a ball around p would.
struct Box {
    sg::Vec3 lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300};
    void add(const sg::Vec3& p, double r = 0) {
        for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], p[k] - r), hi[k] = std::max(hi[k], p[k] + r);
    }
    bool empty() const { return hi[0] < lo[0]; }
    double diagonal() const { return sg::norm(hi - lo); }
};

// Keeps two boxes: one of the topological vertices, which lie on the model, and one of all 3D
// points and round shapes, which can also hold control points and placement origins far from it.
// The default chord tolerance scales with the result.
double model_size(const Model& model, const std::vector<int32_t>& order) {
    Box vertices, geometry;
    for (int32_t id : order) {
        const Ent& e = model.ents.at(id);
        if (const std::vector<Val>* v = Model::part(e, "VERTEX_POINT")) {
            vertices.add(model.point(arg(*v, 1)));
            continue;
        }
        if (e.name == "CARTESIAN_POINT") {
            const std::vector<Val>& xyz = Model::list(arg(e.args, 1));
            // Points with two coordinates, as used by curves in a surface's parameter plane, are
            // left out because they are not positions in space.
            if (e.args.size() >= 2 && xyz.size() == 3 &&
                std::all_of(xyz.begin(), xyz.end(), [](const Val& c) { return step::coordinate(c); }))
                geometry.add(sg::Vec3{step::number(xyz[0]), step::number(xyz[1]), step::number(xyz[2])} * model.length_unit);
            continue;
        }
        // Round shapes can reach well beyond their written points, so the radius counts around the
        // placement's origin. A cylinder's length is not covered here; it has to come from other
        // points.
        const char* round[] = {"CIRCLE", "SPHERICAL_SURFACE", "CYLINDRICAL_SURFACE", "TOROIDAL_SURFACE"};
        for (const char* name : round) {
            const std::vector<Val>* c = Model::part(e, name);
            if (!c) continue;
            const Val& placement = arg(*c, 1);
            if (placement.kind != Val::Ref) break;
            // Looked up with find rather than model.ent, so a dangling placement only leaves this
            // shape out of the size estimate.
            const auto it = model.ents.find(placement.ref);
            if (it == model.ents.end()) break;
            const std::vector<Val>* a = Model::part(it->second, "AXIS2_PLACEMENT_3D");
            if (!a) break;
            double r = step::number(arg(*c, 2));
            // A torus reaches its major plus its minor radius: 10 and 2 give 12. Comparing
            // pointers is enough, since name is copied from this same array.
            if (name == round[3]) r += step::number(arg(*c, 3));
            geometry.add(model.point(arg(*a, 1)), r * model.length_unit);
            break;
        }
    }
    const double g = geometry.empty() ? 1 : geometry.diagonal();
    const double d = vertices.empty() ? 0 : vertices.diagonal();
    // The vertex box wins unless it is under a twentieth of the geometry box. With a geometry
    // diagonal of 100, a vertex diagonal of 6 is used as it is, while 3 gives 100. A full sphere
    // with a single vertex has d = 0 and so takes its size from the radius.
    return d >= 0.05 * g ? d : g;
}

bool has_assembly(const Model& model) {
    for (const auto& [id, e] : model.ents)
        for (const char* name : {"NEXT_ASSEMBLY_USAGE_OCCURRENCE", "ITEM_DEFINED_TRANSFORMATION", "MAPPED_ITEM"})
            if (Model::part(e, name)) return true;
    return false;
}

// The node loops of one face's bounds into loops and points.
void face_loops(Builder& b, const std::vector<Val>& face, std::vector<std::vector<int32_t>>& loops,
                std::vector<int32_t>& points) {
    Model& model = *b.model;
    for (const Val& bound_ref : Model::list(arg(face, 1))) {
        const Ent& bound = model.ent(bound_ref);
        const std::vector<Val>* bp = Model::part(bound, "FACE_OUTER_BOUND");
        if (!bp) bp = Model::part(bound, "FACE_BOUND");
        if (!bp) continue;
        // A bound without the third argument counts as oriented along its loop.
        const bool orientation = bp->size() < 3 || flag((*bp)[2]);
        const Ent& loop = model.ent(arg(*bp, 1));
        // A loop of one vertex has no edges to follow, so its node goes to points and not to
        // loops.
        if (const std::vector<Val>* vl = Model::part(loop, "VERTEX_LOOP")) {
            points.push_back(b.vertex(arg(*vl, 1)));
            continue;
        }
        const std::vector<Val>* el = Model::part(loop, "EDGE_LOOP");
        if (!el) {
            model.note("a loop " + loop.name + " not read");
            continue;
        }
        std::vector<int32_t> nodes;
        for (const Val& element : Model::list(arg(*el, 1))) {
            const std::vector<Val>* o = Model::part(model.ent(element), "ORIENTED_EDGE");
            if (!o) continue;
            // poly is a copy, so reversing it for this face leaves the builder's own record of the
            // edge alone. The neighbouring face needs the same nodes, usually in the other
            // direction.
            std::vector<int32_t> poly = b.edge(step::ref_of(arg(*o, 3)));
            if (!flag(arg(*o, 4))) std::reverse(poly.begin(), poly.end());
            // Consecutive edges share an end node, which is kept once: 1 2 3 followed by 3 4 1
            // gives 1 2 3 4 1, and the loop below drops the closing 1.
            for (int32_t n : poly)
                if (nodes.empty() || nodes.back() != n) nodes.push_back(n);
        }
        while (nodes.size() > 1 && nodes.back() == nodes.front()) nodes.pop_back();
        // The bound's flag turns the joined loop as a whole, on top of the flags that turned
        // single edges above.
        if (!orientation) std::reverse(nodes.begin(), nodes.end());
        if (!nodes.empty()) loops.push_back(std::move(nodes));
    }
}

}  // namespace

Mesh read_step(const std::string& path, const StepOptions& options, StepStats* stats) {
    Model model;
    model.path = path;
    model.max_notes = 12;
    step::parse_step(path, model.ents);
    // Must come before model_size, which multiplies by the length unit; the size in turn must be
    // known before the default tolerance is derived from it.
    step::read_unit_context(model);
    std::vector<int32_t> order;
    order.reserve(model.ents.size());
    for (const auto& entry : model.ents) order.push_back(entry.first);
    std::sort(order.begin(), order.end());

    const std::vector<Solid> solids = find_solids(model, order);
    if (has_assembly(model)) model.note("assembly placements not applied: each solid is read once, in its own coordinates");
    model.size = model_size(model, order);

    Builder b;
    b.model = &model;
    b.options = &options;
    // A model size of 200 gives a tolerance of 0.1. The floor of 1e-9 keeps the tolerance above
    // zero when the size comes out as 0.
    b.tol = options.tol > 0 ? options.tol : 5e-4 * std::max(1e-9, model.size);
    double degrees = options.angle;
    // Written with a negated test so that NaN is caught too: 0.5 becomes 1, 90 becomes 60, and
    // NaN, which fails both comparisons, becomes 60.
    if (!(degrees < 60 && degrees > 1)) degrees = degrees <= 1 ? 1 : 60;
    b.angle = degrees * 3.141592653589793 / 180;
    b.size = options.size;

    const bool face_ids = face_ids_wanted();
    size_t shells = 0, faces = 0, failed = 0;
    for (size_t k = 0; k < solids.size(); ++k) {
        for (const Shell& sh : solids[k].shells) {
            const Ent& shell = model.ent(sh.id);
            const std::vector<Val>* sp = Model::part(shell, "CLOSED_SHELL");
            if (!sp) sp = Model::part(shell, "OPEN_SHELL");
            // A shell of another type is skipped whole: it enters neither the shell count nor,
            // through its faces, the face and failure counts. The solid still keeps its number.
            if (!sp) {
                model.note("a shell " + shell.name + " not read");
                continue;
            }
            ++shells;
            std::vector<Job> jobs;
            for (const Val& face_ref : Model::list(arg(*sp, 1))) {
                const Ent& face = model.ent(face_ref);
                ++faces;
                const std::vector<Val>* fp = Model::part(face, "ADVANCED_FACE");
                if (!fp) fp = Model::part(face, "FACE_SURFACE");
                if (!fp || fp->size() < 4) {
                    ++failed;
                    model.note("a face " + face.name + " not read");
                    continue;
                }
                std::string reason;
                Job job;
                job.face_id = face_ref.ref;
                bool ok = false;
                // An exception is caught per face, so a bad reference or unsupported geometry
                // costs only that face; its message becomes the reason in the note.
                try {
                    std::vector<std::vector<int32_t>> loops;
                    std::vector<int32_t> points;
                    face_loops(b, *fp, loops, points);
                    model.ent((*fp)[2]);  // a reference to an instance, else the face fails
                    const std::shared_ptr<sg::Surf> surf = model.surf((*fp)[2].ref);
                    ok = b.face(*surf, loops, points, flag((*fp)[3]), job.tris, reason);
                } catch (const std::exception& e) {
                    reason = e.what();
                }
                if (ok) {
                    jobs.push_back(std::move(job));
                } else {
                    ++failed;
                    model.note("face #" + std::to_string(face_ref.ref) + ": " + reason);
                }
            }
            for (const Job& job : jobs) {
                // Solids are numbered from 1, which leaves 0 free for the second label of each
                // triangle.
                const int32_t label = face_ids ? job.face_id : int32_t(k + 1);
                for (size_t t = 0; t + 2 < job.tris.size(); t += 3) {
                    const int32_t* tri = &job.tris[t];
                    // Swapping the last two corners reverses the normal: 4 7 9 becomes 4 9 7. The
                    // label pair stays in the same order, so the solid's label turns with the
                    // normal.
                    if (sh.reversed) b.tris.insert(b.tris.end(), {tri[0], tri[2], tri[1]});
                    else b.tris.insert(b.tris.end(), tri, tri + 3);
                    b.labels.insert(b.labels.end(), {label, 0});
                }
            }
        }
    }

    Mesh mesh;
    mesh.nodes = std::move(b.nodes);
    mesh.tris = std::move(b.tris);
    mesh.tri_labels = std::move(b.labels);
    compact_nodes(mesh);
    if (mesh.tris.empty())
        model.fail("no face could be tessellated (" + (model.notes.empty() ? std::string("no faces") : model.notes[0]) + ")");
    // Filled last, past the failure exits above, and the triangle and node counts describe the
    // mesh after compact_nodes.
    if (stats) {
        stats->entities = model.ents.size();
        stats->solids = solids.size();
        stats->shells = shells;
        stats->faces = faces;
        stats->edges = b.edges.size();
        stats->failed = failed;
        stats->triangles = mesh.tris.size() / 3;
        stats->nodes = mesh.nodes.size() / 3;
        stats->unit = model.length_unit;
        stats->tolerance = b.tol;
        stats->notes = model.notes;
    }
    return mesh;
}

}  // namespace tn
