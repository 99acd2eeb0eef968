// The diagnostic switches of the libraries (trace and timing lines, debug
// dumps, self-checks), one record for the process, everything off by
// default. The run driver fills it once per run from the environment (the
// variable beside each field); a test or a benchmark sets the fields it
// needs. Nothing in it changes a result: only what is printed or checked.
#pragma once

#include <string>

namespace tn {

struct Diagnostics {
    // sizing and relaxation
    bool grid_profile = false;  // KOR_GRID_PROFILE: the grid build's "[gridprof]" stage lines
    bool move_debug = false;    // KOR_MOVE_DEBUG: the relaxation's "[move]" lines per iteration
    // tessellation
    bool tess_timing = false;        // KOR_TESS_TIMING: the "[tt]" stage and round lines
    bool tess_verbose = false;       // KOR_TESS_VERBOSE: the "[fail]" and cleanup lines
    std::string tess_debug;          // KOR_TESS_DEBUG: the file of the failure dump; empty = none
    bool repair_debug = false;       // KOR_REPAIR_DEBUG: the repair loop's rule counts
    bool out_debug = false;          // KOR_OUT_DEBUG: the first tets found with no outside face
    bool local_moves_check = false;  // KOR_LOCAL_MOVES_CHECK: the kept mesh against a fresh build
    // the device Delaunay
    bool gdel_verbose = false;  // KOR_GDEL_VERBOSE: its per-round lines
    bool gdel_check = false;    // KOR_GDEL_CHECK: its tets against the kit's
    // the exact surfaces of primitives
    bool csg_debug = false;  // KOR_CSG_DEBUG: the chains and open edges before a refusal
};

namespace detail {
inline Diagnostics& diagnostics_record() {
    static Diagnostics record;
    return record;
}
}  // namespace detail

// The switches in force. Set before the work starts: the libraries read the
// record from many threads and never write it.
inline const Diagnostics& diagnostics() { return detail::diagnostics_record(); }
inline void set_diagnostics(const Diagnostics& d) { detail::diagnostics_record() = d; }

}  // namespace tn
