// Mode "inflate" and the inflated output of a volume run: the settings from
// the command line, the inflation, its summary line and the written file.
#include <stdexcept>
#include <string>

#include "driver/kor_modes.h"
#include "meshio/kor_jmesh.h"
#include "meshio/kor_meshio.h"
#include "pool/log.h"

namespace tn {

namespace {

// --inflate-out, or the -o path with "_inflated" before its extension (the
// last "." after the last slash or backslash), or with "_inflated.jmsh"
// appended when it has none.
std::string inflated_path(const Config& cfg) {
    if (!cfg.inflate_out.empty()) return cfg.inflate_out;
    const std::string& p = cfg.output;
    const size_t dot = p.rfind('.'), slash = p.find_last_of("/\\");
    if (dot != std::string::npos && (slash == std::string::npos || slash < dot))
        return p.substr(0, dot) + "_inflated" + p.substr(dot);
    return p + "_inflated.jmsh";
}

}  // namespace

int run_inflate_mode(const Config& cfg) {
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

// Nothing is caught: a failed inflation prints and writes nothing; a failed
// write (the writer replaces the file whole) leaves the summary printed and
// no output line.
void write_inflated(const Config& cfg, Mesh mesh) {
    const std::string path = inflated_path(cfg);
    const InflateParams params = inflate_params(cfg);
    InflateStats stats;
    inflate_mesh(mesh, params, stats);
    if (!params.move_mesh) {
        mesh.nodes.clear();
        mesh.tris.clear();
        mesh.tri_labels.clear();
        mesh.tets.clear();
        mesh.tet_labels.clear();
    }
    log_fprintf(stderr, "%s", inflate_summary(cfg.inflate, stats).c_str());
    write_jmesh_auto(path, mesh);
    std::string names;
    for (const Mesh::NamedSurface& s : mesh.surfaces) names += (names.empty() ? "" : ", ") + s.name;
    log_fprintf(stderr, "[output] %s written: the inflated mesh + the JGIFTI surfaces %s (SulcalDepth, Curvature)\n",
                path.c_str(), names.c_str());
}

}  // namespace tn
