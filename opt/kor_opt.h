// Tet optimiser: settings, statistics and entry point.
#pragma once

#include <cstdint>
#include <vector>

#include "particles/kor_particles.h"
#include "records/kor_records.h"

namespace tn {

struct OptParams {
    int32_t rounds = 0;          // largest number of pass-loop rounds; <= 0 runs no pass
    bool use_flips32 = false;    // 3-2 flips
    bool use_flips23 = false;    // 2-3 flips
    bool use_collapse = false;   // interior edge collapses
    bool use_steiner = false;    // Steiner points in slivers
    bool use_moves = false;      // interior vertex moves
    bool use_kites = false;      // kite flattening
    double kite_angle = 0;       // kite angle, degrees
    double guard_q = 0;          // radius-edge guard of the passes; > 0 switches it on
    double refine_q = 0;         // radius-edge bound of the refinement; > 0 asks for it
    double maxvol = 0;           // largest tet volume, coordinate units cubed; 0 = none
    int32_t refine_rounds = 0;   // largest number of rounds of one refinement call
    bool verbose = false;        // quality, refinement and pass lines on stderr
    // Radius-edge refinement one round at a time, a round that lowers the
    // smallest dihedral angle below the input's undone and the refinement
    // ended there (without --maxvol, whose splits the caller asked for).
    bool keep_min_dihedral = false;
    // After the Steiner points, a point in the star of a free edge of each
    // sliver the pairs left (counted with the Steiner points).
    bool use_edge_stars = false;
    // Kites change only when flat, so the outer surfaces and interfaces stay
    // made of the faces they were given (a thin body is never peeled away).
    bool kites_flat_only = false;
};

// Results; the caller zeroes the record.
struct OptStats {
    int32_t rounds = 0;          // pass-loop rounds executed
    int32_t flips32 = 0;         // 3-2 flips
    int32_t flips23 = 0;         // 2-3 flips
    int32_t collapses = 0;       // edge collapses
    int32_t steiner = 0;         // Steiner points inserted
    int32_t moves = 0;           // vertex moves
    int32_t kites = 0;           // kites relabelled or deleted
    int32_t refined = 0;         // points added by refinement and bisection
    int32_t refine_rounds = 0;   // refinement rounds done
    bool refine_rolled_back = false;  // a round that lowered the smallest dihedral was undone
    double ms = 0;               // pass stage time
    double ms_flips32 = 0, ms_kites = 0, ms_flips23 = 0;  // per-pass times
    double ms_collapses = 0, ms_steiner = 0, ms_moves = 0;
};

// Improves the labelled tet mesh with its interfaces kept. With xyz holding
// three doubles per node, works from those and writes the final positions
// back; an xyz of any other length is a caller's error (std::invalid_argument,
// nothing changed). Non-empty `links` (tet across face f, opposite corner f,
// at 4 t + f; -1 none) stand in for the first adjacency rebuild and must be
// the links it would find (taken: left empty); links of another length than
// the tets' corners are a caller's error. Changes: out (P, tets, labels), nodes, *xyz. Returns
// the summed pass counts.
int64_t optimize_mesh(TetOut& out, Nodes& nodes, const OptParams& params, OptStats& stats,
                      std::vector<double>* xyz, std::vector<int32_t>* links = nullptr);

}  // namespace tn
