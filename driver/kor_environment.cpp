/*
 * Turns environment variables into settings, diagnostic switches and warnings, reading each
 * through the lookup passed in. A value is taken in one of three ways: strictly by env_integer or
 * env_real, which throw on trailing text; by mere presence, where even "0" counts as on; or by its
 * leading integer. read_run_settings takes KOR_KEEP_LABELS the lenient way, so
 * check_numeric_variables has to run first for "1x" to be refused. The record fillers assign field
 * by field, so an exception leaves the earlier fields already changed.
 */
#include "driver/kor_environment.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "pool/log.h"
#include "pool/parallel_for.h"

namespace tn {

namespace {

bool present(const EnvLookup& env, const char* name) { return env(name) != nullptr; }

}  // namespace

EnvLookup process_environment() {
    // The returned pointer belongs to the process environment, so a later change to that
    // environment may invalidate it.
    return [](const char* name) -> const char* { return std::getenv(name); };
}

// A variable that is set but empty does not get the fallback: it has no digits and throws. " 12 "
// gives 12, while "12x" and "1.5" throw.
int env_integer(const EnvLookup& env, const char* name, int fallback) {
    const char* v = env(name);
    if (v == nullptr) return fallback;
    const char* p = v;
    while (*p == ' ' || *p == '\t') ++p;
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so a stale ERANGE would refuse a good
    // value.
    errno = 0;
    const long n = std::strtol(p, &end, 10);
    const bool digits = end != p;
    while (end != nullptr && (*end == ' ' || *end == '\t')) ++end;
    // Where long is wider than int, 3000000000 parses without ERANGE and only the INT_MAX test
    // stops it; where long is 32 bits, ERANGE does.
    if (!digits || *end != '\0' || errno == ERANGE || n < INT_MIN || n > INT_MAX)
        throw std::runtime_error(std::string(name) + "=" + v + " is not a number");
    return int(n);
}

double env_real(const EnvLookup& env, const char* name, double fallback) {
    const char* v = env(name);
    if (v == nullptr) return fallback;
    char* end = nullptr;
    errno = 0;
    const double x = std::strtod(v, &end);
    const bool digits = end != v;
    while (end != nullptr && (*end == ' ' || *end == '\t')) ++end;
    // strtod accepts "inf" and "nan" as numbers, hence the isfinite test.
    if (!digits || *end != '\0' || errno == ERANGE || !std::isfinite(x))
        throw std::runtime_error(std::string(name) + "=" + v + " is not a number");
    return x;
}

void check_numeric_variables(const EnvLookup& env) {
    // The parsed values are dropped; the calls are made for the exception, so the fallback 0 has
    // no effect.
    for (const char* name : {"KOR_THREADS", "KOR_KEEP_LABELS", "KOR_REBUILD_DIV", "KOR_SDF_CULL",
                             "KOR_MOVE_LS", "KOR_GDEL_SAMPLE", "KOR_GDEL_SAMPLE_MAX", "KOR_GDEL_FILTER",
                             "KOR_GDEL_LS", "KOR_GDEL_PASSES"})
        (void)env_integer(env, name, 0);
    for (const char* name : {"KOR_SDF_MARGIN", "KOR_SDF_BLEND"}) (void)env_real(env, name, 0);
    warn_thread_cap(env);
    warn_compression_level(env);
}

void warn_compression_level(const EnvLookup& env) {
    const char* v = env("PARFLATE_LEVEL");
    if (v == nullptr || *v == '\0') return;
    char* end = nullptr;
    const long long level = std::strtoll(v, &end, 10);
    const char* used = nullptr;
    // Has to come before the range tests: without digits strtoll returns 0, which would pass as a
    // valid level. Text after the digits is ignored, so "7x" counts as 7 and gives no warning, and
    // a huge number saturates and lands above 9.
    if (end == v) used = "is no level 0..9; level 0 (stored, no compression) is used";
    else if (level > 9) used = "is above 9; level 9 is used";
    else if (level < 0) used = "is below 0; level 0 (stored, no compression) is used";
    if (used != nullptr) log_fprintf(stderr, "korvane: warning: PARFLATE_LEVEL=%s %s\n", v, used);
}

void warn_thread_cap(const EnvLookup& env) {
    const long asked = env_integer(env, "KOR_THREADS", 0);
    if (asked > pool::max_env_threads())
        log_fprintf(stderr, "korvane: warning: KOR_THREADS=%ld is above 8 threads per core; %d threads are used\n",
                    asked, pool::max_env_threads());
}

// An unset variable leaves its field as the caller set it, either through the presence test or by
// passing the field itself as the fallback.
void read_tess_settings(const EnvLookup& env, TessSettings& s) {
    if (present(env, "KOR_PROMOTE")) s.promote = env_integer(env, "KOR_PROMOTE", 0) > 0;
    // The sense is inverted: 1 or more clears eager_moves, 0 or a negative value sets it.
    if (present(env, "KOR_BATCH_MOVES")) s.eager_moves = env_integer(env, "KOR_BATCH_MOVES", 0) < 1;
    if (present(env, "KOR_LOCAL_MOVES")) s.local_moves = env_integer(env, "KOR_LOCAL_MOVES", 1) != 0;
    // the device Delaunay's own rule: a value whose leading integer (atoi;
    // none reads as 0) is 0 keeps it off
    if (const char* v = env("KOR_GDEL")) s.device_delaunay = std::atoi(v) != 0;
    s.q_at = env_integer(env, "KOR_Q_AT", s.q_at);
    s.q_rounds = env_integer(env, "KOR_Q_ROUNDS", s.q_rounds);
    s.odt_rounds = env_integer(env, "KOR_ODT_ROUNDS", s.odt_rounds);
    s.opt_rounds = env_integer(env, "KOR_OPT_ROUNDS", s.opt_rounds);
    if (present(env, "KOR_VOXEL_RELABEL")) s.voxel_relabel = env_integer(env, "KOR_VOXEL_RELABEL", 1) != 0;
    VoxelFollowParams& f = s.follow;
    if (present(env, "KOR_VOXEL_PEEL")) f.relabel.peel = env_integer(env, "KOR_VOXEL_PEEL", 1) != 0;
    // Clamped to at least one cycle, so 0 and -3 both give 1.
    if (present(env, "KOR_VOXEL_CYCLES")) f.cycles = std::max(env_integer(env, "KOR_VOXEL_CYCLES", 0), 1);
    if (present(env, "KOR_VOXEL_EARLY_ROUNDS"))
        f.early_rounds = std::max(env_integer(env, "KOR_VOXEL_EARLY_ROUNDS", 0), 0);
    // The floor here is -1 rather than 0: -5 becomes -1, and -1 itself is kept.
    if (present(env, "KOR_VOXEL_FIT_RINGS")) f.rings = std::max(env_integer(env, "KOR_VOXEL_FIT_RINGS", 0), -1);
}

Diagnostics read_diagnostics(const EnvLookup& env) {
    Diagnostics d;
    d.grid_profile = present(env, "KOR_GRID_PROFILE");
    d.move_debug = present(env, "KOR_MOVE_DEBUG");
    d.tess_timing = present(env, "KOR_TESS_TIMING");
    d.tess_verbose = present(env, "KOR_TESS_VERBOSE");
    if (const char* path = env("KOR_TESS_DEBUG")) d.tess_debug = path;
    d.repair_debug = present(env, "KOR_REPAIR_DEBUG");
    d.out_debug = present(env, "KOR_OUT_DEBUG");
    d.local_moves_check = present(env, "KOR_LOCAL_MOVES_CHECK");
    d.gdel_verbose = present(env, "KOR_GDEL_VERBOSE");
    d.gdel_check = present(env, "KOR_GDEL_CHECK");
    d.csg_debug = present(env, "KOR_CSG_DEBUG");
    return d;
}

void read_run_settings(const EnvLookup& env, PipelineOptions& o) {
    // the variable's own rule: a value whose leading integer (atoi; none
    // reads as 0) is 0 turns it off
    if (const char* v = env("KOR_KEEP_LABELS")) o.keep_labels = std::atoi(v) != 0;
    // Assigned unconditionally, unlike keep_labels above: when the variable is unset, a value
    // already in the record becomes false.
    o.relax_params.morton = present(env, "KOR_MORTON");
}

TessDiagnostics read_tess_diagnostics(const EnvLookup& env) {
    TessDiagnostics d;
    d.opt_verbose = present(env, "KOR_OPT_VERBOSE");
    d.quality_trace = present(env, "KOR_QUALITY_TRACE");
    d.fidelity_trace = present(env, "KOR_FIDELITY_TRACE");
    d.sliver_report = present(env, "KOR_SLIVER_REPORT");
    // Clamped before the cast, since -1 converted to size_t would become an enormous count.
    d.worst_tets = size_t(std::max(0, env_integer(env, "KOR_WORST_TETS", 0)));
    return d;
}

}  // namespace tn
