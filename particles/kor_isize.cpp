// Text and numeric forms of the interface sizes.
#include "particles/kor_isize.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "volume/kor_tpm.h"

namespace tn {

namespace {

// Highest label set() accepts, which also caps by_label at 65536 entries.
constexpr long kMaxLabel = 65535;

[[noreturn]] void bad_item(const std::string& item) {
    throw std::runtime_error("isize: bad item '" + item + "' (want H, L:H or A:B:H)");
}

// The whole part must read as a number.
bool full_number(const std::string& part) {
    // strtod consumes nothing from an empty string, so the end test below would accept it.
    if (part.empty()) return false;
    char* end = nullptr;
    std::strtod(part.c_str(), &end);
    return end == part.c_str() + part.size();
}

}  // namespace

// The signs choose the target: both negative sets the global size, only b negative sets label a's
// size, and neither sets a pair. A lone negative a is refused, so a single label must come first.
void InterfaceSizes::set(long a, long b, float size) {
    if (a > kMaxLabel || b > kMaxLabel) throw std::runtime_error("isize: bad label");
    if (a < 0 && b < 0) {
        global = size;
        return;
    }
    if (a < 0) throw std::runtime_error("isize: bad label");
    if (b < 0) {
        // Label 5 on an empty table makes six entries; the skipped ones hold 0, meaning unset.
        if (by_label.size() < size_t(a) + 1) by_label.resize(size_t(a) + 1, 0.0f);
        by_label[size_t(a)] = size;
        return;
    }
    if (a == b) throw std::runtime_error("isize: a pair needs two different labels");
    // Ordering the labels makes 7:3 and 3:7 the same entry. Floats hold labels of this range
    // exactly.
    const float lo = float(std::min(a, b)), hi = float(std::max(a, b));
    for (size_t i = 0; i + 2 < pairs.size(); i += 3) {
        if (pairs[i] == lo && pairs[i + 1] == hi) {
            // A repeated pair replaces its size, keeping one entry per pair.
            pairs[i + 2] = size;
            return;
        }
    }
    pairs.insert(pairs.end(), {lo, hi, size});
}

void InterfaceSizes::parse(const std::string& text) {
    // Items apply from left to right, so a later one overrides an earlier one for the same target.
    for (const std::string& item : split_list(text, ',')) {
        if (item.empty()) bad_item(item);
        const std::vector<std::string> parts = split_list(item, ':');
        for (const std::string& p : parts)
            if (!full_number(p)) bad_item(item);
        if (parts.size() > 3) bad_item(item);
        const double h = std::strtod(parts.back().c_str(), nullptr);
        // The negated test also refuses a size that parsed as NaN.
        if (!(h > 0)) throw std::runtime_error("isize: sizes must be > 0");
        if (parts.size() == 1) {
            global = float(h);
        } else if (parts.size() == 2) {
            // The -1 stands for any second label and steers set() to the per-label table.
            const long l = std::atol(parts[0].c_str());
            set(l, -1, float(h));
        } else {
            set(std::atol(parts[0].c_str()), std::atol(parts[1].c_str()), float(h));
        }
    }
}

void InterfaceSizes::add_triples(const std::vector<double>& values) {
    // Checked before the loop, so a wrong length stores nothing; a bad triple found later leaves
    // the earlier ones applied.
    if (values.size() % 3 != 0)
        throw std::runtime_error("isize wants (a, b, size) triples (-1 = any)");
    for (size_t i = 0; i < values.size(); i += 3) {
        const double size = values[i + 2];
        if (!(size > 0)) throw std::runtime_error("isize: sizes must be > 0");
        // Labels far outside the range stay outside it after the cut.
        auto cut = [](double v) -> long {
            // Converting a huge or NaN double to long is undefined, so those are mapped first:
            // large negatives to -1, the rest to 65536, which set() rejects.
            if (!(std::fabs(v) < 1e9)) return v < 0 ? -1 : kMaxLabel + 1;
            return long(std::trunc(v));
        };
        set(cut(values[i]), cut(values[i + 1]), float(size));
    }
}

}  // namespace tn
