// Stand-in mode bodies: each refuses with a message that names the mode,
// so the run ends "korvane: fatal: ..." with exit code 1. They are weak
// definitions; the file that implements a mode defines the same function
// and replaces its stand-in at link time.
#include <stdexcept>
#include <string>

#include "driver/kor_modes.h"
#include "meshio/kor_meshio.h"

namespace tn {

namespace {
[[noreturn]] void not_available(const std::string& what) {
    throw std::runtime_error(what + ": not available in this build");
}
}  // namespace

// The inflation prints its own lines and writes its own file.
__attribute__((weak)) int run_inflate_mode(const Config& cfg) {
    write_inflated(cfg, read_mesh(cfg.input));
    return 0;
}

InflateParams inflate_params(const Config& cfg) {
    InflateParams p;
    p.sets = cfg.inflate_sets;
    p.iters = cfg.inflate_iters;
    p.tau = cfg.inflate_tau;
    p.cot = cfg.inflate_cot;
    p.cot_finish = cfg.inflate_cot_finish;
    p.cot_tau = cfg.inflate_cot_finish_tau;
    p.sulc_tau = cfg.inflate_sulc_tau;
    p.sulc_hp = cfg.inflate_sulc_hp;
    p.curv_avg = cfg.inflate_curv_avg;
    p.sulc_fs = cfg.inflate_sulc;
    p.presmooth = cfg.inflate_presmooth;
    p.dist = cfg.inflate_dist;
    p.relax = cfg.inflate_relax;
    p.keep = cfg.inflate_keep;
    p.finish = cfg.inflate_finish;
    p.substep = cfg.inflate_substep;
    p.avg = cfg.inflate_avg;
    p.orig_surface = cfg.inflate_orig;
    p.move_mesh = cfg.inflate_move_mesh;
    p.verbose = cfg.opts.relax_params.verbose;
    return p;
}

// Until the step loop lands: the input test and the surface extraction run,
// so both refusals reach the user, then the inflation itself refuses.
__attribute__((weak)) void write_inflated(const Config& cfg, Mesh mesh) {
    InflateStats stats;
    extract_inflate_surfaces(mesh, inflate_params(cfg), stats);
    not_available("inflate: the surface inflation");
}

}  // namespace tn
