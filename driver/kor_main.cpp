// Start-up and mode dispatch. A run is one pass: defaults, header flags,
// parsing, the mesh reader's settings, one mode, exit code:
//   0 success (also after the usage or the version),
//   1 a mode failed (the fatal line names why),
//   2 a usage error: bad arguments, no input, a mode's input or output missing,
//   3 check / optimize / cdt found problems in the final mesh.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#include "codec/file_io.h"
#include "driver/kor_args.h"
#include "driver/kor_check.h"
#include "driver/kor_dumps.h"
#include "driver/kor_environment.h"
#include "driver/kor_modes.h"
#include "driver/kor_readers.h"
#include "driver/kor_run_notes.h"
#include "driver/kor_same_file.h"
#include "meshio/kor_jmesh.h"
#include "meshio/kor_meshio.h"
#include "pool/internal_error.h"
#include "pool/log.h"

namespace tn {

namespace {

// A mode's required input or output is missing: its message, exit code 2.
int wants(const char* message) {
    log_fprintf(stderr, "korvane: %s\n", message);
    return 2;
}

// After the one line of a command-line error: where the options are listed,
// rather than the whole usage. Returns the exit code 2.
int options_hint() {
    log_fprintf(stderr, "korvane -h lists the options\n");
    return 2;
}

// Runs one mode body inside the handler every mode shares (run_guarded).
template <class Body>
int guarded(const std::string& mode, Body&& body) {
    return run_guarded(mode, std::function<int()>(std::forward<Body>(body)));
}

// Before any input is read: every file the mode will write can be created
// beside its target, so a mistyped folder fails at once rather than after
// the work ("cannot open for writing: PATH", exit code 1).
void check_outputs(const std::vector<std::string>& paths) {
    for (const std::string& path : paths)
        if (!path.empty()) check_output_target(path);
}

int dispatch(Config& cfg) {
    const std::string& mode = cfg.mode;
    if (mode == "convert") {
        if (cfg.input.empty() || cfg.output.empty())
            return wants("--mode convert wants -i FILE and -o OUTPUT (.jmsh .bmsh)");
        return guarded(mode, [&] {
            check_outputs({cfg.output});
            return run_convert_mode(cfg);
        });
    }
    if (mode == "check") {
        if (cfg.input.empty()) return wants("--mode check wants -i MESH (.jmsh .bmsh .off .stl)");
        return guarded(mode, [&] { return run_check_mode(cfg); });
    }
    if (mode == "optimize") {
        if (cfg.input.empty())
            return wants("--mode optimize wants -i MESH (.jmsh .bmsh with MeshElem)");
        return guarded(mode, [&] {
            check_outputs({cfg.output});
            return run_optimize_mode(cfg);
        });
    }
    if (mode == "inflate") {
        if (cfg.input.empty() || cfg.inflate.empty())
            return wants("--mode inflate wants -i MESH (.jmsh .bmsh) and --inflate SETS");
        Config copy = cfg;
        if (copy.inflate_out.empty()) copy.inflate_out = copy.output;
        if (copy.inflate_out.empty()) return wants("--mode inflate wants -o (or --inflate-out)");
        return guarded(mode, [&] {
            check_outputs({copy.inflate_out});
            return run_inflate_mode(copy);
        });
    }
    if (mode == "cdt") {
        if (cfg.input.empty())
            return wants(
                "--mode cdt wants -i SURFACES (.jmsh .bmsh .off .stl .poly .smesh .step) or "
                "SHAPES (.json)");
        return guarded(mode, [&] {
            check_outputs({cfg.output});
            return run_cdt_mode(cfg);
        });
    }
    if (mode == "tessellate" && cfg.image.empty() && cfg.shape.empty()) {
        if (cfg.input.empty())
            return wants("--mode tessellate wants -i POINTS (.xyz .off .jmsh)");
        return guarded(mode, [&] {
            check_outputs({cfg.output});
            return run_tessellate_mode(cfg);
        });
    }
    // The volume road: the pipeline settings that follow from the mode.
    cfg.opts.tpm = cfg.tpm;
    cfg.opts.verbose = true;
    cfg.opts.points = mode == "points";
    cfg.opts.surface_only = mode == "surface" && !cfg.exact_tess;
    warn_if_nothing_written(cfg);
    return guarded(mode, [&] {
        check_outputs({cfg.output, cfg.inflate.empty() ? std::string() : cfg.inflate_out});
        drop_unwritable_dumps(cfg.opts);
        return run_volume_mode(cfg);
    });
}

}  // namespace

int run_guarded(const std::string& mode, const std::function<int()>& body) {
    try {
        return body();
    } catch (const InternalError& e) {
        // A broken invariant of the program, not of its input, in a named stage.
        log_fprintf(stderr, "korvane: fatal: internal error in mode %s, stage %s: %s\n", mode.c_str(),
                    e.stage().c_str(), e.what());
        return 1;
    } catch (const std::logic_error& e) {
        log_fprintf(stderr, "korvane: fatal: internal error in mode %s: %s\n", mode.c_str(), e.what());
        return 1;
    } catch (const std::exception& e) {
        log_fprintf(stderr, "korvane: fatal: %s\n", e.what());
        return 1;
    } catch (...) {
        log_fprintf(stderr, "korvane: fatal: an error without a message\n");
        return 1;
    }
}

int korvane_main(int argc, const char* const* argv) {
    remove_temporary_files_on_signals();
    Config cfg;
    if (std::getenv("KOR_CROSS_TRACE") != nullptr) set_stage_observer(trace_crossings);
    set_jmesh_flags(command_flags(argc, argv));

    int parsed;
    try {
        parsed = parse_args(argc, argv, cfg);
    } catch (const std::exception& e) {
        log_fprintf(stderr, "korvane: %s\n", e.what());
        return options_hint();
    }
    if (parsed == kParseContinue) {  // the settings of the environment, read once
        try {
            const EnvLookup env = process_environment();
            check_numeric_variables(env);
            read_tess_settings(env, cfg.opts.tess);
            read_run_settings(env, cfg.opts);
            set_tess_diagnostics(read_tess_diagnostics(env));
            set_diagnostics(read_diagnostics(env));
        } catch (const std::exception& e) {
            log_fprintf(stderr, "korvane: %s\n", e.what());
            return 2;
        }
    }
    if (parsed == 2) return options_hint();
    if (parsed != kParseContinue) return parsed;

    if (cfg.input.empty() && cfg.shape.empty() && cfg.image.empty()) {
        if (argc < 2) {  // a bare "korvane": the whole usage
            usage(argc > 0 ? argv[0] : "korvane");
            return 2;
        }
        log_fprintf(stderr, "korvane: no input: give -i FILE or --shape NAME\n");
        return options_hint();
    }
    // an output over an input first: the more specific of the two refusals
    if (const std::string clash = output_over_input(cfg); !clash.empty()) {
        log_fprintf(stderr, "korvane: %s\n", clash.c_str());
        return 2;
    }
    if (refuse_unwritten_formats(cfg)) return 2;

    ReaderOptions readers;
    set_step_options(readers, cfg.step_tol, cfg.step_angle, double(cfg.opts.grid_params.size));
    set_shape_options(readers, cfg.shape_clip, cfg.opts.shape_overlap);
    register_readers(readers);
    return dispatch(cfg);
}

}  // namespace tn
