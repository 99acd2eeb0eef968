// Options of the planar mesher set by key and value.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>

#include "planar/kor_2d.h"

namespace tn {
namespace {

// Lower case, underscores dropped: "Max_Iters" is "maxiters".
std::string normalised(const std::string& key) {
    std::string out;
    // The cast to unsigned char keeps tolower defined for bytes that are negative as plain char.
    for (char c : key)
        if (c != '_') out.push_back(char(std::tolower(static_cast<unsigned char>(c))));
    return out;
}

// Grows lsize only as far as the labels need and fills gaps with 0, which means unset: the pair
// (3, 0.5) on an empty list gives 0, 0, 0, 0.5. A later pair for the same label wins, and an odd
// value left at the end is ignored.
void set_label_sizes(std::vector<float>& lsize, const std::vector<double>& values) {
    for (size_t k = 0; k + 1 < values.size(); k += 2) {
        const double label = std::round(values[k]);
        // Written as a negated range test so that NaN is refused too. Pairs before the bad one
        // have already been stored when this throws.
        if (!(label >= 0 && label <= 65535)) throw std::runtime_error("korvane 2-D: lsize: bad label");
        const size_t l = size_t(label);
        if (lsize.size() < l + 1) lsize.resize(l + 1, 0.0f);
        lsize[l] = float(values[k + 1]);
    }
}

// Toward zero, held to the 32-bit range (NaN counts as 0).
int32_t truncated(double v) {
    if (std::isnan(v)) return 0;
    // Clamping comes before the cast because converting an out-of-range double to int32_t is
    // undefined. So 2.9 gives 2, -2.9 gives -2 and 1e12 gives 2147483647.
    return int32_t(std::clamp(std::trunc(v), -2147483648.0, 2147483647.0));
}

}  // namespace

bool set_option2d(Mesh2DOptions& options, std::vector<float>& thresholds, const std::string& key,
                  const std::vector<double>& values, const std::string& text) {
    const std::string k = normalised(key);
    if (k == "thresholds") {
        // Replaces the whole list, so empty values clear it.
        thresholds.assign(values.begin(), values.end());
        return true;
    }
    if (k == "lsize") {
        set_label_sizes(options.lsize, values);
        return true;
    }
    if (k == "isize") {
        if (!text.empty()) options.isize.parse(text);
        else options.isize.add_triples(values);
        return true;
    }
    if (k == "gpu" || k == "gpuid" || k == "reratio" || k == "q" || k == "quality" || k == "opt") return true;

    // The key is already lower case here, so K is matched as "k".
    double* real = k == "size"        ? &options.size
                   : k == "hmin"      ? &options.hmin
                   : k == "hmax"      ? &options.hmax
                   : k == "k"         ? &options.K
                   : k == "grad"      ? &options.grad
                   : k == "sigma"     ? &options.sigma
                   : k == "graysigma" ? &options.graysigma
                   : k == "fscale"    ? &options.fscale
                   : k == "fsurf"     ? &options.fsurf
                   : k == "dt"        ? &options.dt
                   : k == "snap"      ? &options.snap
                                      : nullptr;
    int32_t* whole = k == "nseed"                     ? &options.nseed
                     : k == "iters" || k == "maxiters" ? &options.iters
                     : k == "repair"                   ? &options.repair
                     : k == "smooth"                   ? &options.smooth
                                                       : nullptr;
    const bool flag = k == "verbose";
    // Tested before the empty check, so an unknown key without values returns false instead of
    // throwing.
    if (!real && !whole && !flag) return false;
    if (values.empty()) throw std::runtime_error("korvane 2-D: option '" + key + "' needs a numeric value");
    if (real) *real = values[0];
    if (whole) *whole = truncated(values[0]);
    if (flag) options.verbose = values[0] != 0;
    return true;
}

}  // namespace tn
