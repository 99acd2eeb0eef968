// The label sets of --inflate: "[name=]L1+L2..[@L|@R][-E..][^S]" joined by
// ",", with the presets white, pial and gm. An item is taken apart in a
// fixed order (name, seed, excluded labels, side, labels), so a side must
// stand before the excluded labels while the seed may stand anywhere after
// the name. Nothing is trimmed: blanks belong to names and make a trailing
// blank in a number invalid.
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "inflate/kor_inflate.h"
#include "volume/kor_tpm.h"

namespace tn {

namespace {

const char* const kWhite =
    "lh_white=2+4+6+7+8+9+10+11+12@L-5^1,rh_white=2+4+6+7+8+9+10+11+12@R-5^1";
const char* const kPial = "lh_pial=1+2+4+6+7+8+9+10+11+12@L-5,rh_pial=1+2+4+6+7+8+9+10+11+12@R-5";

// A non-negative base-10 integer over the whole piece (strtol rules: leading
// blanks and one sign accepted; values past the int32 range saturate).
int32_t read_label(const std::string& piece, const std::string& expanded) {
    bool ok = !piece.empty();
    long v = 0;
    if (ok) {
        char* end = nullptr;
        v = std::strtol(piece.c_str(), &end, 10);
        ok = end == piece.c_str() + piece.size() && end != piece.c_str() && v >= 0;
    }
    if (!ok)
        throw std::runtime_error("inflate: bad label '" + piece + "' in '" + expanded +
                                 "' (want [name=]L1+L2..[@L|@R][-E..], sets joined by ,)");
    return v > INT32_MAX ? INT32_MAX : int32_t(v);
}

}  // namespace

std::vector<InflateSet> parse_inflate_sets(const std::string& text) {
    std::string expanded;
    for (const std::string& item : split_list(text, ',')) {
        const std::string piece = item == "white" ? kWhite : (item == "pial" || item == "gm") ? kPial : item;
        if (!expanded.empty()) expanded += ',';
        expanded += piece;
    }

    std::vector<InflateSet> sets;
    for (std::string item : split_list(expanded, ',')) {
        if (item.empty()) continue;
        InflateSet set;
        set.name = "surface" + std::to_string(sets.size() + 1);

        const size_t eq = item.find('=');
        if (eq != std::string::npos) {
            set.name = item.substr(0, eq);
            if (set.name.empty() || set.name.find_first_of("()\"") != std::string::npos)
                throw std::runtime_error("inflate: bad surface name in '" + expanded + "'");
            item = item.substr(eq + 1);
        }

        const size_t caret = item.find('^');
        if (caret != std::string::npos) {
            size_t stop = item.find_first_of("-@", caret + 1);
            if (stop == std::string::npos) stop = item.size();
            set.seed = read_label(item.substr(caret + 1, stop - caret - 1), expanded);
            item = item.substr(0, caret) + item.substr(stop);
        }

        for (size_t dash; (dash = item.find('-')) != std::string::npos;) {
            size_t stop = item.find('-', dash + 1);
            if (stop == std::string::npos) stop = item.size();
            set.excludes.push_back(read_label(item.substr(dash + 1, stop - dash - 1), expanded));
            item = item.substr(0, dash) + item.substr(stop);
        }

        const size_t at = item.find('@');
        if (at != std::string::npos) {
            const std::string side = item.substr(at + 1);
            if (side == "L" || side == "l")
                set.side = -1;
            else if (side == "R" || side == "r")
                set.side = 1;
            else
                throw std::runtime_error("inflate: bad side '@" + side + "' in '" + expanded +
                                         "' (want @L or @R)");
            item = item.substr(0, at);
        }

        for (const std::string& piece : split_list(item, '+')) set.labels.push_back(read_label(piece, expanded));
        sets.push_back(std::move(set));
    }
    if (sets.empty()) throw std::runtime_error("inflate: no label set in '" + expanded + "'");
    return sets;
}

}  // namespace tn
