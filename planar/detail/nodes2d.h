// The node set of the planar mesher and the stages that make it: junction
// nodes where three labels meet, graded triangular lattices, neighbour
// lists and the thinning of crowded interface nodes.
//
// Node labels are the field's plane numbers (dense, ascending with the
// image labels; plane 0 is the exterior); the output maps them back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "planar/detail/field2d.h"
#include "planar/detail/size2d.h"
#include "pool/parallel_for.h"
#include "pool/team.h"

namespace tn::planar_detail {

enum NodeType : uint8_t { kInterior = 0, kInterface = 1, kJunction = 2 };

struct Nodes2D {
    std::vector<double> pos;      // #n x 2, mm in the image frame
    std::vector<int32_t> lab;     // #n own plane, never 0
    std::vector<uint8_t> type;    // #n NodeType
    std::vector<int32_t> part1;   // #n partner plane across the interface; -1 none
    std::vector<int32_t> part2;   // #n third plane of a junction; -1 none
    std::vector<uint8_t> type_next;    // #n type after the current pass (the capture writes it)
    std::vector<int32_t> part1_next;   // #n part1 after the current pass
    std::vector<int32_t> nbr;     // #n x 16 neighbours by distance; -1 past nbr_count
    std::vector<int32_t> nbr_count;  // #n valid entries of nbr, 0 .. 16

    std::size_t size() const { return lab.size(); }

    // Keeps the nodes whose drop entry is 0, in their order, in pos, lab,
    // type, part1 and part2 (the other arrays are left to their owners).
    void compact(const std::vector<uint8_t>& drop);
    void add(double x, double y, int32_t own, uint8_t kind, int32_t p1, int32_t p2) {
        pos.push_back(x);
        pos.push_back(y);
        lab.push_back(own);
        type.push_back(kind);
        part1.push_back(p1);
        part2.push_back(p2);
    }
};

// Key of the square cell of width c that holds (x, y):
// (X << 32) xor (Y + 1000000) in 64-bit unsigned, X = floor(x / c).
uint64_t cell_key(double x, double y, double c);

// Junction nodes at the pixel corners where three or more planes meet
// (outside the image counts as the exterior), each placed by Newton steps
// where the three strongest fields are equal; returns their count.
std::size_t add_junctions(const Field& field, const SizeField& size, const std::vector<int32_t>& pixel_plane,
                          Nodes2D& nodes);

// Interior nodes on max(1, nseed) triangular lattices of graded spacing from
// size.lower to size.upper, each lattice filling the pixels of its grade,
// none where the exterior dominates or within half a size of a junction.
void seed_lattices(const Field& field, const SizeField& size, int nseed, Nodes2D& nodes);

// Threads for a pass over n nodes: every core for many nodes, else 1 (the
// results do not depend on it).
int node_threads(std::size_t n);

// Nodes per range of a pass over the nodes (fixed, so that the ranges and
// any reduction over them do not depend on the thread count).
constexpr std::size_t kGrain = 256;

// Calls fn(begin, end) once for each fixed range of kGrain nodes of
// [0, n): on `team` when given (a loop of many passes keeps one), else on
// node_threads(n) threads started for the pass.
template <class Fn>
void for_node_ranges(pool::Team* team, std::size_t n, Fn&& fn) {
    if (team) team->run_ranges(n, kGrain, fn);
    else pool::parallel_for_ranges(n, kGrain, node_threads(n), fn);
}

// Whether the neighbour search and the springs take four lanes at a time
// (with the same results as one at a time): when the processor runs AVX
// instructions, unless switched off (set_wide_lanes(false), for tests of
// the narrow path; true restores the processor's choice).
bool wide_lanes();
void set_wide_lanes(bool allowed);

// Rebuilds nbr and nbr_count: for each node the up to 16 nearest nodes
// within 1.8 times its size (ties by index), found through a grid of cells
// of width 1.8 min(base, size.lower) or wider; two interior nodes of
// different planes are never neighbours.
void build_neighbours(const Field& field, const SizeField& size, double base, Nodes2D& nodes,
                      pool::Team* team = nullptr);

// Removes interface nodes closer than 0.3 (h_p + h_j) to a junction or to
// a smaller-index node of the same interface, compacts the arrays and
// rebuilds the lists and refreshes type_next and part1_next; returns the
// number removed (0: nothing changed).
std::size_t thin_interface(const Field& field, const SizeField& size, double base, Nodes2D& nodes,
                           pool::Team* team = nullptr);

}  // namespace tn::planar_detail
