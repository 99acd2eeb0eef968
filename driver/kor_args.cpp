// Command-line parser. Every option is matched against the whole argument,
// case-sensitively: no abbreviations, no "--opt=value", no bundling. An
// option that takes a value takes the next argument whatever it looks like,
// except --gpu, whose device number is optional. Numbers are read leniently
// with atoi / atof; named values must match one of their words exactly.
#include "driver/kor_args.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <unordered_map>

#include "driver/kor_version.h"
#include "particles/kor_grid.h"
#include "shapes/kor_shapes.h"

namespace tn {

namespace {

// Signals a refused value that the parser has already reported.
struct ArgumentReported {};

using Action = std::function<void(Config&, const std::string& value)>;

struct Option {
    bool takes_value;
    Action act;
};

// Replaces every byte that does not start or continue a well-formed UTF-8
// sequence by U+FFFD, so that a stray byte in an argument cannot make the
// JSON header of a written file invalid.
std::string valid_utf8(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = b[i];
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c < 0x80) len = 1;
        else if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) { len = 3; lo = 0xA0; }
        else if (c >= 0xE1 && c <= 0xEC) len = 3;
        else if (c == 0xED) { len = 3; hi = 0x9F; }
        else if (c >= 0xEE && c <= 0xEF) len = 3;
        else if (c == 0xF0) { len = 4; lo = 0x90; }
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else if (c == 0xF4) { len = 4; hi = 0x8F; }
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            const unsigned char cc = b[i + k];
            ok = k == 1 ? (cc >= lo && cc <= hi) : (cc >= 0x80 && cc <= 0xBF);
        }
        if (ok) {
            out.append(s, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

int to_int(const std::string& v) { return std::atoi(v.c_str()); }
double to_num(const std::string& v) { return std::atof(v.c_str()); }
int at_least(int v, int lo) { return v < lo ? lo : v; }
double at_least(double v, double lo) { return v < lo ? lo : v; }

// --lsize L:H[,L:H...]: items are read while the next one starts inside the
// text, so a trailing comma adds nothing.
void parse_lsize(const std::string& text, std::vector<float>& lsize) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(start, end - start);
        const size_t colon = item.find(':');
        if (colon == std::string::npos) throw std::runtime_error("--lsize wants L:H[,L:H...]");
        const long label = std::atol(item.substr(0, colon).c_str());
        if (label < 0 || label > 65535) throw std::runtime_error("--lsize: bad label");
        if (lsize.size() < size_t(label) + 1) lsize.resize(size_t(label) + 1, 0.0f);
        lsize[size_t(label)] = float(std::atof(item.c_str() + colon + 1));
        start = end + 1;
    }
}

// A named value: the index of `value` in `words`, or a thrown `message`.
size_t named(const std::string& value, std::initializer_list<const char*> words,
             const char* message) {
    size_t i = 0;
    for (const char* w : words) {
        if (value == w) return i;
        ++i;
    }
    throw std::runtime_error(message);
}

const std::unordered_map<std::string, Option>& options_table() {
    static const std::unordered_map<std::string, Option> table = [] {
        std::unordered_map<std::string, Option> t;
        auto value = [&t](std::initializer_list<const char*> names, Action a) {
            for (const char* n : names) t[n] = Option{true, a};
        };
        auto flag = [&t](std::initializer_list<const char*> names,
                         std::function<void(Config&)> a) {
            for (const char* n : names)
                t[n] = Option{false, [a](Config& c, const std::string&) { a(c); }};
        };

        // Input, output, mode and general options.
        value({"-i"}, [](Config& c, const std::string& v) { c.input = v; });
        value({"-o"}, [](Config& c, const std::string& v) { c.output = v; });
        value({"--mode"}, [](Config& c, const std::string& v) {
            named(v, {"mesh", "surface", "points", "check", "optimize", "tessellate", "remesh",
                      "repair", "cdt", "convert", "inflate"},
                  "--mode wants mesh, surface, points, tessellate, optimize, inflate, cdt, "
                  "remesh, repair, check or convert");
            c.mode = v;
        });
        value({"--shape"}, [](Config& c, const std::string& v) { c.shape = v; });
        value({"--dim"}, [](Config& c, const std::string& v) { c.dim = to_int(v); });
        value({"--image"}, [](Config& c, const std::string& v) { c.image = v; });
        flag({"-v"}, [](Config& c) { c.opts.relax_params.verbose = true; });
        flag({"--full-paths"}, [](Config&) {});

        // Mode settings.
        flag({"--faces"}, [](Config& c) { c.faces = true; });
        flag({"--exact-tess"}, [](Config& c) { c.exact_tess = true; });
        value({"--cdt-fill"}, [](Config& c, const std::string& v) { c.cdt_fill = to_num(v); });
        value({"--step-tol"}, [](Config& c, const std::string& v) { c.step_tol = to_num(v); });
        value({"--step-angle"},
              [](Config& c, const std::string& v) { c.step_angle = to_num(v); });
        value({"--raster-voxel"},
              [](Config& c, const std::string& v) { c.raster_voxel = to_num(v); });
        flag({"--manifold"}, [](Config& c) { c.opts.manifold = true; });
        value({"--nest"}, [](Config& c, const std::string& v) {
            set_option(c.opts, "nest", {}, v);
            if (c.opts.nest.empty()) {
                std::fprintf(stderr,
                             "korvane: --nest wants labels, outermost first (e.g. 3,4,5)\n");
                throw ArgumentReported{};
            }
        });
        value({"--overlap"}, [](Config& c, const std::string& v) {
            if (!set_option(c.opts, "overlap", {}, v)) {
                std::fprintf(stderr,
                             "korvane: bad --overlap (overwrite nest split max min union cells "
                             "order:L1,L2,..)\n");
                throw ArgumentReported{};
            }
        });
        value({"--auto-labels"}, [](Config& c, const std::string& v) {
            if (!set_option(c.opts, "autolabels", {}, v)) {
                std::fprintf(stderr, "korvane: --auto-labels wants cell or depth\n");
                throw ArgumentReported{};
            }
        });
        value({"--shape-clip"},
              [](Config& c, const std::string& v) { c.shape_clip = to_int(v) != 0; });
        value({"--shape-gap"},
              [](Config& c, const std::string& v) { c.opts.shape_gap = to_num(v); });
        value({"--opt-rounds"},
              [](Config& c, const std::string& v) { c.opt_rounds = to_int(v); });

        // Inflation.
        value({"--inflate"}, [](Config& c, const std::string& v) {
            c.inflate = v;
            c.inflate_sets = parse_inflate_sets(v);
        });
        value({"--inflate-out"}, [](Config& c, const std::string& v) { c.inflate_out = v; });
        value({"--inflate-iters"},
              [](Config& c, const std::string& v) { c.inflate_iters = at_least(to_int(v), 1); });
        value({"--inflate-dist"},
              [](Config& c, const std::string& v) { c.inflate_dist = at_least(to_num(v), 0.0); });
        value({"--inflate-relax"},
              [](Config& c, const std::string& v) { c.inflate_relax = at_least(to_int(v), 0); });
        value({"--inflate-keep"}, [](Config& c, const std::string& v) {
            static const int keep[] = {1, 2, 0};
            c.inflate_keep = keep[named(v, {"area", "volume", "auto"},
                                        "--inflate-keep wants area, volume or auto")];
        });
        value({"--inflate-substep"}, [](Config& c, const std::string& v) {
            c.inflate_substep = at_least(to_int(v), 1);
        });
        flag({"--inflate-move-mesh"}, [](Config& c) { c.inflate_move_mesh = true; });
        flag({"--inflate-surf-only"}, [](Config& c) { c.inflate_move_mesh = false; });
        value({"--inflate-orig"},
              [](Config& c, const std::string& v) { c.inflate_orig = to_int(v) != 0; });
        value({"--inflate-tau"},
              [](Config& c, const std::string& v) { c.inflate_tau = at_least(to_num(v), 0.0); });
        value({"--inflate-sulc-tau"}, [](Config& c, const std::string& v) {
            c.inflate_sulc_tau = at_least(to_num(v), 0.0);
        });
        value({"--inflate-cot"},
              [](Config& c, const std::string& v) { c.inflate_cot = to_int(v) != 0; });
        value({"--inflate-cot-finish"}, [](Config& c, const std::string& v) {
            c.inflate_cot_finish = at_least(to_int(v), 0);
        });
        value({"--inflate-finish"},
              [](Config& c, const std::string& v) { c.inflate_finish = at_least(to_int(v), 0); });
        value({"--inflate-presmooth"}, [](Config& c, const std::string& v) {
            c.inflate_presmooth = at_least(to_int(v), 0);
        });
        value({"--inflate-sulc"}, [](Config& c, const std::string& v) {
            c.inflate_sulc = named(v, {"fs", "ref"}, "--inflate-sulc wants fs or ref") == 0;
        });
        value({"--inflate-sulc-hp"},
              [](Config& c, const std::string& v) { c.inflate_sulc_hp = at_least(to_int(v), 0); });
        value({"--inflate-curv-avg"}, [](Config& c, const std::string& v) {
            c.inflate_curv_avg = at_least(to_int(v), 0);
        });
        value({"--inflate-avg"},
              [](Config& c, const std::string& v) { c.inflate_avg = at_least(to_int(v), 0); });

        // Element sizes and field smoothing.
        auto grid = [&value](const char* name, float GridParams::*field) {
            value({name}, [field](Config& c, const std::string& v) {
                c.opts.grid_params.*field = float(to_num(v));
            });
        };
        grid("--size", &GridParams::size);
        grid("--hmin", &GridParams::hmin);
        grid("--hmax", &GridParams::hmax);
        grid("--K", &GridParams::K);
        grid("--grad", &GridParams::grad);
        grid("--sigma", &GridParams::sigma);
        grid("--sigma-thin", &GridParams::sigma_thin);
        grid("--thick", &GridParams::thick);
        grid("--thin-floor", &GridParams::thin_floor);
        grid("--preserve", &GridParams::preserve);
        value({"--lsize"},
              [](Config& c, const std::string& v) { parse_lsize(v, c.opts.grid_params.lsize); });
        value({"--isize"},
              [](Config& c, const std::string& v) { c.opts.grid_params.isize.parse(v); });

        // Seeding and relaxation.
        auto relax = [&value](const char* name, float RelaxParams::*field) {
            value({name}, [field](Config& c, const std::string& v) {
                c.opts.relax_params.*field = float(to_num(v));
            });
        };
        value({"--nseed"},
              [](Config& c, const std::string& v) { c.opts.relax_params.nseed = to_int(v); });
        value({"--iters"},
              [](Config& c, const std::string& v) { c.opts.relax_params.iters = to_int(v); });
        relax("--fscale", &RelaxParams::fscale);
        relax("--fsurf", &RelaxParams::fsurf);
        relax("--dt", &RelaxParams::dt);
        relax("--snap", &RelaxParams::snap);
        value({"--relax"}, [](Config& c, const std::string& v) {
            c.opts.relax_params.fire =
                named(v, {"jacobi", "fire"}, "--relax wants jacobi or fire") == 1;
        });
        relax("--fire-dtmax", &RelaxParams::fire_dtmax);
        relax("--dptol", &RelaxParams::dptol);
        relax("--thin", &RelaxParams::thin);
        relax("--jseed", &RelaxParams::jseed);
        flag({"--no-corners"}, [](Config& c) { c.opts.relax_params.corners = false; });
        value({"--trap"}, [](Config& c, const std::string& v) {
            c.opts.relax_params.voxmode =
                named(v, {"smooth", "voxel"}, "--trap wants smooth or voxel") == 1;
        });

        // Tessellation and quality.
        value({"--surf-smooth"},
              [](Config& c, const std::string& v) { c.opts.surf_smooth = to_int(v); });
        value({"--surf-smooth-method"}, [](Config& c, const std::string& v) {
            named(v, {"laplacianhc", "lowpass", "laplacian"},
                  "--surf-smooth-method wants laplacianhc, lowpass or laplacian");
            c.opts.surf_smooth_method = v;
        });
        value({"--surf-smooth-alpha"},
              [](Config& c, const std::string& v) { c.opts.surf_smooth_alpha = to_num(v); });
        value({"--surf-smooth-beta"},
              [](Config& c, const std::string& v) { c.opts.surf_smooth_beta = to_num(v); });
        value({"-q", "--quality", "--reratio"},
              [](Config& c, const std::string& v) { c.opts.q = to_num(v); });
        value({"--maxvol"}, [](Config& c, const std::string& v) { c.opts.maxvol = to_num(v); });
        value({"--opt"}, [](Config& c, const std::string& v) { c.opts.opt = to_int(v) != 0; });
        value({"--smooth"}, [](Config& c, const std::string& v) { c.opts.smooth = to_int(v); });
        value({"--repair"}, [](Config& c, const std::string& v) { c.opts.repair = to_int(v); });

        // Gray-scale and tissue-probability-map input.
        value({"--thresholds"}, [](Config& c, const std::string& v) {
            c.opts.thresholds.clear();
            for (const std::string& piece : split_list(v, ','))
                c.opts.thresholds.push_back(float(to_num(piece)));
        });
        value({"--gray-sigma"},
              [](Config& c, const std::string& v) { c.opts.gray_sigma = float(to_num(v)); });
        value({"--tpm-exterior"},
              [](Config& c, const std::string& v) { c.tpm.exterior = int_list(v); });
        value({"--tpm-map"}, [](Config& c, const std::string& v) { c.tpm.map = int_list(v); });
        flag({"--tpm-spm6"}, [](Config& c) { c.tpm.spm6 = true; });
        value({"--tpm-sigma"},
              [](Config& c, const std::string& v) { c.tpm.sigma = float(to_num(v)); });
        value({"--tpm-thresh"},
              [](Config& c, const std::string& v) { parse_tpm_thresh(v, c.tpm); });
        value({"--tpm-pair"}, [](Config& c, const std::string& v) { parse_tpm_pair(v, c.tpm); });
        value({"--tpm-gap"}, [](Config& c, const std::string& v) { parse_tpm_gap(v, c.tpm); });
        flag({"--tpm-fields"}, [](Config& c) { c.tpm.fields = true; });
        flag({"--tpm-holes"}, [](Config& c) { c.tpm.fill_holes = false; });

        // Debug output.
        value({"--dump-grid"},
              [](Config& c, const std::string& v) { c.opts.dump_grid_path = v; });
        value({"--dump-nodes"},
              [](Config& c, const std::string& v) { c.opts.dump_nodes_path = v; });
        return t;
    }();
    return table;
}

}  // namespace

std::vector<int> int_list(const std::string& text) {
    std::vector<int> out;
    for (const std::string& piece : split_list(text, ',')) out.push_back(to_int(piece));
    return out;
}

int parse_args(int argc, const char* const* argv, Config& cfg) {
    if (argc < 2) return kParseContinue;
    const auto& table = options_table();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        cfg.args.push_back(arg);
        if (arg == "-h" || arg == "--help") {
            usage(argv[0]);
            return 0;
        }
        if (arg == "--version") {
            std::printf("korvane %s\n", kKorvaneVersion);
            return 0;
        }
        if (arg == "--gpu") {
            cfg.opts.gpu = -1;
            if (i + 1 < argc && argv[i + 1][0] != '-') cfg.opts.gpu = to_int(argv[++i]);
            continue;
        }
        const auto it = table.find(arg);
        if (it == table.end()) {
            std::fprintf(stderr, "korvane: unknown argument '%s'\n", arg.c_str());
            usage(argv[0]);
            return 2;
        }
        std::string value;
        if (it->second.takes_value) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "korvane: %s needs a value\n", arg.c_str());
                return 2;
            }
            value = argv[++i];
        }
        try {
            it->second.act(cfg, value);
        } catch (const ArgumentReported&) {
            return 2;
        }
    }
    // Grid and relaxation settings that would hang or give NaN fields; sigma 0
    // suits only inputs with soft fields (TPM fields, shapes, remesh / repair)
    // or gray thresholds, whose memberships are not smoothed.
    validate_grid_params(cfg.opts.grid_params, cfg.opts.relax_params,
                         cfg.tpm.fields || !cfg.shape.empty() || cfg.input.ends_with(".json") ||
                             cfg.mode == "remesh" || cfg.mode == "repair" || !cfg.opts.thresholds.empty());
    return kParseContinue;
}

std::vector<std::string> command_flags(int argc, const char* const* argv) {
    std::vector<std::string> flags;
    if (argc < 2) return flags;
    bool full_paths = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--full-paths") == 0) full_paths = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-i" || a == "-o") {
            ++i;  // its value (if any) goes too
            continue;
        }
        if (a == "--full-paths") continue;
        if (!full_paths && !a.empty() && a[0] != '[' && a[0] != '{') {
            const size_t sep = a.find_last_of("/\\");
            if (sep != std::string::npos) a = a.substr(sep + 1);
        }
        flags.push_back(valid_utf8(a));
    }
    return flags;
}

}  // namespace tn
