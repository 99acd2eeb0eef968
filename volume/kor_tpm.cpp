// Parsers of the tissue-probability-map settings. Items are cut at every
// comma; numbers are read with the C library's conventions (sscanf, strtol,
// strtod), so blanks before a number are accepted and nothing else is
// trimmed. A failing item throws; the items before it stay applied.
#include "volume/kor_tpm.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace tn {

namespace {

// Turns option text or plain numbers into entries of a caller-owned TpmOptions, storing an item
// only once its fields have passed their checks. The text parsers cut their input with split_list
// and read each item on its own. A lone threshold lands in thresh, per-label ones go through
// set_label_thresh into a table indexed by label, and pairs and gaps are appended in input order.
// Repeated calls therefore extend the lists but overwrite thresholds. The bound here limits labels
// on both threshold routes, and with them the table's size.
constexpr unsigned long kMaxLabel = 65534;

// strtod over the whole (non-empty) text.
bool read_double(const std::string& s, double& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    v = std::strtod(s.c_str(), &end);
    // Trailing characters stop the parse early, and text without a number leaves end at the start;
    // both fail here.
    return end == s.c_str() + s.size();
}

bool read_long(const std::string& s, long& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    // A number too large for long comes back as LONG_MAX or LONG_MIN, which the caller's label
    // range check rejects.
    v = std::strtol(s.c_str(), &end, 10);
    return end == s.c_str() + s.size();
}

// NaN fails both comparisons, so it is refused along with 0 and 1.
bool is_probability(double t) { return t > 0 && t < 1; }

void set_label_thresh(TpmOptions& options, unsigned long label, double t) {
    // Callers must have bounded the label. New slots hold 0, meaning unset: label 5 on an empty
    // table gives six entries, the first five unset.
    if (options.label_thresh.size() <= label) options.label_thresh.resize(label + 1, 0.0f);
    options.label_thresh[label] = float(t);
}

[[noreturn]] void thresh_range_error() {
    throw std::runtime_error("tpm thresh: want label >= 0 and 0 < threshold < 1");
}

}  // namespace

std::vector<std::string> split_list(const std::string& text, char sep) {
    std::vector<std::string> items;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(sep, start);
        if (at == std::string::npos) {
            // After a trailing separator start equals the text's size, which substr accepts,
            // giving the final empty item.
            items.push_back(text.substr(start));
            return items;
        }
        items.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

void parse_tpm_pair(const std::string& text, TpmOptions& options) {
    for (const std::string& item : split_list(text, ',')) {
        if (item.empty()) continue;
        // Labels are read wide so that one past the int range fails instead of wrapping.
        long a = 0, b = 0;
        double t = 0;
        char extra = 0;
        // The %c catches leftovers: "3:5:0.4" converts 3 fields, "3:5:0.4x" converts 4 and fails.
        const int got = std::sscanf(item.c_str(), "%ld:%ld:%lf%c", &a, &b, &t, &extra);
        if (got != 3 || a < 0 || b < 0 || a > INT32_MAX || b > INT32_MAX || a == b ||
            !is_probability(t))
            throw std::runtime_error("tpm pair: bad item '" + item +
                                     "' (want A:B:T, labels A != B, 0 < T < 1)");
        options.pairs.push_back({float(a), float(b), float(t)});
    }
}

void parse_tpm_thresh(const std::string& text, TpmOptions& options) {
    for (const std::string& item : split_list(text, ',')) {
        const std::string bad =
            "tpm thresh: bad item '" + item + "' (want T or L:T, 0 < T < 1)";
        // An empty item is an error here, unlike in the pair and gap parsers, so an empty text
        // throws too.
        if (item.empty()) throw std::runtime_error(bad);
        // Only the first colon splits; in "1:2:0.5" the rest, "2:0.5", fails as a number.
        const size_t colon = item.find(':');
        if (colon == std::string::npos) {
            double t = 0;
            if (!read_double(item, t) || !is_probability(t)) throw std::runtime_error(bad);
            options.thresh = float(t);
            continue;
        }
        long label = 0;
        double t = 0;
        if (!read_long(item.substr(0, colon), label) || !read_double(item.substr(colon + 1), t))
            throw std::runtime_error(bad);
        // A label beyond the range fails whole, never wrapped into it.
        if (label < 0 || label > long(kMaxLabel) || !is_probability(t)) thresh_range_error();
        set_label_thresh(options, (unsigned long)label, t);
    }
}

void set_tpm_thresh(const std::vector<double>& values, TpmOptions& options) {
    if (values.empty()) return;
    if (values.size() == 1) {
        if (!is_probability(values[0]))
            throw std::runtime_error("tpm thresh: want 0 < threshold < 1");
        options.thresh = float(values[0]);
        return;
    }
    if (values.size() % 2 != 0)
        throw std::runtime_error("tpm thresh: want one threshold or (label, threshold) pairs");
    for (size_t i = 0; i < values.size(); i += 2) {
        const double lv = values[i], t = values[i + 1];
        // Out-of-range and non-finite labels fail before lround sees them.
        if (!(lv > -0.5 && lv < double(kMaxLabel) + 0.5) || !is_probability(t))
            thresh_range_error();
        // The open bounds keep the rounded label within 0..65534: -0.4 gives 0, while -0.5, which
        // would round to -1, is already refused.
        set_label_thresh(options, (unsigned long)std::lround(lv), t);
    }
}

void parse_tpm_gap(const std::string& text, TpmOptions& options) {
    for (const std::string& item : split_list(text, ',')) {
        if (item.empty()) continue;
        const std::runtime_error bad("tpm gap: bad item '" + item +
                                     "' (want A:B:C[+C..]:D, labels A, B, C distinct, D > 0 mm)");
        long a = 0, b = 0;
        int n = 0;
        // %n is not counted in the result and stays 0 unless the second colon matched, so "1:2"
        // fails on n.
        if (std::sscanf(item.c_str(), "%ld:%ld:%n", &a, &b, &n) < 2 || n <= 0) throw bad;
        if (a > INT32_MAX || b > INT32_MAX) throw bad;
        const size_t last = item.rfind(':');
        // The last colon must lie behind the first two: "1:2:3" has n = 4 but last = 3. In
        // "1:2:3+4:1.5" last is 7, leaving "3+4" as the C list.
        if (last == std::string::npos || last < size_t(n)) throw bad;
        float d = 0;
        char extra = 0;
        if (std::sscanf(item.c_str() + last + 1, "%f%c", &d, &extra) != 1 || !(d > 0)) throw bad;
        TpmOptions::Gap gap;
        // An empty C list still yields one empty part, which fails the conversion below.
        for (const std::string& part : split_list(item.substr(size_t(n), last - size_t(n)), '+')) {
            long c = 0;
            if (std::sscanf(part.c_str(), "%ld%c", &c, &extra) != 1) throw bad;
            if (c < 0 || c > INT32_MAX || c == a || c == b) throw bad;
            gap.c.push_back(int32_t(c));
        }
        if (a < 0 || b < 0 || a == b) throw bad;
        gap.a = int32_t(a);
        gap.b = int32_t(b);
        gap.d = d;
        // Appended only when complete, so a bad item leaves no partial gap.
        options.gaps.push_back(std::move(gap));
    }
}

}  // namespace tn
