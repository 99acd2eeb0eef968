// Vertices and shared edge polylines: each VERTEX_POINT is one node and
// each EDGE_CURVE one polyline, sampled once by chord tolerance, turn angle
// and size cap, and served from the cache to the second face.
#include <algorithm>
#include <cmath>

#include "step/detail/step_builder.h"

namespace tn::step {

namespace {

// Turns STEP vertices and edges into ids in the builder's flat node list. edge consults its cache,
// gets both end nodes from vertex, works out the curve's parameter interval and hands it to
// sample, which divides circles and ellipses evenly and bisects other curves through sample_piece.
// New nodes are made for interior parameters alone, so edges that meet at a vertex share its node.
// tol, angle, size and model must be set before the first call, since a cached polyline is not
// sampled again.
constexpr double kFullTurn = 6.283185307179586;

}  // namespace

double chord_step(double tol, double rho) {
    const double c = 1 - tol / rho;
    // Where 1 - tol / rho rounds to 1, acos gives 0 and the count would
    // be endless; the series of acos near 1 is the same angle.
    if (c == 1) return 2 * std::sqrt(2 * tol / rho);
    return 2 * std::acos(c);
}

// Does not look for an equal point, so sharing depends on callers keeping the returned index.
int32_t Builder::add(const sg::Vec3& p) {
    nodes.insert(nodes.end(), p.begin(), p.end());
    return int32_t(nodes.size() / 3 - 1);
}

int32_t Builder::vertex(const Val& v) {
    if (v.kind == Val::Ref)
        if (const auto it = vertices.find(v.ref); it != vertices.end()) return it->second;
    const Ent& e = model->ent(v);
    const std::vector<Val>* a = Model::part(e, "VERTEX_POINT");
    if (!a) model->fail("expected a VERTEX_POINT");
    const int32_t n = add(model->point(arg(*a, 1)));
    vertices[v.ref] = n;
    return n;
}

// The returned reference stays valid while further edges are added, because unordered_map does not
// move its elements on rehash.
const std::vector<int32_t>& Builder::edge(long number) {
    if (const auto it = edges.find(number); it != edges.end()) return it->second;
    const Ent& e = model->ent(int32_t(number));
    const std::vector<Val>* a = Model::part(e, "EDGE_CURVE");
    if (!a || a->size() < 5) model->fail("expected an EDGE_CURVE");
    const int32_t na = vertex((*a)[1]), nb = vertex((*a)[2]);
    const bool same = flag((*a)[4]);
    bool closed = na == nb;
    const std::shared_ptr<sg::Curve> curve = model->curve(ref_of((*a)[3]));
    const sg::Curve& c = *curve;
    std::vector<int32_t> poly{na};
    const sg::Vec3 pa = at(na), pb = at(nb);
    if (c.type == sg::Curve::None) {
        model->note("an edge on an unsupported curve: a straight segment");
    } else if (c.type == sg::Curve::Line) {
        if (size > 0) {
            // An edge of 10 mm with size 3 gives k = 4, hence three interior nodes.
            const double k = std::ceil(sg::norm(pb - pa) / size);
            if (k > double(kMaxEdgeSegments)) model->note("an edge capped at 65536 segments");
            const size_t n = k > 1 ? size_t(std::min(k, double(kMaxEdgeSegments))) : 1;
            for (size_t i = 1; i < n; ++i) poly.push_back(add(pa + (pb - pa) * (double(i) / double(n))));
        }
    } else {
        double t0 = c.param(pa), t1 = c.param(pb);
        if (c.type == sg::Curve::Circle || c.type == sg::Curve::Ellipse) {
            // param knows nothing of direction, so t1 is moved by full turns until it lies on the
            // side that the sense flag asks for: t0 = 3 and t1 = 1 become 3 to 7.283. Equal
            // parameters become a full circle when both ends are one vertex.
            if (same) {
                while (t1 <= t0 + 1e-12) t1 += kFullTurn;
                if (!closed && t1 - t0 > kFullTurn) t1 -= kFullTurn;
            } else {
                while (t1 >= t0 - 1e-12) t1 -= kFullTurn;
                if (!closed && t0 - t1 > kFullTurn) t1 += kFullTurn;
            }
        } else {
            // Two distinct vertices at one place also mean a closed curve. The interval between
            // their parameters would be empty, so the curve's whole range is taken, reversed when
            // the sense is false.
            if (sg::norm(pa - pb) <= 1e-9 * std::max(sg::norm(pa), 1.0)) closed = true;
            if (closed) {
                double lo, hi;
                c.range(lo, hi);
                t0 = same ? lo : hi;
                t1 = same ? hi : lo;
            }
        }
        std::vector<double> ts;
        sample(c, t0, t1, 0, ts);
        // The first and last parameters are skipped because the vertex nodes na and nb already
        // stand there.
        for (size_t i = 1; i + 1 < ts.size(); ++i) poly.push_back(add(c.eval(ts[i])));
    }
    poly.push_back(nb);
    // A closed edge without interior points shrinks to its single node; other closed edges keep
    // the repeated end node.
    if (na == nb && poly.size() == 2) poly.pop_back();
    return edges[number] = std::move(poly);
}

void Builder::sample(const sg::Curve& c, double t0, double t1, int depth, std::vector<double>& ts) {
    if (depth > 0) {
        sample_piece(c, t0, t1, depth, ts);
        return;
    }
    ts.clear();
    if (c.type == sg::Curve::Circle || c.type == sg::Curve::Ellipse) {
        const double rho = std::max(c.r, c.r2);
        double step = angle;
        if (tol < rho) step = std::min(step, chord_step(tol, rho));
        if (size > 0 && rho > 0 && size / rho < step) step = size / rho;
        double n = std::ceil(std::fabs(t1 - t0) / step);
        // Also catches NaN, which fails every comparison.
        if (!(n >= 1)) n = 1;
        if (n > double(kMaxEdgeSegments)) {
            model->note("an edge capped at 65536 segments");
            n = double(kMaxEdgeSegments);
        }
        const size_t count = size_t(n);
        for (size_t i = 0; i <= count; ++i) ts.push_back(t0 + double(i) * (t1 - t0) / double(count));
        return;
    }
    // Several starting pieces are needed because a midpoint test misses an S-shaped curve whose
    // middle lies on its chord.
    size_t m = 1;
    if (c.type == sg::Curve::BSpline) m = std::max<size_t>(2 * c.ctrl.size(), 2);
    else if (c.type == sg::Curve::Polyline) m = c.ctrl.empty() ? 0 : c.ctrl.size() - 1;
    ts.push_back(t0);
    for (size_t k = 0; k < m; ++k)
        sample_piece(c, t0 + double(k) * (t1 - t0) / double(m), t0 + double(k + 1) * (t1 - t0) / double(m), 1, ts);
}

// Appends just the end parameter of each accepted piece; taking the left half first keeps ts in
// order without duplicates.
void Builder::sample_piece(const sg::Curve& c, double ta, double tb, int depth, std::vector<double>& ts) {
    const double tm = (ta + tb) / 2;
    const sg::Vec3 pa = c.eval(ta), pb = c.eval(tb), pm = c.eval(tm);
    const double chord = sg::norm(pb - pa);
    // Distance of the midpoint from the chord, as parallelogram area over base; with a zero chord,
    // the distance from the start.
    const double dev = chord > 0 ? sg::norm(sg::cross(pb - pa, pm - pa)) / chord : sg::norm(pm - pa);
    const double l1 = sg::norm(pm - pa), l2 = sg::norm(pb - pm);
    const double cos_turn = l1 > 0 && l2 > 0 ? sg::dot(pb - pm, pm - pa) / (l1 * l2) : 1;
    // From depth 1, the limit of 14 allows at most 2^13 = 8192 parts per starting piece. Once ts
    // is full, pending pieces still add their ends.
    const bool split = depth != 14 && c.type != sg::Curve::Polyline && ts.size() < kMaxEdgeSegments &&
                       (dev > tol || cos_turn < std::cos(angle) || (size > 0 && chord > size));
    if (!split) {
        ts.push_back(tb);
        return;
    }
    sample_piece(c, ta, tm, depth + 1, ts);
    sample_piece(c, tm, tb, depth + 1, ts);
}

}  // namespace tn::step
