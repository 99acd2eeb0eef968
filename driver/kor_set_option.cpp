// The by-name setter over the pipeline settings: one table from normalised
// key to effect. Numbers come from `values`, words and lists from `text`.
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <unordered_map>

#include "driver/kor_options.h"
#include "volume/kor_tpm.h"

namespace tn {

namespace {

// Lower-cases the key and drops underscores, so "Surf_Smooth_Alpha" finds "surfsmoothalpha". Keys
// in the table must be written in that form or no lookup can reach them.
std::string normalise_key(const std::string& key) {
    std::string k;
    k.reserve(key.size());
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char c : key)
        if (c != '_') k.push_back(char(std::tolower((unsigned char)c)));
    return k;
}

// Rounds half away from zero into an int, saturating far outside the range
// (lround is undefined there).
int round_int(double v) {
    // NaN passes neither range test below and would reach lround, so it is turned into 0 first.
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return -2147483647 - 1;
    return int(std::lround(v));
}

// Drops the fraction, so 2.9 becomes 2 and -2.9 becomes -2, where round_int gives 3 and -3. The
// limits are the same, because converting an out-of-range double to int is undefined.
int trunc_int(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return -2147483647 - 1;
    return int(v);
}

// For "order:" only the prefix is tested; the list behind it is passed on unchecked.
bool is_overlap_rule(const std::string& t) {
    return t == "nest" || t == "split" || t == "max" || t == "min" || t == "union" ||
           t == "cells" || t == "overwrite" || t.rfind("order:", 0) == 0;
}

// One setting on its way to its effect. Apart from the options, it refers to the caller's
// arguments, so an effect must copy what it keeps and never store the Call.
struct Call {
    PipelineOptions& o;
    const std::string& key;  // as the caller gave it
    const std::vector<double>& values;
    const std::string& text;

    // Takes the first value and ignores further ones; an empty list throws, naming the key as the
    // caller spelled it.
    double number() const {
        if (values.empty())
            throw std::runtime_error("korvane: option '" + key + "' needs a numeric value");
        return values[0];
    }
    int integer() const { return round_int(number()); }
    // The value is rounded before the test: 0.4 and NaN are off, 0.5 and -1 are on.
    bool on() const { return integer() != 0; }
};

using Effect = std::function<bool(const Call&)>;

// Wraps an effect that always succeeds.
template <class F>
Effect always(F f) {
    // Such an effect can refuse a value only by throwing; one that wants set_option to return
    // false has to be stored without this wrapper.
    return [f](const Call& c) {
        f(c);
        return true;
    };
}

// The table is built on the first call, once even with several threads, and is only read
// afterwards.
const std::unordered_map<std::string, Effect>& effects() {
    static const std::unordered_map<std::string, Effect> table = [] {
        std::unordered_map<std::string, Effect> t;
        // Shorthands for the nested settings. The effects capture them by value, since the table
        // outlives this initialiser and references to these locals would dangle.
        auto G = [](const Call& c) -> GridParams& { return c.o.grid_params; };
        auto R = [](const Call& c) -> RelaxParams& { return c.o.relax_params; };
        auto P = [](const Call& c) -> TpmOptions& { return c.o.tpm; };

        t["size"] = always([=](const Call& c) { G(c).size = float(c.number()); });
        t["hmin"] = always([=](const Call& c) { G(c).hmin = float(c.number()); });
        t["hmax"] = always([=](const Call& c) { G(c).hmax = float(c.number()); });
        t["k"] = always([=](const Call& c) { G(c).K = float(c.number()); });
        t["grad"] = always([=](const Call& c) { G(c).grad = float(c.number()); });
        t["sigma"] = always([=](const Call& c) { G(c).sigma = float(c.number()); });
        t["sigmathin"] = always([=](const Call& c) { G(c).sigma_thin = float(c.number()); });
        t["thick"] = always([=](const Call& c) { G(c).thick = float(c.number()); });
        t["thinfloor"] = always([=](const Call& c) { G(c).thin_floor = float(c.number()); });
        t["preserve"] = always([=](const Call& c) { G(c).preserve = float(c.number()); });
        t["nseed"] = always([=](const Call& c) { R(c).nseed = c.integer(); });
        // Two keys share one effect. Chaining the assignments is sound because references into an
        // unordered_map survive a rehash.
        t["iters"] = t["maxiters"] = always([=](const Call& c) { R(c).iters = c.integer(); });
        t["fscale"] = always([=](const Call& c) { R(c).fscale = float(c.number()); });
        t["fsurf"] = always([=](const Call& c) { R(c).fsurf = float(c.number()); });
        t["dt"] = always([=](const Call& c) { R(c).dt = float(c.number()); });
        t["snap"] = always([=](const Call& c) { R(c).snap = float(c.number()); });
        t["jseed"] = always([=](const Call& c) { R(c).jseed = float(c.number()); });
        t["corners"] = always([=](const Call& c) { R(c).corners = c.on(); });
        // Reads only the text; a numeric value without a word therefore throws.
        t["relax"] = always([=](const Call& c) {
            if (c.text != "jacobi" && c.text != "fire")
                throw std::runtime_error("korvane: relax must be 'jacobi' or 'fire'");
            R(c).fire = c.text == "fire";
        });
        t["rastervoxel"] = t["shapevoxel"] =
            always([](const Call& c) { c.o.raster_voxel = c.number(); });
        t["shapegap"] = always([](const Call& c) { c.o.shape_gap = c.number(); });
        t["shapeclip"] = always([](const Call& c) { c.o.shape_clip = c.on(); });
        t["manifold"] = always([](const Call& c) { c.o.manifold = c.on(); });
        // Takes the list as numbers or, when there is text, as comma-separated integers. "1,3,2"
        // gives 1, 3, 2; an empty item as in "1,,2" becomes 0 through atoi, while a trailing comma
        // adds nothing.
        t["nest"] = always([](const Call& c) {
            std::vector<int> nest;
            if (c.text.empty()) {
                for (double v : c.values) nest.push_back(trunc_int(v));
            } else {
                size_t start = 0;
                while (start < c.text.size()) {
                    size_t at = c.text.find(',', start);
                    if (at == std::string::npos) at = c.text.size();
                    nest.push_back(std::atoi(c.text.substr(start, at - start).c_str()));
                    start = at + 1;
                }
            }
            c.o.nest = std::move(nest);
            // A nest order switches the manifold repair on, but an empty one does not switch it
            // off. The order of calls counts: a later "manifold" of 0 turns it off again.
            if (!c.o.nest.empty()) c.o.manifold = true;
        });
        // An unknown rule returns false, the same answer as an unknown key, and changes nothing.
        // "overwrite" is stored for the shapes only and leaves the other overlap setting as it
        // was.
        t["overlap"] = [](const Call& c) {
            if (!is_overlap_rule(c.text)) return false;
            c.o.shape_overlap = c.text;
            if (c.text != "overwrite") c.o.overlap = c.text;
            return true;
        };
        t["autolabels"] = [](const Call& c) {
            if (c.text != "cell" && c.text != "depth") return false;
            c.o.auto_labels = c.text;
            return true;
        };
        t["surfaceonly"] = always([](const Call& c) { c.o.surface_only = c.on(); });
        t["stopafterrelax"] = t["points"] = always([](const Call& c) { c.o.points = c.on(); });
        t["dptol"] = always([=](const Call& c) { R(c).dptol = float(c.number()); });
        t["firedtmax"] = always([=](const Call& c) { R(c).fire_dtmax = float(c.number()); });
        t["trap"] = always([=](const Call& c) {
            if (c.text != "smooth" && c.text != "voxel")
                throw std::runtime_error("korvane: trap must be 'smooth' or 'voxel'");
            R(c).voxmode = c.text == "voxel";
        });
        t["q"] = t["reratio"] = t["quality"] = always([](const Call& c) { c.o.q = c.number(); });
        t["maxvol"] = always([](const Call& c) { c.o.maxvol = c.number(); });
        // Truncated, not rounded as the other counts are: 2.9 gives 2.
        t["surfsmooth"] = always([](const Call& c) { c.o.surf_smooth = trunc_int(c.number()); });
        t["surfsmoothmethod"] = always([](const Call& c) {
            if (c.text != "laplacianhc" && c.text != "lowpass" && c.text != "laplacian")
                throw std::runtime_error(
                    "korvane: surf_smooth_method must be 'laplacianhc', 'lowpass' or 'laplacian'");
            c.o.surf_smooth_method = c.text;
        });
        t["surfsmoothalpha"] = always([](const Call& c) { c.o.surf_smooth_alpha = c.number(); });
        t["surfsmoothbeta"] = always([](const Call& c) { c.o.surf_smooth_beta = c.number(); });
        t["opt"] = always([](const Call& c) { c.o.opt = c.on(); });
        t["smooth"] = always([](const Call& c) { c.o.smooth = c.integer(); });
        t["repair"] = always([](const Call& c) { c.o.repair = c.integer(); });
        // Replaces the earlier thresholds; an empty list clears them.
        t["thresholds"] = always([](const Call& c) {
            c.o.thresholds.assign(c.values.begin(), c.values.end());
        });
        t["graysigma"] = always([](const Call& c) { c.o.gray_sigma = float(c.number()); });
        // Zero stores -2. Any other value lifts only settings below -1, so a device picked by
        // "gpuid" is kept: after gpuid 2 the field is 1 and gpu 1 leaves it so. Setting 0 in
        // between loses that choice, and the next gpu 1 gives -1.
        t["gpu"] = always([](const Call& c) {
            if (c.integer() == 0)
                c.o.gpu = -2;
            else if (c.o.gpu < -1)
                c.o.gpu = -1;
        });
        // Counts from 1 outside and from 0 inside: 3 is stored as 2, and anything below 1 as 0. It
        // overwrites the -2 left by a gpu of 0.
        t["gpuid"] = always([](const Call& c) {
            const int id = c.integer();
            c.o.gpu = (id < 1 ? 1 : id) - 1;
        });
        // The flag is held in two places, and both are set so that they agree.
        t["verbose"] = always([=](const Call& c) {
            const bool v = c.on();
            R(c).verbose = v;
            c.o.verbose = v;
        });
        // Cleared first, so a second call replaces the list instead of extending it.
        t["tpmexterior"] = always([=](const Call& c) {
            P(c).exterior.clear();
            for (double v : c.values) P(c).exterior.push_back(round_int(v));
        });
        t["tpmmap"] = always([=](const Call& c) {
            P(c).map.clear();
            for (double v : c.values) P(c).map.push_back(round_int(v));
        });
        t["tpmspm6"] = always([=](const Call& c) { P(c).spm6 = c.on(); });
        t["tpmsigma"] = always([=](const Call& c) { P(c).sigma = float(c.number()); });
        t["tpmgap"] = always([=](const Call& c) { parse_tpm_gap(c.text, P(c)); });
        t["tpmpair"] = always([=](const Call& c) { parse_tpm_pair(c.text, P(c)); });
        // Text takes precedence: the numbers are used only when it is empty.
        t["tpmthresh"] = always([=](const Call& c) {
            if (c.text.empty())
                set_tpm_thresh(c.values, P(c));
            else
                parse_tpm_thresh(c.text, P(c));
        });
        // The sense is inverted: 0 turns hole filling on, any other value turns it off.
        t["tpmholes"] = always([=](const Call& c) { P(c).fill_holes = c.integer() == 0; });
        t["tpmfields"] = always([=](const Call& c) { P(c).fields = c.on(); });
        // Sets sizes by label from flat pairs: 3, 1.5, 7, 2 gives label 3 the size 1.5 and label 7
        // the size 2. Entries from earlier calls stay unless named again. The odd-count test comes
        // before any change, but a bad label throws after the pairs ahead of it have been stored.
        t["lsize"] = always([=](const Call& c) {
            if (c.values.size() % 2 != 0)
                throw std::runtime_error("korvane: lsize wants (label, size) pairs");
            for (size_t i = 0; i < c.values.size(); i += 2) {
                const double lv = c.values[i];
                // Written as a negated range so that NaN is rejected too. The bounds are those
                // that round into 0 to 65535, which keeps the index and the resize below limited.
                if (!(lv > -0.5 && lv < 65535.5)) throw std::runtime_error("korvane: lsize: bad label");
                const size_t label = size_t(std::lround(lv));
                std::vector<float>& lsize = G(c).lsize;
                // The table only grows, and the labels skipped over get 0.
                if (lsize.size() < label + 1) lsize.resize(label + 1, 0.0f);
                lsize[label] = float(c.values[i + 1]);
            }
        });
        t["thin"] = always([=](const Call& c) { R(c).thin = float(c.number()); });
        t["isize"] = always([=](const Call& c) {
            if (c.text.empty())
                G(c).isize.add_triples(c.values);
            else
                G(c).isize.parse(c.text);
        });
        return t;
    }();
    return table;
}

}  // namespace

// Returns false for an unknown key or for a word that an effect declines; other bad values throw
// from inside the effect.
bool set_option(PipelineOptions& options, const std::string& key,
                const std::vector<double>& values, const std::string& text) {
    const auto& table = effects();
    const auto it = table.find(normalise_key(key));
    if (it == table.end()) return false;
    // The temporary Call lives until the effect returns, which is as long as its references are
    // needed.
    return it->second(Call{options, key, values, text});
}

}  // namespace tn
