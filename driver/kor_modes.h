// The run's entry and its modes. korvane_main does the start-up (defaults,
// header flags, parsing, reader settings), checks what each mode needs and
// dispatches; every mode body runs inside one handler that turns an
// exception into "korvane: fatal: ..." and exit code 1.
//
// Each mode body is its own function, in a file of its own, taking the
// parsed configuration and returning the exit code.
#pragma once

#include <functional>
#include <string>

#include "driver/kor_config.h"
#include "meshio/kor_mesh.h"

namespace tn {

// The whole program: returns the process exit code.
int korvane_main(int argc, const char* const* argv);

// Runs one mode body and returns its exit code, or 1 after printing why it
// failed: "korvane: fatal: <message>" for an error of the run (bad input, a
// file that cannot be written), "korvane: fatal: internal error in mode
// <mode>, stage <stage>: <message>" for a std::logic_error (std::out_of_range
// included), which is the program's own fault whatever file was being read
// (the stage comes from in_stage, pool/internal_error.h; without one the
// line names the mode alone).
int run_guarded(const std::string& mode, const std::function<int()>& body);

// Mode bodies. Each is called only with the inputs it needs present.
int run_convert_mode(const Config& cfg);    // -i and -o given
int run_check_mode(const Config& cfg);      // -i given
int run_optimize_mode(const Config& cfg);   // -i given
int run_inflate_mode(const Config& cfg);    // a copy: -i, --inflate and inflate_out given
int run_cdt_mode(const Config& cfg);        // -i given
int run_tessellate_mode(const Config& cfg); // point set: -i given, no --image / --shape
int run_volume_mode(Config& cfg);           // mesh, surface, points, remesh, repair, tessellate of nodes

// Inflates the label-set surfaces of cfg.inflate_sets on a copy of the mesh
// and writes the result to cfg.inflate_out, or to the output path with
// "_inflated" before its extension. Throws on failure.
void write_inflated(const Config& cfg, Mesh mesh);

// The inflation settings of the command line ("-v" gives verbose).
InflateParams inflate_params(const Config& cfg);

}  // namespace tn
