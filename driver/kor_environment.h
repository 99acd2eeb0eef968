// The environment variables of the tessellation, read once per run by the
// driver into its settings record and its diagnostics record. A numeric
// variable must hold a whole decimal integer: anything else is an error
// naming the variable (exit code 2), never a silent 0.
#pragma once

#include <functional>

#include "driver/kor_options.h"
#include "pool/diagnostics.h"
#include "tetra/kor_tess_settings.h"

namespace tn {

// The value of a variable, or null when it is unset (std::getenv for a run;
// a table for a test).
using EnvLookup = std::function<const char*(const char*)>;

// The process environment.
EnvLookup process_environment();

// `fallback` when the variable is unset, else its value. Throws
// std::runtime_error "NAME=VALUE is not a number" when the value is not a
// whole decimal integer.
int env_integer(const EnvLookup& env, const char* name, int fallback);

// Overwrites the fields of settings that a variable names: KOR_GDEL, KOR_PROMOTE,
// KOR_BATCH_MOVES, KOR_LOCAL_MOVES, KOR_Q_AT, KOR_Q_ROUNDS, KOR_ODT_ROUNDS,
// KOR_OPT_ROUNDS, and the relabel-and-fit variables KOR_VOXEL_RELABEL,
// KOR_VOXEL_PEEL, KOR_VOXEL_CYCLES, KOR_VOXEL_EARLY_ROUNDS and
// KOR_VOXEL_FIT_RINGS.
void read_tess_settings(const EnvLookup& env, TessSettings& settings);

// `fallback` when the variable is unset, else its value. Throws
// std::runtime_error "NAME=VALUE is not a number" when the value is not a
// whole decimal number.
double env_real(const EnvLookup& env, const char* name, double fallback);

// Refuses (the same error) a value that is not a number in the numeric
// variables the libraries read where they are used: KOR_THREADS,
// KOR_KEEP_LABELS, KOR_REBUILD_DIV, KOR_SDF_CULL, KOR_MOVE_LS,
// KOR_GDEL_SAMPLE, KOR_GDEL_SAMPLE_MAX, KOR_GDEL_FILTER, KOR_GDEL_LS,
// KOR_GDEL_PASSES (integers), KOR_SDF_MARGIN and KOR_SDF_BLEND. Two keep
// their own rule for words: KOR_GDEL (a value that does not start with a
// non-zero number keeps the device Delaunay off) and KOR_SDF_BRICKS (a word
// skips the brick programs).
void check_numeric_variables(const EnvLookup& env);

// One warning when KOR_THREADS asks for more threads than are used (more
// than 8 per core).
void warn_thread_cap(const EnvLookup& env);

// One warning when PARFLATE_LEVEL holds no compression level 0..9 (the
// codec clamps it, or reads a word as 0 and stores).
void warn_compression_level(const EnvLookup& env);

// The diagnostic switches of the libraries: KOR_GRID_PROFILE,
// KOR_MOVE_DEBUG, KOR_TESS_TIMING, KOR_TESS_VERBOSE, KOR_REPAIR_DEBUG,
// KOR_OUT_DEBUG, KOR_LOCAL_MOVES_CHECK, KOR_GDEL_VERBOSE, KOR_GDEL_CHECK,
// KOR_CSG_DEBUG (presence) and KOR_TESS_DEBUG (the dump's path).
Diagnostics read_diagnostics(const EnvLookup& env);

// The run's settings outside the tessellation: KOR_KEEP_LABELS (0 keeps a
// lost label lost) and KOR_MORTON (presence: the seeded nodes in Morton
// order).
void read_run_settings(const EnvLookup& env, PipelineOptions& options);

// The diagnostics the variables ask for: KOR_OPT_VERBOSE, KOR_QUALITY_TRACE,
// KOR_FIDELITY_TRACE, KOR_SLIVER_REPORT (presence) and KOR_WORST_TETS (a
// count).
TessDiagnostics read_tess_diagnostics(const EnvLookup& env);

}  // namespace tn
