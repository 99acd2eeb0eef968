// Conformity repair. Each fix of a list ends applied or skipped (one counter
// each); a tet fix with fewer than three labels is dropped uncounted.
//
// Interface points are found on the smooth fields: a spanning edge is walked
// until its owning label leaves the label set of its first node, the sign
// change of psi between the last two samples is narrowed by six halvings and
// one secant step, then projected onto the interface (and onto a junction
// curve when a third label is near). Every new point keeps 0.3 h from the
// existing nodes, checked by the near query of the node hash, which returns
// the first node met in its cell order (not the nearest).
//
// The node hash lives across calls: new nodes are added at entry, and the
// cell lists of nodes moved during a call are mended once at its end (a
// moved node sits in both its old and its new cell until then, harmless to
// the near query, which tests current positions).
#include "pool/diagnostics.h"
#include "pool/log.h"
#include "tetra/kor_repair.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "kernels/tetra_host.h"
#include "tetra/detail/corner_point.h"
#include "tetra/detail/field_args.h"
#include "tetra/detail/node_cleanup.h"

namespace tn {

namespace th = tetra_host;

// Builds the hash key of the cube of edge c that holds p. Two keys compare only when made with the
// same c, so callers here pass the cell size stored in the hash.
int64_t node_grid_key(const float* p, float c) {
    return int64_t(cell_key(node_cell(p[0], c), node_cell(p[1], c), node_cell(p[2], c)));
}

namespace {

// Tallies for one list of fixes. junction_applied and face_applied are shares of applied, not
// additions to it, and a fix settled by a corner adds to applied alone.
struct Counters {
    uint64_t applied = 0, junction_applied = 0, face_applied = 0;
    // Skip reasons. strict refusals of a spanning edge are counted under no_sign_change, and an
    // exterior edge that finds no usable point goes under no_outside.
    uint64_t same_label = 0, no_outside = 0, no_sign_change = 0, near_node = 0, junction_skipped = 0,
             face_skipped = 0;
    // Corner fixes, tried on face and tet fixes that the rules above skip.
    uint64_t corner_tried = 0, corner_added = 0, corner_moved = 0, corner_no_point = 0, corner_invalid = 0,
             corner_present = 0, corner_blocked = 0;
};

// Works through one list of fixes: the constructor brings the hash up to date, apply runs once per
// fix, and finish runs once at the end to mend the hash. Later fixes see the nodes that earlier
// ones appended or moved, so the order of the list affects the result.
class Repair {
public:
    // Corner fixes stay off unless part3 has exactly one entry per node, because corner_fix writes
    // part3 by node index. append then keeps the two lengths equal for the rest of the call.
    Repair(const Grid& grid, Nodes& nodes, NodeGrid& hash, uint64_t* moved_count, bool promote_endpoints,
           bool promote_junctions, bool corner_fix)
        : g_(grid), nodes_(nodes), hash_(hash), moved_count_(moved_count), promote_endpoints_(promote_endpoints),
          promote_junctions_(promote_junctions),
          corners_(corner_fix && nodes.part3.size() == nodes.lab.size()), touched_(nodes.lab.size(), 0) {
        refresh_hash();
    }

    // A negative fix.b is not a node index but marks the kind of fix: -2 a face, -1 a tet.
    // Otherwise a and b are the edge's nodes, and lb == 0 selects the exterior search.
    void apply(const Fix& fix) {
        if (fix.b == -2)
            face_fix(fix);
        else if (fix.b == -1)
            tet_fix(fix);
        else if (fix.lb != 0)
            spanning_edge_fix(fix);
        else
            exterior_edge_fix(fix);
    }

    uint64_t finish(size_t fixes, std::vector<uint32_t>* moved);

private:
    // --- queries -----------------------------------------------------------
    int label_of(const float* p, int& second, float& margin) const {
        // Returns the label owning p; second receives the runner-up, or KOR_NOLAB, and margin how
        // clearly the owner leads.
        return field_owner(g_, p, second, margin);
    }
    int label_of(const float* p) const {
        int second;
        float margin;
        return label_of(p, second, margin);
    }
    // Signed field of the pair (a, b); spanning_edge_fix relies on it being above 0 on a's side
    // and not above 0 on b's.
    float psi(int a, int b, const float* p) const { return th::kor_psi(KOR_TETRA_FIELD(g_), a, b, p[0], p[1], p[2]); }
    float h_at(const float* p) const { return grid_size_at(g_, p[0], p[1], p[2]); }
    bool project1(int a, int b, float* p, float rad) const {
        return th::kor_project1(KOR_TETRA_FIELD(g_), a, b, p, rad) != 0;
    }
    bool project2(int a, int b, int c, float* p, float rad) const {
        return th::kor_project2(KOR_TETRA_FIELD(g_), a, b, c, p, rad) != 0;
    }
    bool valid_on(int a, int b, int c, const float* p) const {
        return th::kor_valid_on(KOR_TETRA_FIELD(g_), a, b, c, p[0], p[1], p[2]) != 0;
    }
    int third_label(int a, int b, const float* p) const {
        return th::kor_third_label(KOR_TETRA_FIELD(g_), a, b, p[0], p[1], p[2]);
    }
    // With soft fields the owning label at p must be x or y, or t when t is a label.
    bool strict(const float* p, int x, int y, int t) const {
        // Without soft fields nothing is tested here, so every point passes.
        if (!g_.soft) return true;
        const int l = label_of(p);
        return l == x || l == y || (t != KOR_NOLAB && l == t);
    }
    // The smallest voxel edge; both edge walks derive their sample step from it.
    float vmin() const { return std::min(std::min(g_.dims.vz, g_.dims.vy), g_.dims.vx); }
    // Points into nodes_.P, which append may reallocate. Do not use such a pointer after an
    // append, and do not pass one to append, which inserts from its argument into the same vector.
    const float* pos(size_t i) const { return &nodes_.P[3 * i]; }

    template <class Visit>
    void scan(const float* p, float r, Visit visit) const;
    int64_t near(const float* p, float r, int64_t skip_a = -1, int64_t skip_b = -1) const;
    int64_t nearest(const float* p, float r) const;

    // --- node hash ------------------------------------------------------------
    void refresh_hash();
    void file(uint32_t i, const float* p) { hash_.cells[node_grid_key(p, hash_.cell)].push_back(i); }
    uint32_t append(const float* p, int own, uint8_t type, int partner, int third);
    // Callers must first check touched_[j]. That keeps a node to one move per call, and so to one
    // entry in moves_.
    void move(uint32_t j, const float* q) {
        // The old key has to be taken before the position is overwritten; finish needs it to find
        // the stale entry.
        moves_.emplace_back(j, node_grid_key(pos(j), hash_.cell));
        std::copy(q, q + 3, &nodes_.P[3 * size_t(j)]);
        touched_[j] = 1;
        file(j, q);
        ++*moved_count_;
    }

    // --- fixes ------------------------------------------------------------------
    void spanning_edge_fix(const Fix& fix);
    void exterior_edge_fix(const Fix& fix);
    void face_fix(const Fix& fix);
    void tet_fix(const Fix& fix);
    bool promote_endpoint(uint32_t v, const float* q, float h, int W, int X, uint8_t type, int third);
    bool promote_junction(uint32_t j, int W, int X, float h);
    bool exterior_point(const float* p, int m, bool relaxed, float* out, int& label) const;
    bool corner_fix(const int32_t* v, int count, int W, int X);

    const Grid& g_;
    Nodes& nodes_;
    NodeGrid& hash_;
    // Never null here, since apply_fixes supplies a local counter when its caller passes none.
    uint64_t* moved_count_;
    bool promote_endpoints_, promote_junctions_;
    bool corners_;  // corner fixes on (and part3 holds one entry per node)
    std::vector<uint8_t> touched_;                     // per node: appended or moved in this call
    std::vector<std::pair<uint32_t, int64_t>> moves_;  // (node, key of its position before the move)
    Counters n_;
};

// Files the nodes added since the last call, or rebuilds the hash when it is not valid, has
// another cell size or counts more nodes than exist. With a count of 1000 and 1010 nodes, only
// 1000 to 1009 are filed. Positions changed elsewhere go unnoticed, so whoever moves a node
// outside this class must update or invalidate the hash.
void Repair::refresh_hash() {
    const float c = 0.3f * g_.hmin;
    const size_t n = nodes_.lab.size();
    size_t from = size_t(hash_.count);
    if (!(hash_.valid && hash_.cell == c && n >= hash_.count)) {
        hash_.cells.clear();
        hash_.cell = c;
        hash_.count = 0;
        hash_.valid = true;
        from = 0;
    }
    for (size_t i = from; i < n; ++i) file(uint32_t(i), pos(i));
    hash_.count = n;
}

// Calls visit(m, squared distance) for every hashed node m within r of p,
// cells with dz outermost and dx innermost, each cell's list in order,
// until visit returns true.
template <class Visit>
void Repair::scan(const float* p, float r, Visit visit) const {
    uint32_t found;
    find_near_node(hash_.cells, p, r, hash_.cell, [&](uint32_t m) {
        const float* q = pos(m);
        const float d[3] = {q[0] - p[0], q[1] - p[1], q[2] - p[2]};
        const float d2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        // The distance test is strict, so a node at exactly r is not met, and visit runs only for
        // nodes inside the radius. It uses current positions, so a stale cell entry cannot produce
        // a false hit.
        return d2 < r * r && visit(m, d2);
    }, found);
}

int64_t Repair::near(const float* p, float r, int64_t skip_a, int64_t skip_b) const {
    int64_t found = -1;
    scan(p, r, [&](uint32_t m, float) {
        // Returning false lets the scan go on, so a node about to be moved does not block its own
        // new place.
        if (int64_t(m) == skip_a || int64_t(m) == skip_b) return false;
        found = m;
        return true;
    });
    return found;
}

// The node nearest to p within r (the lower index among equal distances),
// or -1.
int64_t Repair::nearest(const float* p, float r) const {
    int64_t best = -1;
    float best_d2 = 0;
    scan(p, r, [&](uint32_t m, float d2) {
        // The tie rule makes the result independent of cell order, and a moved node that is met
        // twice changes nothing.
        if (best < 0 || d2 < best_d2 || (d2 == best_d2 && int64_t(m) < best)) {
            best = m;
            best_d2 = d2;
        }
        // Never stops early, because a closer node may sit in a cell visited later.
        return false;
    });
    return best;
}

// Adds one node to all the parallel arrays: three entries in P, two in part, one each in lab and
// typ. The index is taken before anything grows, and p must not point into nodes_.P.
uint32_t Repair::append(const float* p, int own, uint8_t type, int partner, int third) {
    const uint32_t i = uint32_t(nodes_.lab.size());
    file(i, p);
    nodes_.P.insert(nodes_.P.end(), p, p + 3);
    nodes_.lab.push_back(uint16_t(own));
    nodes_.typ.push_back(type);
    nodes_.part.push_back(uint16_t(partner));
    nodes_.part.push_back(uint16_t(third));
    // A part3 shorter than the node set stays as it is: an entry appended
    // to it would belong to another node.
    if (nodes_.part3.size() == i) nodes_.part3.push_back(KOR_NOLAB);
    // Counts as touched, so no later fix of this call moves the new node.
    touched_.push_back(1);
    return i;
}

// Moves an interior end node onto q instead of adding a node there. The node keeps its own label
// and takes the other of the pair as partner: with W 3 and X 5, an own label of 5 gets partner 3.
bool Repair::promote_endpoint(uint32_t v, const float* q, float h, int W, int X, uint8_t type, int third) {
    const float* p = pos(v);
    const float d[3] = {p[0] - q[0], p[1] - q[1], p[2] - q[2]};
    const int own = nodes_.lab[v];
    // The squared limit 0.09 h^2 means the node must lie within 0.3 h of q. The negated comparison
    // also refuses a distance that is not a number. Any other node within 0.3 h of q refuses the
    // move as well.
    if (touched_[v] || nodes_.typ[v] != KOR_INTERIOR || !(d[0] * d[0] + d[1] * d[1] + d[2] * d[2] < 0.09f * h * h) ||
        (own != W && own != X) || near(q, 0.3f * h, v) >= 0)
        return false;
    move(v, q);
    nodes_.typ[v] = type;
    nodes_.part[2 * size_t(v)] = uint16_t(own == W ? X : W);
    nodes_.part[2 * size_t(v) + 1] = uint16_t(third);
    return true;
}

// Turns an interface node that blocks a wanted W/X point into a junction node. Its pair must share
// exactly one label with W and X: sharing both makes it an ordinary node of that interface, and
// sharing none would need four labels.
bool Repair::promote_junction(uint32_t j, int W, int X, float h) {
    if (!promote_junctions_ || touched_[j] || nodes_.typ[j] != KOR_INTERFACE) return false;
    const int o = nodes_.lab[j], p = nodes_.part[2 * size_t(j)];
    if ((o == W && p == X) || (o == X && p == W)) return false;
    if (o != W && o != X && p != W && p != X) return false;
    // Lists the union with a non-zero label in front, since t[0] becomes the node's own label.
    // Pair (2, 5) with W 5 and X 7 gives 2, 5, 7; pair (2, 0) with W 2 and X 5 gives 2, 5, 0.
    const int seq[4] = {o == 0 ? p : o, W, X, o == 0 ? 0 : p};
    int t[3], nt = 0;
    for (int s : seq)
        if (nt < 3 && std::find(t, t + nt, s) == t + nt) t[nt++] = s;
    // Works on a copy, so a refused promotion leaves the node where it was.
    float q[3] = {pos(j)[0], pos(j)[1], pos(j)[2]};
    const bool projected = project2(t[0], t[1], t[2], q, 0.5f * h);
    const bool valid = projected && valid_on(t[0], t[1], t[2], q);
    const bool strict_ok = valid && strict(q, t[0], t[1], t[2]);
    // The clearance here is 0.15 h, half the usual spacing, and j itself is left out. The value -2
    // only means the query was not run, which is why the next test checks strict_ok too.
    const int64_t blocker = strict_ok ? near(q, 0.15f * h, j) : -2;
    if (strict_ok && blocker < 0) {
        move(j, q);
        nodes_.lab[j] = uint16_t(t[0]);
        nodes_.typ[j] = KOR_JUNCTION;
        nodes_.part[2 * size_t(j)] = uint16_t(t[1]);
        nodes_.part[2 * size_t(j) + 1] = uint16_t(t[2]);
        return true;
    }
    if (diagnostics().repair_debug) {
        const float* p0 = pos(j);
        const float d[3] = {q[0] - p0[0], q[1] - p0[1], q[2] - p0[2]};
        log_fprintf(stderr, "[promote] node %d {%d,%d,%d}: project2 %d valid %d strict %d near %lld (moved %.2f)\n",
                     int(j), t[0], t[1], t[2], projected ? 1 : 0, projected ? int(valid_on(t[0], t[1], t[2], q)) : -1,
                     projected ? int(strict(q, t[0], t[1], t[2])) : -1,
                     (long long)(projected ? near(q, 0.15f * h, j) : -2),
                     projected ? double(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2])) : 0.0);
    }
    return false;
}

// The corner fix, for a face or tet fix that the rules of its kind skip
// and whose nodes carry four or more labels: the point where four of them
// meet (the face's two labels among them), within h of the centre of the
// face or tet, gets a corner node of the four.
// With no node within 0.3 h a corner node is appended there; else the node
// nearest to the point is moved onto it and becomes that corner, provided it
// was not touched in this call, is not a corner, carries no label outside
// the four and no other node lies within 0.15 h of the point. True when
// applied.
bool Repair::corner_fix(const int32_t* v, int count, int W, int X) {
    if (!corners_) return false;
    // The centre is computed from the nodes again, because the calling fix may already have
    // shifted its own copy by a projection.
    float c[3] = {0, 0, 0};
    for (int k = 0; k < count; ++k)
        for (int a = 0; a < 3; ++a) c[a] += pos(size_t(v[k]))[a] / float(count);
    CornerLabels quad;
    // Leaves before corner_tried is counted. From there on each attempt ends in exactly one of the
    // other six corner counters.
    if (!corner_labels(g_, nodes_, v, count, W, X, c, quad)) return false;
    ++n_.corner_tried;
    // Read at the centre, before the projection; the same h also scales the two spacing tests
    // below.
    const float h = h_at(c);
    if (!project_corner(g_, quad, c, h)) {
        ++n_.corner_no_point;
        return false;
    }
    const int owner = g_.soft ? label_of(c) : quad.own;  // with soft fields one of the four must own the point
    if (!valid_on_corner(g_, quad, c) ||
        (owner != quad.own && std::find(quad.other, quad.other + 3, owner) == quad.other + 3)) {
        ++n_.corner_invalid;
        return false;
    }
    // Uses nearest rather than near: the node found may be moved, so the choice must not hang on
    // cell order.
    const int64_t j = nearest(c, 0.3f * h);
    if (j < 0) {
        const uint32_t i = append(c, quad.own, KOR_CORNER, quad.other[0], quad.other[1]);
        // append has just stored KOR_NOLAB in this entry; the fourth label replaces it.
        nodes_.part3[i] = uint16_t(quad.other[2]);
        ++n_.corner_added;
        return true;
    }
    const uint32_t m = uint32_t(j);
    if (nodes_.typ[m] == KOR_CORNER && labels_within_corner(nodes_, m, quad)) {
        ++n_.corner_present;  // the corner is there; the face runs beside it
        return false;
    }
    if (touched_[m] || nodes_.typ[m] == KOR_CORNER || !labels_within_corner(nodes_, m, quad) ||
        near(c, 0.15f * h, m) >= 0) {
        ++n_.corner_blocked;
        return false;
    }
    move(m, c);
    // All four labels are rewritten, since the node's former own label may now belong among the
    // others.
    nodes_.lab[m] = uint16_t(quad.own);
    nodes_.typ[m] = KOR_CORNER;
    nodes_.part[2 * size_t(m)] = uint16_t(quad.other[0]);
    nodes_.part[2 * size_t(m) + 1] = uint16_t(quad.other[1]);
    nodes_.part3[m] = uint16_t(quad.other[2]);
    ++n_.corner_moved;
    return true;
}

// Puts a node where the edge from a to b first leaves the labels of a. The point lands on the
// interface or junction, and is then realised by moving an end node, promoting a blocking node or
// appending a new one, in that order.
void Repair::spanning_edge_fix(const Fix& fix) {
    // apply sends only fixes with lb other than 0 here, so this amounts to la == lb.
    if (fix.la == fix.lb && fix.lb != 0) {
        ++n_.same_label;
        return;
    }
    const float* A = pos(size_t(fix.a));
    const float* B = pos(size_t(fix.b));
    const float e[3] = {B[0] - A[0], B[1] - A[1], B[2] - A[2]};
    const float L = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
    // Steps are at most a quarter of the smallest voxel edge, with at least four: a length of 2.5
    // edges gives 10 steps, one of 0.5 gives 4.
    const int s = std::max(4, int(std::ceil(4.0f * L / vmin())));
    int32_t S[4];
    const int ns = node_label_set(nodes_, size_t(fix.a), S);
    // The bracket starts at node a with its own label, so a crossing before the first sample is
    // still enclosed.
    float P0[3] = {A[0], A[1], A[2]}, P1[3];
    int M = nodes_.lab[size_t(fix.a)], N = -1;
    // The last step, k = s, tests b's own position.
    for (int k = 1; k <= s; ++k) {
        const float t = float(k) / float(s);
        const float x[3] = {A[0] + t * e[0], A[1] + t * e[1], A[2] + t * e[2]};
        const int l = label_of(x);
        if (std::find(S, S + ns, l) == S + ns) {
            N = l;
            std::copy(x, x + 3, P1);
            break;
        }
        std::copy(x, x + 3, P0);
        M = l;
    }
    if (N < 0) {
        ++n_.no_outside;
        return;
    }
    float f_lo = psi(M, N, P0), f_hi = psi(M, N, P1);
    // The halvings need a bracket with psi above 0 at P0 and not above 0 at P1. Written as
    // negations, the tests also turn away values that are not numbers.
    if (!(f_lo > 0.0f) || !(f_hi <= 0.0f)) {
        ++n_.no_sign_change;
        return;
    }
    const float d[3] = {P1[0] - P0[0], P1[1] - P0[1], P1[2] - P0[2]};
    float lo = 0.0f, hi = 1.0f;
    // Six halvings shrink the bracket to 1/64 of a sample step, at most 1/256 of the smallest
    // voxel edge.
    for (int i = 0; i < 6; ++i) {
        const float t = 0.5f * (lo + hi);
        const float x[3] = {P0[0] + t * d[0], P0[1] + t * d[1], P0[2] + t * d[2]};
        const float v = psi(M, N, x);
        if (v > 0.0f) {
            lo = t;
            f_lo = v;
        } else {
            hi = t;
            f_hi = v;
        }
    }
    // Secant step inside the final bracket. With lo 0.5, hi 0.515625, f_lo 0.03 and f_hi -0.01 it
    // goes three quarters of the way, to 0.51171875. Equal values would divide by zero, so they
    // take the midpoint.
    const float t = f_lo == f_hi ? 0.5f * (lo + hi) : lo + ((hi - lo) * f_lo) / (f_lo - f_hi);
    float q[3] = {P0[0] + t * d[0], P0[1] + t * d[1], P0[2] + t * d[2]};
    // Label 0 is kept out of W, because W becomes the own label of an appended node. M 0 and N 3
    // give W 3, X 0.
    const int W = M == 0 ? N : M, X = M == 0 ? 0 : N;
    const float h = h_at(q);
    // The result is ignored on purpose of the flow: the secant point already estimates the
    // crossing, so the fix goes on either way.
    project1(W, X, q, 0.25f * h);
    uint8_t type = KOR_INTERFACE;
    int third = KOR_NOLAB;
    const int t3 = third_label(W, X, q);
    if (t3 != KOR_NOLAB) {
        // The junction is tried on a copy; if it fails, q is still the interface point.
        float q2[3] = {q[0], q[1], q[2]};
        if (project2(W, X, t3, q2, 0.5f * h) && strict(q2, W, X, t3)) {
            std::copy(q2, q2 + 3, q);
            type = KOR_JUNCTION;
            third = t3;
        }
    }
    if (!strict(q, W, X, third)) {
        ++n_.no_sign_change;
        return;
    }
    // The end nodes come before the spacing query, because an end node close to q would otherwise
    // count as the blocker.
    if (promote_endpoints_ && (promote_endpoint(uint32_t(fix.a), q, h, W, X, type, third) ||
                               promote_endpoint(uint32_t(fix.b), q, h, W, X, type, third))) {
        ++n_.applied;
        return;
    }
    const int64_t blocker = near(q, 0.3f * h);
    if (blocker >= 0) {
        if (promote_junction(uint32_t(blocker), W, X, h))
            ++n_.applied;
        else
            ++n_.near_node;
        return;
    }
    append(q, W, type, X, third);
    ++n_.applied;
}

// Looks for a point on the interface between m and the exterior near p. On success it sets out and
// label; on failure label may already have been written, so callers must read it only after true.
bool Repair::exterior_point(const float* p, int m, bool relaxed, float* out, int& label) const {
    const float h = h_at(p);
    const float rad = 0.5f * h;
    float q[3] = {p[0], p[1], p[2]};
    if (!project1(m, 0, q, rad)) {
        if (!relaxed) return false;
        // The relaxed retry: find the voxel face between m and 0 that is closest to p, then
        // project from there. The search covers four voxels each way, 9 x 9 x 9 in all.
        const KorDims& d = g_.dims;
        const float v[3] = {d.vx, d.vy, d.vz};
        int c0[3];
        for (int a = 0; a < 3; ++a) c0[a] = th::kor_vox_nearest(p[a], v[a]);
        auto label_at = [&](const int* w) {
            // Without a label volume everything reads 0, so no voxel matches m, which callers keep
            // non-zero, and the retry fails.
            return g_.vol == nullptr ? 0 : th::kor_label_at(g_.vol->labels.data(), d.nx, d.ny, d.nz, w[0], w[1], w[2]);
        };
        float best = -1.0f;
        for (int k = c0[2] - 4; k <= c0[2] + 4; ++k)
            for (int j = c0[1] - 4; j <= c0[1] + 4; ++j)
                for (int i = c0[0] - 4; i <= c0[0] + 4; ++i) {
                    const int w[3] = {i, j, k};
                    if (label_at(w) != m) continue;
                    for (int axis = 0; axis < 3; ++axis)
                        for (int side = -1; side <= 1; side += 2) {
                            int nb[3] = {i, j, k};
                            nb[axis] += side;
                            if (label_at(nb) != 0) continue;  // outside the grid reads 0
                            float f[3];
                            for (int a = 0; a < 3; ++a) {
                                if (a == axis) {
                                    // Voxel centres sit at whole multiples of the edge, so faces
                                    // lie half an edge off: index 7, edge 0.5 and the upper side
                                    // give 3.75.
                                    f[a] = (float(w[a]) + (side < 0 ? -0.5f : 0.5f)) * v[a];
                                } else {
                                    // Clamps p to the face within its plane. After the shift by
                                    // 0.5, voxel 7 covers 7 to 8, so a p at 9.2 edges becomes 8
                                    // and then 7.5, the face's rim.
                                    const float u = std::clamp(p[a] / v[a] + 0.5f, float(w[a]), float(w[a] + 1));
                                    f[a] = v[a] * (u - 0.5f);
                                }
                            }
                            const float dd[3] = {f[0] - p[0], f[1] - p[1], f[2] - p[2]};
                            const float d2 = dd[0] * dd[0] + dd[1] * dd[1] + dd[2] * dd[2];
                            // Strict, so among equally close faces the first in scan order stays.
                            if (best < 0.0f || d2 < best) {
                                best = d2;
                                std::copy(f, f + 3, q);
                            }
                        }
                }
        if (best < 0.0f || !project1(m, 0, q, rad)) return false;
    }
    label = m;
    if (g_.soft) {
        const int l = label_of(q);
        // With soft fields a third label may own the projected point. The search then starts again
        // from p for that label against 0, and the label returned is that one instead of m.
        if (l != m && l != 0) {
            float p2[3] = {p[0], p[1], p[2]};
            if (!project1(l, 0, p2, rad) || !strict(p2, l, 0, KOR_NOLAB)) return false;
            std::copy(p2, p2 + 3, q);
            label = l;
        }
    }
    if (near(q, 0.3f * h) >= 0) return false;
    std::copy(q, q + 3, out);
    return true;
}

// Finds a place for a node on the outer surface along an edge that should not run through the
// exterior. Samples owned by 0 with a real label as runner-up serve as starting points for
// exterior_point.
void Repair::exterior_edge_fix(const Fix& fix) {
    const float* A = pos(size_t(fix.a));
    const float* B = pos(size_t(fix.b));
    const float e[3] = {B[0] - A[0], B[1] - A[1], B[2] - A[2]};
    const float L = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
    const int s = std::max(4, int(std::ceil(4.0f * L / vmin())));
    auto sample = [&](int k, float* x) {
        const float t = float(k) / float(s);
        for (int a = 0; a < 3; ++a) x[a] = A[a] + t * e[a];
    };
    struct Sample {
        int k, label, second;
        float margin;
    };
    std::vector<Sample> samples;
    float best_margin = -1.0f;
    int best_k = -1, best_second = KOR_NOLAB;
    // Both end nodes are left out; only positions strictly between them are sampled.
    for (int k = 1; k <= s - 1; ++k) {
        float x[3];
        sample(k, x);
        Sample sm{k, 0, 0, 0};
        sm.label = label_of(x, sm.second, sm.margin);
        samples.push_back(sm);
        // Strict, so the sample closest to a wins among equal margins.
        if (sm.label == 0 && sm.second != KOR_NOLAB && sm.second != 0 && sm.margin > best_margin) {
            best_margin = sm.margin;
            best_k = k;
            best_second = sm.second;
        }
    }
    if (diagnostics().out_debug && n_.no_outside <= 4) {
        const size_t a = size_t(fix.a), b = size_t(fix.b);
        log_fprintf(stderr,
                     "[outdbg] edge %u(typ %d lab %d part %d,%d at %.1f %.1f %.1f)-%u(typ %d lab %d part %d,%d) len "
                     "%.2f best %.3f sec %d:",
                     unsigned(a), nodes_.typ[a], nodes_.lab[a], nodes_.part[2 * a], nodes_.part[2 * a + 1], A[0], A[1],
                     A[2], unsigned(b), nodes_.typ[b], nodes_.lab[b], nodes_.part[2 * b], nodes_.part[2 * b + 1], L,
                     best_margin, best_second);
        for (const Sample& sm : samples)
            log_fprintf(stderr, " %d/%d/%.2f", sm.label, sm.second == KOR_NOLAB ? -1 : sm.second, sm.margin);
        log_fprintf(stderr, "\n");
    }
    if (best_margin < 0.0f) {
        ++n_.no_outside;
        return;
    }
    std::vector<Sample> candidates;
    // The 0.25 floor applies to these fallbacks only; the best sample is tried whatever its
    // margin.
    for (const Sample& sm : samples)
        if (sm.label == 0 && sm.second != KOR_NOLAB && sm.second != 0 && sm.margin >= 0.25f) candidates.push_back(sm);
    // A stable sort keeps equal margins in edge order, so the attempts run in a fixed sequence.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Sample& x, const Sample& y) { return x.margin > y.margin; });
    // All starting points get the direct projection before any gets the wider voxel search.
    for (bool relaxed : {false, true}) {
        float x[3], found[3];
        int label = 0;
        sample(best_k, x);
        bool ok = exterior_point(x, best_second, relaxed, found, label);
        for (size_t c = 0; c < candidates.size() && !ok; ++c) {
            sample(candidates[c].k, x);
            int second;
            float margin;
            label_of(x, second, margin);
            ok = exterior_point(x, second, relaxed, found, label);
        }
        if (ok) {
            append(found, label, KOR_INTERFACE, 0, KOR_NOLAB);
            ++n_.applied;
            return;
        }
    }
    ++n_.no_outside;
}

// Puts a node on the W/X interface near the centre of a face, or on a junction curve if a third
// label allows it. If the projected point fails its checks or is blocked beyond promotion, a
// corner is tried before the fix counts as skipped.
void Repair::face_fix(const Fix& fix) {
    const int W = fix.la == 0 ? fix.lb : fix.la, X = fix.la == 0 ? 0 : fix.lb;
    float c[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k)
        for (int a = 0; a < 3; ++a) c[a] += pos(size_t(fix.v[size_t(k)]))[a] / 3.0f;
    const float h = h_at(c);
    auto skipped = [&] {
        if (corner_fix(fix.v.data(), 3, W, X))
            ++n_.applied;
        else
            ++n_.face_skipped;
    };
    // Equal labels define no interface, so this leaves without trying a corner.
    if (W == X) {
        ++n_.face_skipped;
        return;
    }
    if (!project1(W, X, c, 0.5f * h) || !valid_on(W, X, KOR_NOLAB, c) || !strict(c, W, X, KOR_NOLAB)) {
        skipped();
        return;
    }
    const int64_t blocker = near(c, 0.3f * h);
    if (blocker >= 0) {
        if (promote_junction(uint32_t(blocker), W, X, h)) {
            ++n_.applied;
            ++n_.junction_applied;
        } else {
            skipped();
        }
        return;
    }
    const int t3 = third_label(W, X, c);
    // The junction point may lie away from c, so it needs its own spacing test. If it fails, c has
    // already passed all checks and is used as a plain interface node.
    float c2[3] = {c[0], c[1], c[2]};
    if (t3 != KOR_NOLAB && project2(W, X, t3, c2, 0.5f * h) && valid_on(W, X, t3, c2) && strict(c2, W, X, t3) &&
        near(c2, 0.3f * h) < 0)
        append(c2, W, KOR_JUNCTION, X, t3);
    else
        append(c, W, KOR_INTERFACE, X, KOR_NOLAB);
    ++n_.applied;
    ++n_.face_applied;
}

// Puts a junction node near the tet's centre, on the curve where its three commonest labels meet,
// and falls back to a corner when there are four or more labels.
void Repair::tet_fix(const Fix& fix) {
    // Four nodes with up to four labels each bound the list at 16.
    int labels[16], counts[16], nl = 0;
    for (int k = 0; k < 4; ++k) {
        int32_t set[4];
        const int ns = node_label_set(nodes_, size_t(fix.v[size_t(k)]), set);
        for (int s = 0; s < ns; ++s) {
            const int at = int(std::find(labels, labels + nl, set[s]) - labels);
            if (at == nl) {
                labels[nl] = set[s];
                counts[nl++] = 0;
            }
        }
    }
    for (int i = 0; i < nl; ++i) {  // each label counted once per node holding it
        counts[i] = 0;
        for (int k = 0; k < 4; ++k) {
            int32_t set[4];
            const int ns = node_label_set(nodes_, size_t(fix.v[size_t(k)]), set);
            counts[i] += std::find(set, set + ns, labels[i]) != set + ns ? 1 : 0;
        }
    }
    if (nl < 3) return;
    // Sorts by falling count, so the labels held by the most nodes come first and name the
    // junction.
    for (int i = 0; i < nl; ++i)
        for (int j = i + 1; j < nl; ++j)
            if (counts[j] > counts[i]) {
                std::swap(counts[i], counts[j]);
                std::swap(labels[i], labels[j]);
            }
    // If 0 leads, it trades places with the third label, since T[0] becomes the own label: 0, 4, 7
    // turns into 7, 4, 0.
    const int T[3] = {labels[0] == 0 ? labels[2] : labels[0], labels[1], labels[0] == 0 ? 0 : labels[2]};
    float c[3] = {0, 0, 0};
    for (int k = 0; k < 4; ++k)
        for (int a = 0; a < 3; ++a) c[a] += 0.25f * pos(size_t(fix.v[size_t(k)]))[a];
    const float h = h_at(c);
    if (project2(T[0], T[1], T[2], c, 0.5f * h) && valid_on(T[0], T[1], T[2], c) && strict(c, T[0], T[1], T[2]) &&
        near(c, 0.3f * h) < 0) {
        append(c, T[0], KOR_JUNCTION, T[1], T[2]);
        ++n_.applied;
        ++n_.junction_applied;
    } else if (nl >= 4 && corner_fix(fix.v.data(), 4, -1, -1)) {
        ++n_.applied;
    } else {
        ++n_.junction_skipped;
    }
}

// Ends the call: prints the tallies when asked, mends the hash for the moved nodes and returns the
// number of applied fixes.
uint64_t Repair::finish(size_t fixes, std::vector<uint32_t>* moved) {
    if (diagnostics().repair_debug)
        log_fprintf(stderr,
                     "[repair] %zu fixes: %zu applied (%zu junction, %zu face); skipped: %zu same-label, %zu no outside "
                     "sample, %zu no sign change, %zu near a node, %zu junction, %zu face\n",
                     fixes, size_t(n_.applied), size_t(n_.junction_applied), size_t(n_.face_applied),
                     size_t(n_.same_label), size_t(n_.no_outside), size_t(n_.no_sign_change), size_t(n_.near_node),
                     size_t(n_.junction_skipped), size_t(n_.face_skipped));
    if (diagnostics().repair_debug && n_.corner_tried > 0)
        log_fprintf(stderr,
                     "[corner] %zu tried: %zu added, %zu moved; %zu no corner point, %zu not dominant, %zu at its "
                     "corner node, %zu blocked\n",
                     size_t(n_.corner_tried), size_t(n_.corner_added), size_t(n_.corner_moved),
                     size_t(n_.corner_no_point), size_t(n_.corner_invalid), size_t(n_.corner_present),
                     size_t(n_.corner_blocked));
    // append filed its nodes as it went; without this the next refresh would file them a second
    // time.
    hash_.count = nodes_.lab.size();
    for (const auto& [node, key] : moves_) {
        auto& list = hash_.cells[key];
        const auto it = std::find(list.begin(), list.end(), node);
        // Removes one entry only. If the node stayed in its cell, the list holds it twice and the
        // second entry must remain.
        if (it != list.end()) list.erase(it);
    }
    for (const auto& mv : moves_) {
        auto& list = hash_.cells[node_grid_key(pos(mv.first), hash_.cell)];
        // A moved node was filed at the tail. Sorting restores the rising order that a rebuild
        // would give, which matters because near returns the first node it meets.
        std::sort(list.begin(), list.end());
    }
    // Adds to the caller's list without clearing it, and names moved nodes only, not appended
    // ones.
    if (moved != nullptr)
        for (const auto& mv : moves_) moved->push_back(mv.first);
    return n_.applied;
}

}  // namespace

// Runs the fixes in list order through one Repair. A given moved_count is increased, not reset,
// and both it and moved may be null.
uint64_t apply_fixes(const Grid& grid, const std::vector<Fix>& fixes, Nodes& nodes, uint64_t* moved_count,
                     bool promote_endpoints, NodeGrid& grid_hash, bool promote_junctions,
                     std::vector<uint32_t>* moved, bool corner_fix) {
    uint64_t unused = 0;
    Repair repair(grid, nodes, grid_hash, moved_count != nullptr ? moved_count : &unused, promote_endpoints,
                  promote_junctions, corner_fix);
    for (const Fix& fix : fixes) repair.apply(fix);
    return repair.finish(fixes.size(), moved);
}

}  // namespace tn
