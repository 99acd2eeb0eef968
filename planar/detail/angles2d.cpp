// The smallest-angle pass of the planar mesher (see angles2d.h).
#include "planar/detail/angles2d.h"

#include <algorithm>
#include <cmath>

namespace tn::planar_detail {
namespace {

const double* corner(const Nodes2D& nodes, int32_t i) { return &nodes.pos[2 * std::size_t(i)]; }

double angle_of(const Nodes2D& nodes, int32_t a, int32_t b, int32_t c) {
    return smallest_angle(corner(nodes, a), corner(nodes, b), corner(nodes, c));
}

bool all_carry(const Nodes2D& nodes, std::initializer_list<int32_t> corners, int label) {
    for (int32_t v : corners)
        if (!carries(nodes, std::size_t(v), label)) return false;
    return true;
}

// Flips within one plane that raise the pair's smallest angle; each
// triangle takes part in one flip at most.
std::size_t flip_pass(const Nodes2D& nodes, Triangles2D& tris) {
    const std::vector<int32_t> adj = adjacency(tris.tri);
    std::vector<uint8_t> done(tris.label.size(), 0);
    std::size_t flips = 0;
    for (std::size_t t = 0; t < tris.label.size(); ++t) {
        const int L = tris.label[t];
        if (L == 0 || done[t] || tris.spanning[t]) continue;
        int32_t* c = &tris.tri[3 * t];
        const double here = smallest_angle_up_to(corner(nodes, c[0]), corner(nodes, c[1]), corner(nodes, c[2]), kAngleTarget);
        if (here >= kAngleTarget) continue;
        for (int m = 0; m < 3; ++m) {
            const int32_t n = adj[3 * t + std::size_t(m)];
            if (n < 0 || done[std::size_t(n)] || tris.label[std::size_t(n)] != L || tris.spanning[std::size_t(n)]) continue;
            const int32_t apex = c[m], e1 = c[(m + 1) % 3], e2 = c[(m + 2) % 3];
            int32_t* d = &tris.tri[3 * std::size_t(n)];
            int32_t o = -1;
            for (int j = 0; j < 3; ++j)
                if (d[j] != e1 && d[j] != e2) o = d[j];
            if (o < 0 || !all_carry(nodes, {apex, e1, e2, o}, L)) continue;
            if (orient2d_filtered(corner(nodes, apex), corner(nodes, e1), corner(nodes, o)) != 1 ||
                orient2d_filtered(corner(nodes, apex), corner(nodes, o), corner(nodes, e2)) != 1)
                continue;
            const double before = std::min(here, angle_of(nodes, d[0], d[1], d[2]));
            const double after = std::min(angle_of(nodes, apex, e1, o), angle_of(nodes, apex, o, e2));
            if (!(after > before)) continue;
            c[0] = apex, c[1] = e1, c[2] = o;
            d[0] = apex, d[1] = o, d[2] = e2;
            done[t] = done[std::size_t(n)] = 1;
            ++flips;
            break;
        }
    }
    return flips;
}

// Flat triangles (quality below 0.2) of a plane other than 0 on the rim go
// to the exterior: the neighbour across the longest edge is exterior (or
// missing), and each other edge either faces the exterior too or has both
// ends carrying plane 0, so that it becomes a conforming rim edge. Moving
// nodes cannot open such a triangle up (its corners lie on the rim), and it
// holds no area worth keeping.
std::size_t drop_flat_rim_triangles(const Nodes2D& nodes, Triangles2D& tris) {
    const std::vector<int32_t> adj = adjacency(tris.tri);
    std::size_t dropped = 0;
    for (std::size_t t = 0; t < tris.label.size(); ++t) {
        if (tris.label[t] == 0) continue;
        const int32_t* c = &tris.tri[3 * t];
        if (quality(corner(nodes, c[0]), corner(nodes, c[1]), corner(nodes, c[2])) >= 0.2) continue;
        int longest = 0;
        double length = -1;
        for (int m = 0; m < 3; ++m) {
            const double* p = corner(nodes, c[(m + 1) % 3]);
            const double* q = corner(nodes, c[(m + 2) % 3]);
            const double l = std::hypot(p[0] - q[0], p[1] - q[1]);
            if (l > length) length = l, longest = m;
        }
        bool rim = true;
        for (int m = 0; m < 3 && rim; ++m) {
            const int32_t n = adj[3 * t + std::size_t(m)];
            if (n < 0 || tris.label[std::size_t(n)] == 0) continue;
            rim = m != longest && carries(nodes, std::size_t(c[(m + 1) % 3]), 0) && carries(nodes, std::size_t(c[(m + 2) % 3]), 0);
        }
        if (!rim) continue;
        tris.label[t] = 0;
        tris.spanning[t] = 0;
        ++dropped;
    }
    return dropped;
}

// The triangles around each node, and whether they close around it.
struct Stars {
    std::vector<uint32_t> start;
    std::vector<int32_t> tri;
    std::vector<uint8_t> closed;

    Stars(const Triangles2D& tris, std::size_t nodes) : start(nodes + 1, 0), closed(nodes, 1) {
        const std::vector<int32_t> adj = adjacency(tris.tri);
        for (int32_t v : tris.tri) ++start[std::size_t(v) + 1];
        for (std::size_t v = 0; v < nodes; ++v) start[v + 1] += start[v];
        tri.resize(tris.tri.size());
        std::vector<uint32_t> fill(start.begin(), start.end() - 1);
        for (std::size_t t = 0; t < tris.label.size(); ++t)
            for (int k = 0; k < 3; ++k) {
                const std::size_t v = std::size_t(tris.tri[3 * t + std::size_t(k)]);
                tri[fill[v]++] = int32_t(t);
                // the two edges at v are opposite the other two corners
                if (adj[3 * t + std::size_t(k + 1) % 3] < 0 || adj[3 * t + std::size_t(k + 2) % 3] < 0) closed[v] = 0;
            }
    }
};

// How good v's triangles are with v at (x, y): their smallest angle (of
// those of a plane other than 0) up to kAngleTarget, then the sum of their
// qualities. `valid` is false when one of them would not be
// counter-clockwise.
struct Score {
    bool valid = false;
    double angle = 0, quality = 0;
    bool beats(const Score& o) const {
        if (valid != o.valid) return valid;
        return angle > o.angle || (angle == o.angle && quality > o.quality);
    }
};

Score star_score(const Nodes2D& nodes, const Triangles2D& tris, const Stars& stars, std::size_t v, double x, double y) {
    const double p[2] = {x, y};
    Score s;
    s.angle = 180;
    for (uint32_t k = stars.start[v]; k < stars.start[v + 1]; ++k) {
        const std::size_t t = std::size_t(stars.tri[k]);
        const double* q[3];
        for (int j = 0; j < 3; ++j) {
            const int32_t w = tris.tri[3 * t + std::size_t(j)];
            q[j] = std::size_t(w) == v ? p : corner(nodes, w);
        }
        if (orient2d_filtered(q[0], q[1], q[2]) != 1) return Score{};
        if (tris.label[t] == 0) continue;
        s.angle = std::min(s.angle, smallest_angle_up_to(q[0], q[1], q[2], kAngleTarget));
        s.quality += quality(q[0], q[1], q[2]);
    }
    s.angle = std::min(s.angle, kAngleTarget);
    s.valid = true;
    return s;
}

// Pattern search for node v; true when it moved.
bool move_node(const Field& f, const Triangles2D& tris, const Stars& stars, std::size_t v, Nodes2D& nodes) {
    double x = nodes.pos[2 * v], y = nodes.pos[2 * v + 1];
    Score current = star_score(nodes, tris, stars, v, x, y);
    if (!current.valid || current.angle >= kAngleTarget) return false;
    double length = 0;
    for (uint32_t k = stars.start[v]; k < stars.start[v + 1]; ++k)
        for (int j = 0; j < 3; ++j) {
            const double* q = corner(nodes, tris.tri[3 * std::size_t(stars.tri[k]) + std::size_t(j)]);
            length += std::hypot(q[0] - x, q[1] - y);
        }
    length /= double(2 * (stars.start[v + 1] - stars.start[v]));
    const bool interior = nodes.type[v] == kInterior;
    bool moved = false;
    double step = 0.25 * length;
    for (int size = 0; size < 5; ++size, step *= 0.5)
        for (int tries = 0; tries < 4; ++tries) {
            Score best = current;
            double bx = x, by = y;
            double dirs[8][2];
            int count = 0;
            if (interior) {
                for (int k = 0; k < 8; ++k) dirs[count][0] = std::cos(k * M_PI / 4), dirs[count++][1] = std::sin(k * M_PI / 4);
            } else {
                double gx = 0, gy = 0;
                f.psi(nodes.lab[v], nodes.part1[v], x, y, &gx, &gy);
                const double g = std::hypot(gx, gy);
                if (g < 1e-12) break;
                dirs[0][0] = -gy / g, dirs[0][1] = gx / g, dirs[1][0] = gy / g, dirs[1][1] = -gx / g;
                count = 2;
            }
            for (int k = 0; k < count; ++k) {
                double qx = x + step * dirs[k][0], qy = y + step * dirs[k][1];
                if (interior) {
                    if (f.dominant(qx, qy) != nodes.lab[v]) continue;
                } else if (!f.project(nodes.lab[v], nodes.part1[v], qx, qy, 2 * step)) {
                    continue;
                }
                const Score s = star_score(nodes, tris, stars, v, qx, qy);
                if (s.beats(best)) best = s, bx = qx, by = qy;
            }
            if (!best.beats(current)) break;
            current = best, x = bx, y = by, moved = true;
        }
    if (moved) nodes.pos[2 * v] = x, nodes.pos[2 * v + 1] = y;
    return moved;
}

}  // namespace

std::size_t raise_angles(const Field& f, int passes, Nodes2D& nodes, Triangles2D& tris) {
    std::size_t changed = drop_flat_rim_triangles(nodes, tris);
    for (int pass = 0; pass < passes; ++pass) {
        std::size_t now = flip_pass(nodes, tris);
        const Stars stars(tris, nodes.size());
        for (std::size_t v = 0; v < nodes.size(); ++v)
            if (nodes.type[v] != kJunction && stars.closed[v] && stars.start[v + 1] > stars.start[v] &&
                move_node(f, tris, stars, v, nodes))
                ++now;
        changed += now;
        if (now == 0) break;
    }
    return changed;
}

}  // namespace tn::planar_detail
