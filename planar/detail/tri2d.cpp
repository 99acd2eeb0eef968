// The working triangulation of the planar mesher (see tri2d.h): labels from
// the planes the corners carry, conformity repair by projected fix points,
// and the cap flips.
#include "planar/detail/tri2d.h"
#include "pool/log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace tn::planar_detail {
namespace {

// Turns nodes into a labelled triangulation, repairs it and writes the mesh. triangulate() drops
// duplicate points, then gives each Delaunay triangle a plane its corners share or marks it
// spanning. repair_rounds() adds or promotes interface nodes where labels and nodes disagree and
// triangulates again, which discards earlier edits to the triangles; repair_caps() and
// smooth_interior() therefore belong after it, and write_output() at the end. Slot 3 t + m stands
// throughout for the edge of triangle t opposite its corner m, and adjacency() is rebuilt from the
// triangle list by each step that needs it.
uint64_t bits_of(double v) {
    v += 0.0;  // -0.0 becomes 0.0
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

// Keeps the first node at each position; compacts the node arrays.
void drop_coincident(Nodes2D& nodes) {
    std::unordered_map<uint64_t, std::vector<std::size_t>> seen;
    std::vector<uint8_t> drop(nodes.size(), 0);
    bool any = false;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const double x = nodes.pos[2 * i], y = nodes.pos[2 * i + 1];
        // The key is only a hash, so different positions may share one and the coordinates are
        // compared below. 0.0 and -0.0 compare equal and must reach the same key, which bits_of()
        // ensures.
        std::vector<std::size_t>& same_key = seen[(bits_of(x) * 0x9e3779b97f4a7c15ull) ^ bits_of(y)];
        for (std::size_t j : same_key)
            if (nodes.pos[2 * j] == x && nodes.pos[2 * j + 1] == y) drop[i] = 1;
        if (drop[i]) any = true;
        else same_key.push_back(i);
    }
    // Compacting renumbers the nodes, so triangle lists made earlier no longer fit. triangulate()
    // therefore does this before it builds.
    if (any) nodes.compact(drop);
}

// The pointer leads into the position array; do not keep it across a call that adds or drops
// nodes.
const double* at(const Nodes2D& nodes, int32_t i) { return &nodes.pos[2 * std::size_t(i)]; }

// The plane across slot m of triangle t (0 for none).
int across(const Triangles2D& tris, const std::vector<int32_t>& adj, std::size_t t, int m) {
    // The outside of the hull counts as the exterior plane, so a labelled triangle on the hull has
    // an interface there.
    const int32_t u = adj[3 * t + std::size_t(m)];
    return u < 0 ? 0 : tris.label[std::size_t(u)];
}

bool debug_lines() { return std::getenv("KOR_2D_DEBUG") != nullptr; }

}  // namespace

// Scaled so that an equilateral triangle scores 1: with side 1, 6.928 * 0.433 / 3. A right
// triangle with two legs of 1 scores 0.866. The sign follows the orientation, so a clockwise
// triangle is negative, and the floor on the sum gives 0 for three equal points.
double quality(const double* a, const double* b, const double* c) {
    const double area = ((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])) / 2;
    const double sum = (b[0] - c[0]) * (b[0] - c[0]) + (b[1] - c[1]) * (b[1] - c[1]) + (c[0] - a[0]) * (c[0] - a[0]) +
                       (c[1] - a[1]) * (c[1] - a[1]) + (a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]);
    return 6.928203230275509 * area / std::max(sum, 1e-300);
}

std::vector<int32_t> adjacency(const std::vector<int32_t>& tri) {
    const std::size_t count = tri.size() / 3;
    std::vector<int32_t> adj(3 * count, -1);
    // Without triangles there is no largest node to read below.
    if (count == 0) return adj;
    // Edge slots grouped by their smaller node (in slot order); a slot meets
    // the first earlier slot of its group with the same larger node.
    const std::size_t n = std::size_t(*std::max_element(tri.begin(), tri.end())) + 1;
    // A counting sort: start[v] .. start[v + 1] - 1 become the places of the edges whose smaller
    // node is v, and fill holds the next free place of each group.
    std::vector<uint32_t> start(n + 1, 0);
    const auto ends = [&](std::size_t slot) {
        const std::size_t t = slot / 3;
        const int m = int(slot % 3);
        const int32_t a = tri[3 * t + std::size_t(m + 1) % 3], b = tri[3 * t + std::size_t(m + 2) % 3];
        return std::pair<int32_t, int32_t>(std::min(a, b), std::max(a, b));
    };
    for (std::size_t slot = 0; slot < 3 * count; ++slot) ++start[std::size_t(ends(slot).first) + 1];
    for (std::size_t v = 0; v < n; ++v) start[v + 1] += start[v];
    std::vector<std::pair<int32_t, uint32_t>> group(3 * count);  // larger node, slot
    std::vector<uint32_t> fill(start.begin(), start.end() - 1);
    for (std::size_t slot = 0; slot < 3 * count; ++slot) {
        const auto [lo, hi] = ends(slot);
        group[fill[std::size_t(lo)]++] = {hi, uint32_t(slot)};
    }
    for (std::size_t v = 0; v < n; ++v)
        for (uint32_t i = start[v]; i < start[v + 1]; ++i)
            for (uint32_t j = start[v]; j < i; ++j)
                if (group[j].first == group[i].first) {
                    // Both sides are set at once, so an edge met by a single triangle keeps its
                    // -1.
                    adj[group[i].second] = int32_t(group[j].second / 3);
                    adj[group[j].second] = int32_t(group[i].second / 3);
                    break;
                }
    return adj;
}

void triangulate(const Field& f, Nodes2D& nodes, Delaunay& delaunay, Triangles2D& tris) {
    drop_coincident(nodes);
    delaunay.build(nodes.pos, false);
    tris.tri = delaunay.tri;
    const std::size_t count = tris.tri.size() / 3;
    tris.label.assign(count, 0);
    tris.spanning.assign(count, 0);
    for (std::size_t t = 0; t < count; ++t) {
        const int32_t* c = &tris.tri[3 * t];
        const double cx = (at(nodes, c[0])[0] + at(nodes, c[1])[0] + at(nodes, c[2])[0]) / 3;
        const double cy = (at(nodes, c[0])[1] + at(nodes, c[1])[1] + at(nodes, c[2])[1]) / 3;
        // The plane at the centroid breaks ties between shared planes and serves as the label when
        // the corners share none.
        const int o = f.nlab > 0 ? f.dominant(cx, cy) : 0;
        const std::size_t c0 = std::size_t(c[0]);
        // A plane common to all corners must be among those of corner 0, so only these are tried.
        // part1 has a meaning only off the interior and part2 only at junctions; -1 marks the
        // rest.
        const int candidates[3] = {nodes.lab[c0], nodes.type[c0] != kInterior ? nodes.part1[c0] : -1,
                                   nodes.type[c0] == kJunction ? nodes.part2[c0] : -1};
        int choice = -1;
        for (int l : candidates) {
            if (l < 0 || !carries(nodes, std::size_t(c[1]), l) || !carries(nodes, std::size_t(c[2]), l)) continue;
            // The first shared plane stays unless a later one is that of the centroid. Three
            // corners on the interface of 1 and 2 give 2 when the centroid lies in 2, and the
            // first candidate when it lies in a third plane.
            if (choice < 0 || l == o) choice = l;
        }
        if (choice >= 0) {
            tris.label[t] = choice;
        } else {
            tris.label[t] = o;
            tris.spanning[t] = 1;
        }
    }
}

Conformity count_defects(const Nodes2D& nodes, const Triangles2D& tris) {
    Conformity c;
    const std::vector<int32_t> adj = adjacency(tris.tri);
    for (std::size_t t = 0; t < tris.label.size(); ++t) {
        const int L = tris.label[t];
        for (int m = 0; m < 3; ++m) {
            const int Ln = across(tris, adj, t, m);
            const std::size_t a = std::size_t(tris.tri[3 * t + std::size_t(m + 1) % 3]);
            const std::size_t b = std::size_t(tris.tri[3 * t + std::size_t(m + 2) % 3]);
            // Requiring Ln < L tests an edge between two planes once, from the larger side, and
            // skips edges inside one plane. Both end nodes must carry both planes.
            if (Ln < L && !(carries(nodes, a, L) && carries(nodes, a, Ln) && carries(nodes, b, L) && carries(nodes, b, Ln)))
                ++c.bad_edges;
        }
        // Spanning triangles of the exterior are left out here because they are not written,
        // whereas find_fixes() counts and treats them too.
        c.spanning += tris.spanning[t] && L != 0;
    }
    return c;
}

namespace {

// The place of a wanted interface node and the two planes it separates. Bad edges give a > b,
// spanning triangles either order, so users must not rely on the order.
struct Fix {
    double x, y;
    int a, b;
};

// The fixes of one round: projected midpoints of bad interface edges and
// the first label change along each edge of a spanning triangle.
struct RoundFixes {
    std::vector<Fix> fixes;
    // Counted on the triangulation as it stands before these fixes are applied.
    Conformity seen;
    std::size_t failed = 0;  // edge midpoints that did not project
};

RoundFixes find_fixes(const Field& f, const SizeField& size, const Nodes2D& nodes, const Triangles2D& tris) {
    RoundFixes r;
    const std::vector<int32_t> adj = adjacency(tris.tri);
    for (std::size_t t = 0; t < tris.label.size(); ++t) {
        const int L = tris.label[t];
        const int32_t* c = &tris.tri[3 * t];
        for (int m = 0; m < 3; ++m) {
            const int Ln = across(tris, adj, t, m);
            const std::size_t a = std::size_t(c[(m + 1) % 3]), b = std::size_t(c[(m + 2) % 3]);
            if (!(Ln < L) ||
                (carries(nodes, a, L) && carries(nodes, a, Ln) && carries(nodes, b, L) && carries(nodes, b, Ln)))
                continue;
            ++r.seen.bad_edges;
            const double* pa = at(nodes, int32_t(a));
            const double* pb = at(nodes, int32_t(b));
            double x = (pa[0] + pb[0]) / 2, y = (pa[1] + pb[1]) / 2;
            // The midpoint may move by at most 0.6 of the edge length. An edge whose midpoint
            // finds no interface within that reach gets no fix in this round and is only counted.
            if (f.project(L, Ln, x, y, 0.6 * std::hypot(pb[0] - pa[0], pb[1] - pa[1]))) r.fixes.push_back({x, y, L, Ln});
            else ++r.failed;
        }
        if (!tris.spanning[t]) continue;
        for (int m = 0; m < 3; ++m) {
            const double* A = at(nodes, c[m]);
            const double* B = at(nodes, c[(m + 1) % 3]);
            const int la = f.dominant(A[0], A[1]);
            double px = A[0], py = A[1];
            // The edge is sampled at 16 steps, every 0.1 mm for a length of 1.6 mm, and (px, py)
            // follows the last sample still in la. A plane crossed between two samples goes
            // unnoticed.
            for (int s = 1; s <= 16; ++s) {
                const double qx = A[0] + s / 16.0 * (B[0] - A[0]), qy = A[1] + s / 16.0 * (B[1] - A[1]);
                const int lb = f.dominant(qx, qy);
                if (lb == la) {
                    px = qx;
                    py = qy;
                    continue;
                }
                double lx = px, ly = py, hx = qx, hy = qy;  // l on the la side
                // Thirty halvings shrink the step to a billionth. Throughout, l stays in la and h
                // outside it, so the change lies between them.
                for (int k = 0; k < 30; ++k) {
                    const double mx = (lx + hx) / 2, my = (ly + hy) / 2;
                    if (f.dominant(mx, my) == la) {
                        lx = mx;
                        ly = my;
                    } else {
                        hx = mx;
                        hy = my;
                    }
                }
                double x = (lx + hx) / 2, y = (ly + hy) / 2;
                if (f.project(la, lb, x, y, 0.3 * size_at(size, f, x, y))) r.fixes.push_back({x, y, la, lb});
                // Only the first change along an edge is used; further ones can be found in later
                // rounds, once the new node has split the triangle.
                break;
            }
        }
        ++r.seen.spanning;
    }
    return r;
}

// promoted is contained in applied, so the nodes newly added are applied - promoted. too_near
// counts the fixes turned away.
struct Applied {
    std::size_t applied = 0, promoted = 0, too_near = 0;
};

Applied apply_fixes(const Field& f, const SizeField& size, const std::vector<Fix>& fixes, Nodes2D& nodes) {
    Applied out;
    // Nodes are binned in square cells of half the smallest size; the floor keeps the width above
    // zero.
    const double c = std::max(1e-9, 0.5 * size.lower), pixel = std::min(f.sx, f.sy);
    std::unordered_map<uint64_t, std::vector<int32_t>> cells;
    for (std::size_t i = 0; i < nodes.size(); ++i) cells[cell_key(nodes.pos[2 * i], nodes.pos[2 * i + 1], c)].push_back(int32_t(i));
    for (const Fix& fix : fixes) {
        const double r0 = 0.25 * size_at(size, f, fix.x, fix.y);
        // With a local size of 1 and a lower bound of 0.4, r0 is 0.25 and a cell 0.2 wide, so the
        // reach is 2 and 25 cells are searched.
        const double reach_cells = std::ceil(r0 / c);
        int32_t nearest = -1;
        double best = 0;
        const auto consider = [&](int32_t v) {
            const std::size_t vi = std::size_t(v);
            const bool both = carries(nodes, vi, fix.a) && carries(nodes, vi, fix.b);
            // An interior node, or one already on this interface, holds a fix off within a quarter
            // of the local size. A node of another interface does so only very close by, so that
            // two interfaces can run near each other: with pixels of 0.5 and a size of 2 the radii
            // are 0.5 and 0.175.
            const double R = nodes.type[vi] == kInterior || both ? r0 : std::min(0.35 * pixel, r0);
            const double d = std::hypot(nodes.pos[2 * vi] - fix.x, nodes.pos[2 * vi + 1] - fix.y);
            if (d < R && (nearest < 0 || d < best)) {
                nearest = v;
                best = d;
            }
        };
        // The cells are as wide as half the smallest size asked for; where
        // the field is far coarser than that (--hmin far below the sizes
        // the image needs) the square of cells around a fix would outnumber
        // the nodes many times over: every node is looked at instead.
        if (!((2 * reach_cells + 1) * (2 * reach_cells + 1) <= 4.0 * double(nodes.size()) + 1024)) {
            for (std::size_t i = 0; i < nodes.size(); ++i) consider(int32_t(i));
        } else {
            const int reach = int(reach_cells);
            for (int dy = -reach; dy <= reach; ++dy)
                for (int dx = -reach; dx <= reach; ++dx) {
                    const auto it = cells.find(cell_key(fix.x + dx * c, fix.y + dy * c, c));
                    if (it == cells.end()) continue;
                    for (int32_t v : it->second) consider(v);
                }
        }
        if (nearest < 0) {
            // A node on the outer boundary belongs to the plane inside, with the exterior as its
            // part1, so lab does not become 0 here.
            if (fix.a == 0) nodes.add(fix.x, fix.y, fix.b, kInterface, 0, -1);
            else nodes.add(fix.x, fix.y, fix.a, kInterface, fix.b, -1);
            // Later fixes of the same round must see this node. Two triangles often ask for nearly
            // the same point; the second then finds an interface node in reach and is turned away.
            cells[cell_key(fix.x, fix.y, c)].push_back(int32_t(nodes.size() - 1));
            ++out.applied;
            continue;
        }
        const std::size_t v = std::size_t(nearest);
        // Only an interior node of one of the two planes may move onto their interface. Moving an
        // interface or junction node would spoil the interface it already holds.
        if (nodes.type[v] != kInterior || (nodes.lab[v] != fix.a && nodes.lab[v] != fix.b)) {
            ++out.too_near;
            continue;
        }
        // Projection works on copies, so a node that cannot reach the interface within half the
        // local size stays where it was.
        double x = nodes.pos[2 * v], y = nodes.pos[2 * v + 1];
        if (!f.project(fix.a, fix.b, x, y, 0.5 * size_at(size, f, x, y))) {
            ++out.too_near;
            continue;
        }
        nodes.pos[2 * v] = x;
        nodes.pos[2 * v + 1] = y;
        nodes.type[v] = kInterface;
        // The node keeps its own plane as lab and gets the opposite one as part1, so it now
        // carries both.
        nodes.part1[v] = nodes.lab[v] == fix.a ? fix.b : fix.a;
        ++out.promoted;
        ++out.applied;
    }
    return out;
}

}  // namespace

RepairTotals repair_rounds(const Field& f, const SizeField& size, int rounds, Nodes2D& nodes, Delaunay& delaunay,
                           Triangles2D& tris) {
    RepairTotals totals;
    for (int r = 0; r < rounds; ++r) {
        if (tris.tri.empty()) {
            totals.last = {};
            break;
        }
        const RoundFixes found = find_fixes(f, size, nodes, tris);
        // These are the defects found before this round's fixes. When the rounds run out, the last
        // repair is not reflected here; count_defects() gives the state after it.
        totals.last = found.seen;
        if (found.fixes.empty()) break;
        const Applied done = apply_fixes(f, size, found.fixes, nodes);
        totals.repairs += done.applied;
        totals.rounds = r + 1;
        if (debug_lines())
            log_fprintf(stderr,
                         "[2d] repair %d: %zu bad edges, %zu spanning; %zu fixes (edge projection failed %zu), %zu too "
                         "near, %zu added (%zu promoted)\n",
                         r, found.seen.bad_edges, found.seen.spanning, found.fixes.size(), found.failed, done.too_near,
                         done.applied, done.promoted);
        // With no node added or moved, another round would find the same fixes again.
        if (done.applied == 0) break;
        triangulate(f, nodes, delaunay, tris);
    }
    return totals;
}

std::size_t repair_caps(const Nodes2D& nodes, Triangles2D& tris) {
    const std::vector<int32_t> adj = adjacency(tris.tri);
    const std::size_t count = tris.label.size();
    // adj is not updated by the changes below. Marking changed triangles keeps them from being
    // changed again through slots that no longer describe them.
    std::vector<uint8_t> done(count, 0);
    std::size_t flat = 0, one_interface = 0, neighbour = 0, convex = 0, flipped = 0;
    for (std::size_t k = 0; k < count; ++k) {
        if (done[k] || tris.label[k] == 0) continue;
        int32_t* c = &tris.tri[3 * k];
        // Only flat triangles go on: a base of 1 with the apex 0.08 above its middle scores about
        // 0.18.
        if (quality(at(nodes, c[0]), at(nodes, c[1]), at(nodes, c[2])) > 0.2) continue;
        ++flat;
        const std::size_t c0 = std::size_t(c[0]);
        const int L[3] = {nodes.lab[c0], nodes.type[c0] != kInterior ? nodes.part1[c0] : -1,
                          nodes.type[c0] == kJunction ? nodes.part2[c0] : -1};
        // A cap counts only when all three corners carry the same two planes, so that it lies
        // along one interface and can change sides without breaking conformity. The first such
        // pair is taken.
        const int pairs[3][2] = {{L[0], L[1]}, {L[0], L[2]}, {L[1], L[2]}};
        int a = -1, b = -1;
        for (const auto& p : pairs) {
            const bool qualifies = p[0] >= 0 && p[1] >= 0 && carries(nodes, std::size_t(c[1]), p[0]) &&
                                   carries(nodes, std::size_t(c[1]), p[1]) && carries(nodes, std::size_t(c[2]), p[0]) &&
                                   carries(nodes, std::size_t(c[2]), p[1]);
            if (qualifies) {
                a = p[0];
                b = p[1];
                break;
            }
        }
        if (a < 0) continue;
        ++one_interface;
        // The longest edge is the one to flip, and the corner opposite it is the apex. Starting
        // from -1 picks an edge even when all lengths are 0.
        int m = 0;
        double longest = -1;
        for (int e = 0; e < 3; ++e) {
            const double* p = at(nodes, c[(e + 1) % 3]);
            const double* q = at(nodes, c[(e + 2) % 3]);
            const double len = std::hypot(p[0] - q[0], p[1] - q[1]);
            if (len > longest) {
                longest = len;
                m = e;
            }
        }
        const int32_t apex = c[m], e1 = c[(m + 1) % 3], e2 = c[(m + 2) % 3];
        const int32_t n = adj[3 * k + std::size_t(m)];
        // On the outer boundary a cap can simply be given to the exterior, with no flip. On the
        // hull there is no neighbour to flip with, so this is the only way, and a cap between two
        // inner planes is left alone.
        const bool exterior_pair = a == 0 || b == 0;
        bool hand_over = false;
        if (n < 0) {
            hand_over = exterior_pair;
            if (!hand_over) continue;
        } else if (done[std::size_t(n)]) {
            continue;
        } else if (tris.label[std::size_t(n)] == 0 && exterior_pair) {
            const int32_t s1 = adj[3 * k + std::size_t(m + 1) % 3], s2 = adj[3 * k + std::size_t(m + 2) % 3];
            // Both short sides must border labelled triangles, so that the boundary merely moves
            // from the long edge to the two short ones. Otherwise the ordinary flip below is
            // tried.
            hand_over = s1 >= 0 && s2 >= 0 && tris.label[std::size_t(s1)] != 0 && tris.label[std::size_t(s2)] != 0;
        }
        if (hand_over) {
            tris.label[k] = 0;
            ++flipped;
            done[k] = 1;
            continue;
        }
        ++neighbour;
        int32_t* d = &tris.tri[3 * std::size_t(n)];
        int32_t o = -1;
        for (int j = 0; j < 3; ++j)
            if (d[j] != e1 && d[j] != e2) o = d[j];
        if (o < 0) continue;
        // Both new triangles must have the same strict orientation. This refuses a quadrilateral
        // that is not convex at the ends of the long edge, where the flip would give a reversed or
        // zero-area triangle.
        if (orient2d_filtered(at(nodes, apex), at(nodes, e1), at(nodes, o)) != 1 ||
            orient2d_filtered(at(nodes, apex), at(nodes, o), at(nodes, e2)) != 1)
            continue;
        // Both halves take the plane across the long edge: the cap changes sides and the interface
        // then follows its two short edges.
        const int label = tris.label[std::size_t(n)];
        // The corners were copied beforehand because c and d are overwritten in place.
        c[0] = apex, c[1] = e1, c[2] = o;
        d[0] = apex, d[1] = o, d[2] = e2;
        tris.label[k] = tris.label[std::size_t(n)] = label;
        tris.spanning[k] = tris.spanning[std::size_t(n)] = 0;
        done[k] = done[std::size_t(n)] = 1;
        ++convex;
        ++flipped;
    }
    if (debug_lines())
        log_fprintf(stderr, "[2d] caps: flat %zu, one interface %zu, neighbour %zu, convex %zu, flipped %zu\n", flat,
                     one_interface, neighbour, convex, flipped);
    // Caps handed to the exterior are included in this count, so it can exceed the number of real
    // flips.
    return flipped;
}

void smooth_interior(const Field& f, int passes, const Triangles2D& tris, Nodes2D& nodes) {
    // Exterior triangles are left out, so they influence neither the target position nor the
    // quality test.
    std::vector<std::vector<int32_t>> incident(nodes.size());
    for (size_t t = 0; t < tris.label.size(); ++t)
        if (tris.label[t] != 0)
            for (int k = 0; k < 3; ++k) incident[size_t(tris.tri[3 * t + size_t(k)])].push_back(int32_t(t));
    const auto worst = [&](size_t v) {
        double q = 1e30;
        for (int32_t t : incident[v]) {
            const int32_t* c = &tris.tri[3 * size_t(t)];
            q = std::min(q, quality(&nodes.pos[2 * size_t(c[0])], &nodes.pos[2 * size_t(c[1])], &nodes.pos[2 * size_t(c[2])]));
        }
        return q;
    };
    // Nodes move in place, so each one sees the new positions of those before it in the same pass.
    // Triangles and labels stay as they are.
    for (int pass = 0; pass < passes; ++pass)
        for (size_t v = 0; v < nodes.size(); ++v) {
            if (nodes.type[v] != kInterior || incident[v].empty()) continue;
            double cx = 0, cy = 0;
            for (int32_t t : incident[v])
                for (int k = 0; k < 3; ++k) {
                    const size_t c = size_t(tris.tri[3 * size_t(t) + size_t(k)]);
                    if (c == v) continue;
                    cx += nodes.pos[2 * c];
                    cy += nodes.pos[2 * c + 1];
                }
            // Each triangle adds its two other corners, hence twice the count. Around a closed fan
            // each neighbour is counted twice: six triangles give twelve corners, and the result
            // is the mean of six neighbours.
            cx /= double(2 * incident[v].size());
            cy /= double(2 * incident[v].size());
            // The node must stay inside its own plane, or its label would no longer match the
            // field.
            if (f.dominant(cx, cy) != nodes.lab[v]) continue;
            const double ox = nodes.pos[2 * v], oy = nodes.pos[2 * v + 1];
            const double q_old = worst(v);
            nodes.pos[2 * v] = cx;
            nodes.pos[2 * v + 1] = cy;
            // A move stays only if the worst triangle around the node gets strictly better. As
            // reversed triangles score negative, a move cannot turn over a fan that was sound
            // before.
            if (!(worst(v) > q_old)) {
                nodes.pos[2 * v] = ox;
                nodes.pos[2 * v + 1] = oy;
            }
        }
}


// Smallest angle of a triangle, degrees.
double smallest_angle(const double* a, const double* b, const double* c) {
    const double la = std::hypot(b[0] - c[0], b[1] - c[1]), lb = std::hypot(c[0] - a[0], c[1] - a[1]),
                 lc = std::hypot(a[0] - b[0], a[1] - b[1]);
    const auto angle = [](double opposite, double s1, double s2) {
        // Rounding can push the cosine of a flat triangle slightly past 1, where acos gives no
        // number.
        const double cosine = std::clamp((s1 * s1 + s2 * s2 - opposite * opposite) / (2 * s1 * s2), -1.0, 1.0);
        return std::acos(cosine) * 180 / M_PI;
    };
    return std::min({angle(la, lb, lc), angle(lb, lc, la), angle(lc, la, lb)});
}

double smallest_angle_up_to(const double* a, const double* b, const double* c, double limit) {
    const auto square = [](const double* p, const double* q) {
        return (p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]);
    };
    // Squared lengths avoid the acos calls for triangles that are clearly good. With a limit of 20
    // an equilateral one has cosines of 0.5, well below the bound of about 0.94, and returns 180.
    // The result therefore serves only for comparison with the limit: 180 means that all angles
    // are above it, not their size.
    const double A = square(b, c), B = square(c, a), C = square(a, b);
    // The cosine at each corner; an angle above limit + 0.01 degrees has a
    // cosine below the bound by far more than any rounding here or in
    // smallest_angle (a relative 1e-12 of the squares it is made of).
    const double bound = std::cos((limit + 0.01) * M_PI / 180);
    const auto surely_wide = [&](double opposite, double s1, double s2) {
        const double scale = 2 * std::sqrt(s1 * s2);
        const double cosine = (s1 + s2 - opposite) / scale;
        return cosine + 1e-12 * (s1 + s2 + opposite) / scale + 1e-12 < bound;  // false for NaN
    };
    if (surely_wide(A, B, C) && surely_wide(B, C, A) && surely_wide(C, A, B)) return 180;
    return smallest_angle(a, b, c);
}

// The triangles of a plane other than 0 with world nodes, interface edges
// (from the larger label) and the statistics.
void write_output(const Image2D& image, const Field& f, const Nodes2D& nodes, const Triangles2D& tris, Mesh2D& mesh,
                  Mesh2DStats& stats) {
    const std::vector<int32_t> adj = adjacency(tris.tri);
    const auto& a = image.affine;
    std::vector<int32_t> out_index(nodes.size(), -1);
    std::vector<double> qualities;
    // Relies on plane_label being in ascending order; the statistics below are indexed by label up
    // to this one.
    const int32_t largest_label = f.plane_label.back();
    stats.label_area.assign(size_t(largest_label) + 1, 0.0);
    double min_angle = 180;
    for (size_t t = 0; t < tris.label.size(); ++t) {
        const int L = tris.label[t];
        if (L == 0) continue;
        const int32_t* c = &tris.tri[3 * t];
        for (int k = 0; k < 3; ++k) {
            const size_t v = size_t(c[k]);
            // Nodes are numbered at first use, so those touched only by exterior triangles do not
            // reach the mesh.
            if (out_index[v] < 0) {
                out_index[v] = int32_t(mesh.xy.size() / 2);
                // Positions are divided by the spacing to get pixel coordinates, which the first
                // two rows of the affine map take to world coordinates. Qualities, angles and
                // areas use the positions before this map.
                const double u = nodes.pos[2 * v] / image.sx, w = nodes.pos[2 * v + 1] / image.sy;
                mesh.xy.push_back(a[0] * u + a[1] * w + a[2]);
                mesh.xy.push_back(a[3] * u + a[4] * w + a[5]);
            }
            mesh.tris.push_back(out_index[v]);
        }
        mesh.labels.push_back(f.plane_label[size_t(L)]);
        const double *p0 = &nodes.pos[2 * size_t(c[0])], *p1 = &nodes.pos[2 * size_t(c[1])], *p2 = &nodes.pos[2 * size_t(c[2])];
        qualities.push_back(quality(p0, p1, p2));
        stats.label_area[size_t(f.plane_label[size_t(L)])] +=
            std::fabs(((p1[0] - p0[0]) * (p2[1] - p0[1]) - (p1[1] - p0[1]) * (p2[0] - p0[0])) / 2);
        min_angle = std::min(min_angle, smallest_angle(p0, p1, p2));
        for (int m = 0; m < 3; ++m) {
            const int32_t u = adj[3 * t + size_t(m)];
            const int Ln = u < 0 ? 0 : tris.label[size_t(u)];
            // Each interface edge is written once, from its larger plane, and holds working node
            // numbers for now.
            if (Ln < L)
                mesh.edges.insert(mesh.edges.end(), {c[(m + 1) % 3], c[(m + 2) % 3], f.plane_label[size_t(L)],
                                                     f.plane_label[size_t(Ln)]});
        }
    }
    // Translates the edges to output numbers. Each end belongs to a written triangle and so has
    // one. The loop runs over the whole list, so mesh.edges must be empty on entry.
    for (size_t e = 0; e < mesh.edges.size(); e += 4) {
        mesh.edges[e] = out_index[size_t(mesh.edges[e])];
        mesh.edges[e + 1] = out_index[size_t(mesh.edges[e + 1])];
    }
    stats.nodes = mesh.xy.size() / 2;
    stats.triangles = mesh.labels.size();
    stats.min_angle = qualities.empty() ? 0 : min_angle;
    if (!qualities.empty()) {
        std::sort(qualities.begin(), qualities.end());
        stats.q_min = qualities[0];
        // Plain ranks without interpolation: of 100 triangles this is the sixth smallest, and
        // below 20 it equals q_min. The median of an even count is the upper of the two middle
        // values.
        stats.q_p5 = qualities[qualities.size() / 20];
        stats.q_median = qualities[qualities.size() / 2];
    }
    // The area by pixel count, to set beside label_area. Exterior pixels are counted under label 0
    // here, and labels above the largest plane have no slot and are skipped.
    stats.label_pixel_area.assign(size_t(largest_label) + 1, 0.0);
    for (uint16_t l : image.labels)
        if (l <= largest_label) stats.label_pixel_area[l] += image.sx * image.sy;
}

}  // namespace tn::planar_detail
