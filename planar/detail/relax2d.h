// The relaxation of the planar mesher's nodes as repulsive springs, with
// interior nodes captured by the interfaces they reach and interface nodes
// sliding along theirs; junction nodes stay.
#pragma once

#include "planar/detail/nodes2d.h"

namespace tn::planar_detail {

// Where an interior node may go.
struct Moved {
    bool accepted;
    double x, y;
};

// The capture step for interior node i proposed at (x, y): near an
// interface of its own plane (field margin below 0.45, interface within
// snap h) it is projected onto it; inside another plane it is projected
// back onto the boundary (within 0.6 h) or refused. A capture sets
// type_next[i] = interface and part1_next[i] = the plane across.
Moved capture(const Field& field, const SizeField& size, double snap, std::size_t i, double x, double y,
              Nodes2D& nodes);

// Settings of the loop (Mesh2DOptions: iters, fscale, fsurf, dt, verbose).
struct RelaxSettings {
    int iters = 0;
    double fscale = 1.2, fsurf = 1.0, dt = 0.3, snap = 0.5;
    bool verbose = false;
    double base = 0;  // the target size h0 (neighbour bins of 1.8 h0)
};

// How the spring pushes are computed: four nodes side by side where the
// processor can, else one at a time (the same sums either way).
enum class SpringLanes { kScalar, kAvx };
SpringLanes spring_lanes();

// The spring pushes of nodes begin .. end - 1 from their listed neighbours
// (hs: every node's size), dt times, capped at 0.2 h, into push (x, y per
// node).
void spring_pushes(const RelaxSettings& s, const Nodes2D& nodes, const std::vector<double>& hs, std::size_t begin,
                   std::size_t end, double* push, SpringLanes lanes);

// Runs the loop until the largest move is below 0.001 h or `iters`
// iterations; returns the iterations run. Changes: nodes.
int relax(const Field& field, const SizeField& size, const RelaxSettings& settings, Nodes2D& nodes);

}  // namespace tn::planar_detail
