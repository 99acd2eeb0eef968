// Points where four labels meet, for the repair's corner fix: the four
// labels of a face or tet that cuts across such a point, the point where
// their four fields are equal, and whether those four dominate there.
#pragma once

#include <cstdint>

#include "particles/kor_grid.h"
#include "particles/kor_particles.h"

namespace tn {

// Four distinct labels: own (never 0 when a non-zero label is among them),
// then the three partners in the order a corner node stores them (part[0],
// part[1], part3).
struct CornerLabels {
    int own = -1;
    int other[3] = {-1, -1, -1};
};

// The four labels of a corner fix from the label sets of the given nodes
// (count 3 or 4), at the start point p: the forced labels first (0, 1 or 2
// of them, -1 for none), then the others by decreasing field value at p
// (the lower label among equal values). False when the nodes carry fewer
// than four distinct labels.
bool corner_labels(const Grid& grid, const Nodes& nodes, const int32_t* v, int count, int forced_a, int forced_b,
                   const float* p, CornerLabels& out);

// Moves p onto the point where the four fields are equal (psi(own, o) = 0
// for the three others o) by Newton's method on the three interface fields;
// true when it converges within rad of the start, else false and p
// unchanged. Changes: p.
bool project_corner(const Grid& grid, const CornerLabels& labels, float* p, float rad);

// True when no label near p other than the four has a field above the
// smallest of theirs plus 0.02 (the four labels dominate at p).
bool valid_on_corner(const Grid& grid, const CornerLabels& labels, const float* p);

// True when every label of node i is one of the four.
bool labels_within_corner(const Nodes& nodes, size_t i, const CornerLabels& labels);

}  // namespace tn
