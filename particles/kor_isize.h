// Interface element sizes: a size for every interface, a size for every
// interface of one label, and a size for the interface between two labels.
// Interiors take their sizes from the default size and the per-label sizes;
// these apply where two labels meet. The record is filled from the text of
// --isize ("H|L:H|A:B:H,..") or from numeric (a, b, size) triples, where a
// negative label stands for any label.
#pragma once

#include <string>
#include <vector>

namespace tn {

struct InterfaceSizes {
    float global = 0;             // mm, at every interface; 0 = unset
    std::vector<float> by_label;  // mm, indexed by label 0..65535; 0 = unset; grows on demand
    std::vector<float> pairs;     // #pairs x 3: lower label, higher label, size (mm); one entry per pair

    // Adds the items of "H|L:H|A:B:H,.." to the record. Throws
    // std::runtime_error ("isize: ...") on the first bad item; the items
    // before it stay applied.
    void parse(const std::string& text);

    // Adds (a, b, size) triples; -1 = any label. Labels are cut toward zero.
    // Throws like parse; a length that is not a multiple of 3 changes nothing.
    void add_triples(const std::vector<double>& values);

    // Stores one (a, b, size) with size > 0 already checked.
    void set(long a, long b, float size);
};

}  // namespace tn
