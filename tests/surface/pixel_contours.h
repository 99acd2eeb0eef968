// The pixel-edge contours of a label slice as planar points and segments:
// every pixel edge between two different labels (outside the slice counts
// as label 0), joined into maximal straight runs (or one segment per pixel
// edge). A run passes through the corners of the edges it joins, which are
// points too: the constrained triangulator has to split it there. Shared by
// the tests and the bench.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace planar_contours {

struct Contours {
    std::vector<double> xy;     // #points x 2: pixel corners (i, j)
    std::vector<int> segments;  // #runs x 2 point ids
};

// labels: nx * ny, x fastest.
inline Contours pixel_contours(const std::vector<uint16_t>& labels, int nx, int ny, bool join_runs = true) {
    const auto label = [&](int i, int j) -> int {
        return (i < 0 || j < 0 || i >= nx || j >= ny) ? 0 : labels[size_t(i) + size_t(nx) * size_t(j)];
    };
    Contours c;
    std::map<std::pair<int, int>, int> ids;
    const auto id = [&](int i, int j) {
        const auto [it, added] = ids.try_emplace({i, j}, int(c.xy.size() / 2));
        if (added) c.xy.insert(c.xy.end(), {double(i), double(j)});
        return it->second;
    };
    // Horizontal edges on the line y = l (between pixel rows l - 1 and l),
    // then vertical ones on x = l; position a runs along the line.
    for (int axis = 0; axis < 2; ++axis) {
        const int lines = axis == 0 ? ny + 1 : nx + 1, along = axis == 0 ? nx : ny;
        const auto corner = [&](int l, int a) { return axis == 0 ? id(a, l) : id(l, a); };
        for (int l = 0; l < lines; ++l) {
            int start = -1;  // first edge of the current run
            for (int a = 0; a <= along; ++a) {
                const bool edge = a < along && (axis == 0 ? label(a, l - 1) != label(a, l) : label(l - 1, a) != label(l, a));
                if (edge && !join_runs) c.segments.insert(c.segments.end(), {corner(l, a), corner(l, a + 1)});
                if (edge && join_runs) {
                    if (start < 0) start = a;
                    corner(l, a);  // every corner on the run is a point
                } else if (start >= 0) {
                    c.segments.insert(c.segments.end(), {corner(l, start), corner(l, a)});
                    start = -1;
                }
            }
        }
    }
    return c;
}

}  // namespace planar_contours
