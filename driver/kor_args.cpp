// Command-line parser. Every option is matched against the whole argument,
// case-sensitively: no abbreviations, no "--opt=value", no bundling. An
// option that takes a value takes the next argument whatever it looks like,
// except --gpu, whose device number is optional. Numbers are read leniently
// with atoi / atof; named values must match one of their words exactly.
#include "driver/kor_args.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <unordered_map>

#include "driver/kor_version.h"
#include "particles/kor_grid.h"
#include "pool/log.h"
#include "shapes/kor_shapes.h"

namespace tn {

namespace {

// Signals a refused value that the parser has already reported.
struct ArgumentReported {};

using Action = std::function<void(Config&, const std::string& value)>;

// One entry of the option table. parse_args looks the option up by its full text, fetches the next
// argument only when takes_value is set, and then runs act on the configuration. A flag's act is
// handed an empty string, which it ignores.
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
        // The second byte has a narrower range after four lead bytes: E0 and F0 would otherwise
        // admit overlong forms, ED the surrogates, and F4 code points above U+10FFFF. For example
        // ED A0 80 is refused because A0 is above 9F.
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        // Bytes 80 to C1 and F5 to FF match no branch, so len stays 0 and marks a byte that cannot
        // start a sequence.
        if (c < 0x80) len = 1;
        else if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) { len = 3; lo = 0xA0; }
        else if (c >= 0xE1 && c <= 0xEC) len = 3;
        else if (c == 0xED) { len = 3; hi = 0x9F; }
        else if (c >= 0xEE && c <= 0xEF) len = 3;
        else if (c == 0xF0) { len = 4; lo = 0x90; }
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else if (c == 0xF4) { len = 4; hi = 0x8F; }
        // The length test must come before the loop below, since it keeps b[i + k] inside the
        // string when a sequence is cut off at the end.
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            const unsigned char cc = b[i + k];
            ok = k == 1 ? (cc >= lo && cc <= hi) : (cc >= 0x80 && cc <= 0xBF);
        }
        if (ok) {
            out.append(s, i, len);
            i += len;
        } else {
            // Just one byte is given up, so the next one is judged afresh as a possible start: C3
            // 41 becomes U+FFFD followed by "A", and the letter is not swallowed with the bad lead
            // byte.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// Text that does not begin with a number reads as 0, so an on/off option that tests to_int(v) != 0
// is switched off by a word such as "yes", and switched on by 2 or -1.
int to_int(const std::string& v) { return std::atoi(v.c_str()); }
double to_num(const std::string& v) { return std::atof(v.c_str()); }
int at_least(int v, int lo) { return v < lo ? lo : v; }
// A NaN would come back unchanged, because the comparison is false for it. The options that use
// this overload pass values checked_num has already found finite.
double at_least(double v, double lo) { return v < lo ? lo : v; }

// What a numeric option takes. Values are read leniently (atoi / atof), but
// a value that has no meaning for the option is refused, naming it: a
// number that is not finite, anywhere; and below 0 where the option is a
// size, a count or a rate that has no negative reading.
enum class Takes { any, non_negative };

// Reads the value, then tests it, and returns it as a double; the grid and relaxation options
// narrow it to float afterwards. The option text is passed in so that the message can name it.
// Text without a leading number is accepted as 0.
double checked_num(const std::string& option, const std::string& v, Takes takes) {
    const double x = to_num(v);
    // atof understands "inf" and "nan" as numbers, so lenient reading alone would let them
    // through.
    if (!std::isfinite(x)) throw std::runtime_error(option + " must be a finite number (got " + v + ")");
    // This comparison is false for NaN, which is why the finite test stands first. Negative zero
    // also passes.
    if (takes == Takes::non_negative && x < 0)
        throw std::runtime_error(option + " must be 0 or more (got " + v + ")");
    return x;
}

// korvane reads one -i: a second one would silently replace the first.
void refuse_second_input(const Config& c, const std::string& v) {
    // Whether an input was given is judged by the stored name being non-empty, so this has to run
    // before c.input is assigned.
    if (!c.input.empty())
        throw std::runtime_error("-i given twice (" + c.input + " and " + v + "); korvane reads one input");
}

// A list option given nothing ("", ",", " ") would read as one 0: refused.
void refuse_empty_list(const std::string& option, const std::string& v, const std::string& wants) {
    // One character other than a comma, blank or tab is enough to pass, so "0" is a valid list
    // while " , " is refused.
    if (v.find_first_not_of(", \t") == std::string::npos)
        throw std::runtime_error(option + " wants " + wants + " (got \"" + v + "\")");
}

// A count: read leniently like atoi, but a value beyond the int range is
// refused instead of wrapping round to some other count.
int checked_count(const std::string& option, const std::string& v) {
    // strtoll sets errno on a range error but does not clear it on success, so a leftover ERANGE
    // from an earlier call would refuse a good number.
    errno = 0;
    // The wider type holds values that an int cannot: 3000000000 arrives intact and is refused by
    // the next test instead of turning negative in the cast. Trailing text is ignored, so "12abc"
    // gives 12.
    const long long n = std::strtoll(v.c_str(), nullptr, 10);
    if (errno == ERANGE || n > INT_MAX)
        throw std::runtime_error(option + " must be at most " + std::to_string(INT_MAX) + " (got " + v + ")");
    if (n < 0) throw std::runtime_error(option + " must be 0 or more (got " + v + ")");
    // Both bounds have been tested by now, so n lies in 0 to INT_MAX and the cast keeps its value.
    return int(n);
}

// Whether text holds a number where strtod finds one, nothing else but blanks.
bool whole_text_number(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    (void)std::strtod(begin, &end);
    // strtod leaves end at begin when it converts nothing, which covers empty text and words.
    // Without this test empty text would pass, since its first character is already the
    // terminator.
    if (end == begin) return false;
    while (*end == ' ' || *end == '\t') ++end;
    // Anything left after the number and its trailing blanks fails the test: "2.5 " is accepted,
    // "2.5mm" is not. Leading blanks are skipped by strtod itself.
    return *end == '\0';
}

// --nest: each label once (a label nested in itself has no meaning).
void refuse_repeated_nest(const std::vector<int>& nest, const std::string& v) {
    // Compares each pair once and leaves the list as it is, because the order of the labels
    // carries the nesting. With 3,4,3 the pair of positions 0 and 2 matches and label 3 is named.
    for (size_t i = 0; i < nest.size(); ++i)
        for (size_t j = i + 1; j < nest.size(); ++j)
            if (nest[i] == nest[j])
                throw std::runtime_error("--nest names label " + std::to_string(nest[i]) + " twice (got " + v +
                                         "); give each label once, outermost first");
}

// Options that name no work of the run they are given to: refused rather
// than ignored.
void refuse_ignored_options(const Config& c) {
    // Works on the finished configuration, so it must run after the last argument: the mode that
    // permits both inputs may be given after them.
    if (!c.input.empty() && !c.shape.empty() && c.mode != "tessellate")  // tessellate: -i holds the nodes
        throw std::runtime_error("-i " + c.input + " and --shape " + c.shape +
                                 " both name the input; give one of them");
    if (c.mode == "check" && !c.output.empty())
        throw std::runtime_error("-o " + c.output + ": --mode check writes no file; leave -o out");
}

// --lsize L:H[,L:H...]: items are read while the next one starts inside the
// text, so a trailing comma adds nothing. A size is 0 (unset) or more.
void parse_lsize(const std::string& text, std::vector<float>& lsize) {
    size_t start = 0;
    // Empty text gives no items and leaves the table alone. In "1:2,,3:4" the middle item is
    // empty, has no colon and is refused.
    while (start < text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(start, end - start);
        // The split is at the first colon, so "1:2:3" leaves "2:3" as the size, which is refused
        // because strtod stops at the second colon.
        const size_t colon = item.find(':');
        // "1:" or ":2" would read as a size 0 (unset) or label 0
        if (colon == std::string::npos || !whole_text_number(item.substr(0, colon)) ||
            !whole_text_number(item.substr(colon + 1)))
            throw std::runtime_error("--lsize wants L:H[,L:H...] (got " + text + ")");
        const long label = std::atol(item.substr(0, colon).c_str());
        // The label becomes an index into the table, so this bound rules out negative indices and
        // limits the table to 65536 entries.
        if (label < 0 || label > 65535) throw std::runtime_error("--lsize: bad label");
        // The table only grows, and labels skipped on the way get 0, meaning unset. Starting from
        // an empty table, "3:0.5" yields four entries: 0, 0, 0, 0.5. Entries from an earlier item
        // or an earlier --lsize stay unless the same label is given again.
        if (lsize.size() < size_t(label) + 1) lsize.resize(size_t(label) + 1, 0.0f);
        lsize[size_t(label)] = float(checked_num("--lsize", item.substr(colon + 1), Takes::non_negative));
        // For the last item end equals the text size, so start moves past it and the loop stops.
        start = end + 1;
    }
}

// A named value: the index of `value` in `words`, or a thrown `message`.
size_t named(const std::string& value, std::initializer_list<const char*> words,
             const char* message) {
    // Callers turn the position into a setting, so the order of the words in a call is part of its
    // meaning; reordering them changes what is stored.
    size_t i = 0;
    for (const char* w : words) {
        if (value == w) return i;
        ++i;
    }
    throw std::runtime_error(message);
}

const std::unordered_map<std::string, Option>& options_table() {
    // Built once, on the first call, and kept for the life of the program, so the reference
    // returned and iterators into the table stay valid while parse_args uses them.
    static const std::unordered_map<std::string, Option> table = [] {
        std::unordered_map<std::string, Option> t;
        // Registers one action under several spellings, each with its own copy. Assigning through
        // t[n] means that a name registered twice keeps the later action without any complaint.
        auto value = [&t](std::initializer_list<const char*> names, Action a) {
            for (const char* n : names) t[n] = Option{true, a};
        };
        auto flag = [&t](std::initializer_list<const char*> names,
                         std::function<void(Config&)> a) {
            // Wraps an action without a value in the common signature. The closure captures a by
            // copy because it outlives this call.
            for (const char* n : names)
                t[n] = Option{false, [a](Config& c, const std::string&) { a(c); }};
        };

        // Numbers and counts, checked on the way in (see Takes).
        auto number = [&value](std::initializer_list<const char*> names, Takes takes,
                               std::function<void(Config&, double)> set) {
            // Registers the spellings one at a time so that each closure holds its own name: a bad
            // value after -q is reported as -q, and after --reratio as --reratio. Keeping the bare
            // pointer n works because the names are string literals.
            for (const char* n : names)
                value({n}, [n, takes, set](Config& c, const std::string& v) {
                    set(c, checked_num(n, v, takes));
                });
        };
        auto count = [&value](const char* name, std::function<void(Config&, int)> set) {
            value({name}, [name, set](Config& c, const std::string& v) { set(c, checked_count(name, v)); });
        };
        const Takes any = Takes::any, non_negative = Takes::non_negative;

        // Input, output, mode and general options.
        value({"-i"}, [](Config& c, const std::string& v) {
            refuse_second_input(c, v);
            c.input = v;
        });
        value({"-o"}, [](Config& c, const std::string& v) { c.output = v; });
        value({"--mode"}, [](Config& c, const std::string& v) {
            // Called only for its exception; the position is dropped and the word itself is
            // stored, since later code such as refuse_ignored_options compares the mode as text.
            named(v, {"mesh", "surface", "points", "check", "optimize", "tessellate", "remesh",
                      "repair", "cdt", "convert", "inflate"},
                  "--mode wants mesh, surface, points, tessellate, optimize, inflate, cdt, "
                  "remesh, repair, check or convert");
            c.mode = v;
        });
        value({"--shape"}, [](Config& c, const std::string& v) { c.shape = v; });
        count("--dim", [](Config& c, int n) { c.dim = n; });
        value({"--image"}, [](Config& c, const std::string& v) { c.image = v; });
        flag({"-v"}, [](Config& c) { c.opts.relax_params.verbose = true; });
        // Does nothing here: command_flags searches the arguments for it directly. The entry is
        // needed so that parse_args does not reject it as unknown.
        flag({"--full-paths"}, [](Config&) {});

        // Mode settings.
        flag({"--faces"}, [](Config& c) { c.faces = true; });
        flag({"--exact-tess"}, [](Config& c) { c.exact_tess = true; });
        number({"--cdt-fill"}, any, [](Config& c, double x) { c.cdt_fill = x; });  // < 0: automatic
        number({"--step-tol"}, non_negative, [](Config& c, double x) { c.step_tol = x; });
        number({"--step-angle"}, any, [](Config& c, double x) { c.step_angle = x; });  // <= 0: 15
        number({"--raster-voxel"}, non_negative, [](Config& c, double x) { c.raster_voxel = x; });
        flag({"--manifold"}, [](Config& c) { c.opts.manifold = true; });
        value({"--nest"}, [](Config& c, const std::string& v) {
            // The result of the call is not looked at; an empty list afterwards is what counts as
            // a refusal.
            set_option(c.opts, "nest", {}, v);
            if (c.opts.nest.empty()) {
                log_fprintf(stderr,
                             "korvane: --nest wants labels, outermost first (e.g. 3,4,5)\n");
                // parse_args catches this and returns 2, so the message already written is the
                // only one. A runtime_error here would leave the caller to print another.
                throw ArgumentReported{};
            }
            refuse_repeated_nest(c.opts.nest, v);
        });
        value({"--overlap"}, [](Config& c, const std::string& v) {
            if (!set_option(c.opts, "overlap", {}, v)) {
                log_fprintf(stderr,
                             "korvane: bad --overlap (overwrite nest split max min union cells "
                             "order:L1,L2,..)\n");
                throw ArgumentReported{};
            }
        });
        value({"--auto-labels"}, [](Config& c, const std::string& v) {
            if (!set_option(c.opts, "autolabels", {}, v)) {
                log_fprintf(stderr, "korvane: --auto-labels wants cell or depth\n");
                throw ArgumentReported{};
            }
        });
        value({"--shape-clip"},
              [](Config& c, const std::string& v) { c.shape_clip = to_int(v) != 0; });
        number({"--shape-gap"}, non_negative, [](Config& c, double x) { c.opts.shape_gap = x; });
        count("--opt-rounds", [](Config& c, int n) { c.opt_rounds = n; });

        // Inflation.
        value({"--inflate"}, [](Config& c, const std::string& v) {
            c.inflate = v;
            c.inflate_sets = parse_inflate_sets(v);
        });
        value({"--inflate-out"}, [](Config& c, const std::string& v) { c.inflate_out = v; });
        // The integer --inflate options raise a value that is too low to their minimum instead of
        // refusing it, so -3 here becomes 1.
        value({"--inflate-iters"},
              [](Config& c, const std::string& v) { c.inflate_iters = at_least(to_int(v), 1); });
        // Declared as any because a negative value is to be raised to 0, not refused; a value that
        // is not finite still throws.
        number({"--inflate-dist"}, any, [](Config& c, double x) { c.inflate_dist = at_least(x, 0.0); });
        value({"--inflate-relax"},
              [](Config& c, const std::string& v) { c.inflate_relax = at_least(to_int(v), 0); });
        value({"--inflate-keep"}, [](Config& c, const std::string& v) {
            // Translates the position in the word list into the stored code: area gives 1, volume
            // 2 and auto 0. The array and the word list must be kept in the same order.
            static const int keep[] = {1, 2, 0};
            c.inflate_keep = keep[named(v, {"area", "volume", "auto"},
                                        "--inflate-keep wants area, volume or auto")];
        });
        value({"--inflate-substep"}, [](Config& c, const std::string& v) {
            c.inflate_substep = at_least(to_int(v), 1);
        });
        flag({"--inflate-move-mesh"}, [](Config& c) { c.inflate_move_mesh = true; });
        // Writes the same field as --inflate-move-mesh, so when both are given the later one on
        // the command line wins.
        flag({"--inflate-surf-only"}, [](Config& c) { c.inflate_move_mesh = false; });
        value({"--inflate-orig"},
              [](Config& c, const std::string& v) { c.inflate_orig = to_int(v) != 0; });
        number({"--inflate-tau"}, any, [](Config& c, double x) { c.inflate_tau = at_least(x, 0.0); });
        number({"--inflate-sulc-tau"}, any,
               [](Config& c, double x) { c.inflate_sulc_tau = at_least(x, 0.0); });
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
        // --grad, --sigma and --thin-floor have their ranges checked with
        // the input in view once every argument is read.
        auto grid = [&number](const char* name, Takes takes, float GridParams::*field) {
            // The pointer to member says which float the option fills, which lets one helper serve
            // all the grid settings. The checks run on the double before it is narrowed.
            number({name}, takes, [field](Config& c, double x) { c.opts.grid_params.*field = float(x); });
        };
        grid("--size", non_negative, &GridParams::size);
        grid("--hmin", non_negative, &GridParams::hmin);
        grid("--hmax", non_negative, &GridParams::hmax);
        grid("--K", non_negative, &GridParams::K);
        grid("--grad", any, &GridParams::grad);
        grid("--sigma", any, &GridParams::sigma);
        grid("--sigma-thin", non_negative, &GridParams::sigma_thin);
        grid("--thick", non_negative, &GridParams::thick);
        grid("--thin-floor", any, &GridParams::thin_floor);
        grid("--preserve", non_negative, &GridParams::preserve);
        value({"--lsize"},
              [](Config& c, const std::string& v) { parse_lsize(v, c.opts.grid_params.lsize); });
        value({"--isize"}, [](Config& c, const std::string& v) {
            InterfaceSizes& sizes = c.opts.grid_params.isize;
            sizes.parse(v);  // refuses sizes not above 0
            // Infinity is above 0 too, so being positive does not make a size usable. The global
            // size and both lists are gathered into one result, and the message then quotes the
            // whole value.
            bool finite = std::isfinite(sizes.global);
            for (const std::vector<float>* list : {&sizes.by_label, &sizes.pairs})
                for (float x : *list) finite = finite && std::isfinite(x);
            if (!finite) throw std::runtime_error("--isize must hold finite sizes (got " + v + ")");
        });

        // Seeding and relaxation.
        // --dt has its range checked once every argument is read.
        auto relax = [&number](const char* name, Takes takes, float RelaxParams::*field) {
            number({name}, takes, [field](Config& c, double x) { c.opts.relax_params.*field = float(x); });
        };
        count("--nseed", [](Config& c, int n) { c.opts.relax_params.nseed = n; });
        count("--iters", [](Config& c, int n) { c.opts.relax_params.iters = n; });
        relax("--fscale", non_negative, &RelaxParams::fscale);
        relax("--fsurf", non_negative, &RelaxParams::fsurf);
        relax("--dt", any, &RelaxParams::dt);
        relax("--snap", non_negative, &RelaxParams::snap);
        value({"--relax"}, [](Config& c, const std::string& v) {
            // The comparison with 1 selects the second word, so "fire" stores true and "jacobi"
            // false. --trap below follows the same pattern with "voxel".
            c.opts.relax_params.fire =
                named(v, {"jacobi", "fire"}, "--relax wants jacobi or fire") == 1;
        });
        relax("--fire-dtmax", non_negative, &RelaxParams::fire_dtmax);
        relax("--dptol", non_negative, &RelaxParams::dptol);
        relax("--thin", non_negative, &RelaxParams::thin);
        relax("--jseed", non_negative, &RelaxParams::jseed);
        flag({"--no-corners"}, [](Config& c) { c.opts.relax_params.corners = false; });
        value({"--trap"}, [](Config& c, const std::string& v) {
            c.opts.relax_params.voxmode =
                named(v, {"smooth", "voxel"}, "--trap wants smooth or voxel") == 1;
        });

        // Tessellation and quality.
        count("--surf-smooth", [](Config& c, int n) { c.opts.surf_smooth = n; });
        value({"--surf-smooth-method"}, [](Config& c, const std::string& v) {
            named(v, {"laplacianhc", "lowpass", "laplacian"},
                  "--surf-smooth-method wants laplacianhc, lowpass or laplacian");
            c.opts.surf_smooth_method = v;
        });
        number({"--surf-smooth-alpha"}, any, [](Config& c, double x) { c.opts.surf_smooth_alpha = x; });
        number({"--surf-smooth-beta"}, any, [](Config& c, double x) { c.opts.surf_smooth_beta = x; });
        number({"-q", "--quality", "--reratio"}, non_negative, [](Config& c, double x) { c.opts.q = x; });
        number({"--maxvol"}, non_negative, [](Config& c, double x) { c.opts.maxvol = x; });
        value({"--opt"}, [](Config& c, const std::string& v) { c.opts.opt = to_int(v) != 0; });
        count("--smooth", [](Config& c, int n) { c.opts.smooth = n; });
        count("--repair", [](Config& c, int n) { c.opts.repair = n; });

        // Gray-scale and tissue-probability-map input.
        value({"--thresholds"}, [](Config& c, const std::string& v) {
            refuse_empty_list("--thresholds", v, "one or more gray levels, e.g. 100,200");
            // A repeated --thresholds replaces the earlier list instead of adding to it. The
            // empty-list test comes first, so what follows has at least one character that is not
            // a separator.
            c.opts.thresholds.clear();
            for (const std::string& piece : split_list(v, ','))
                c.opts.thresholds.push_back(float(checked_num("--thresholds", piece, Takes::any)));
        });
        number({"--gray-sigma"}, non_negative, [](Config& c, double x) { c.opts.gray_sigma = float(x); });
        value({"--tpm-exterior"},
              [](Config& c, const std::string& v) { c.tpm.exterior = int_list(v); });
        value({"--tpm-map"}, [](Config& c, const std::string& v) { c.tpm.map = int_list(v); });
        flag({"--tpm-spm6"}, [](Config& c) { c.tpm.spm6 = true; });
        number({"--tpm-sigma"}, non_negative, [](Config& c, double x) { c.tpm.sigma = float(x); });
        value({"--tpm-thresh"},
              [](Config& c, const std::string& v) { parse_tpm_thresh(v, c.tpm); });
        value({"--tpm-pair"}, [](Config& c, const std::string& v) { parse_tpm_pair(v, c.tpm); });
        value({"--tpm-gap"}, [](Config& c, const std::string& v) { parse_tpm_gap(v, c.tpm); });
        flag({"--tpm-fields"}, [](Config& c) { c.tpm.fields = true; });
        // The sense is inverted: giving the flag turns the filling of holes off.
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
    // Pieces are not checked, so a word or an empty piece adds a 0 and keeps the later entries in
    // their places: "1,,3" gives 1, 0, 3.
    for (const std::string& piece : split_list(text, ',')) out.push_back(to_int(piece));
    return out;
}

int parse_args(int argc, const char* const* argv, Config& cfg) {
    // With no arguments cfg is left untouched and the closing checks are skipped.
    if (argc < 2) return kParseContinue;
    const auto& table = options_table();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Records the option words only. Values are consumed by the ++i steps below and never
        // reach this line, so "--dim 3" adds just "--dim".
        cfg.args.push_back(arg);
        // Takes effect where it stands: earlier options have already been applied and an error in
        // one of them ends the parse first, while later arguments are not read.
        if (arg == "-h" || arg == "--help") {
            usage(argv[0]);
            return 0;
        }
        if (arg == "--version") {
            std::printf("korvane %s\n", kKorvaneVersion);
            return 0;
        }
        // Handled outside the table because an Option either takes a value or does not, and here
        // the value is optional.
        if (arg == "--gpu") {
            cfg.opts.gpu = -1;
            // A following argument that starts with "-" is left for the next round, so "--gpu -v"
            // keeps -1 and still reads -v. An empty argument does not start with "-", so it is
            // taken and then refused below.
            if (i + 1 < argc && argv[i + 1][0] != '-') {
                const std::string device = argv[++i];
                // At most nine digits are allowed, so the largest number is 999999999, which fits
                // an int and cannot overflow in to_int.
                if (device.empty() || device.find_first_not_of("0123456789") != std::string::npos || device.size() > 9)
                    throw std::runtime_error("--gpu wants a device number, e.g. --gpu 1 (got " + device + ")");
                cfg.opts.gpu = to_int(device);
            }
            continue;
        }
        const auto it = table.find(arg);
        if (it == table.end()) {
            log_fprintf(stderr, "korvane: unknown argument '%s'\n", arg.c_str());
            return 2;
        }
        std::string value;
        if (it->second.takes_value) {
            // Without this test the ++i below would reach argv[argc], a null pointer, and build a
            // string from it.
            if (i + 1 >= argc) {
                log_fprintf(stderr, "korvane: %s needs a value\n", arg.c_str());
                return 2;
            }
            value = argv[++i];
        }
        // Only the already reported kind is caught; a std::runtime_error passes through to the
        // caller, which has yet to print it.
        try {
            it->second.act(cfg, value);
        } catch (const ArgumentReported&) {
            return 2;
        }
    }
    // The combined checks wait until here because options may come in any order: "-o x --mode
    // check" is only recognisable as a conflict once both have been read.
    refuse_ignored_options(cfg);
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
    // A separate pass, because the flag also governs paths that stand before it on the command
    // line.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--full-paths") == 0) full_paths = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-i" || a == "-o") {
            ++i;  // its value (if any) goes too
            continue;
        }
        if (a == "--full-paths") continue;
        // Text that opens with a bracket or brace is kept whole, since cutting at a slash would
        // destroy it: {"a":"b/c"} would shrink to c"}.
        if (!full_paths && !a.empty() && a[0] != '[' && a[0] != '{') {
            // Both separators count and the last one wins, so "a/b\c.nii" becomes "c.nii". The cut
            // applies to option values generally, as this loop does not consult the option table.
            const size_t sep = a.find_last_of("/\\");
            if (sep != std::string::npos) a = a.substr(sep + 1);
        }
        // Cleaning after the cut is sound because both separators are ASCII bytes, which do not
        // occur inside a multi-byte UTF-8 sequence.
        flags.push_back(valid_utf8(a));
    }
    return flags;
}

}  // namespace tn
