// Surface inflation: the label sets of --inflate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tn {

// One label set of --inflate: "[name=]L1+L2..[@L|@R][-E..][^S]".
struct InflateSet {
    std::vector<int32_t> labels;    // tet labels of the set, text order, duplicates kept
    std::string name;               // surface name; "surface<k>" when none is given
    int32_t side = 0;               // 0 whole region; -1 left of the midline ("@L"); +1 right ("@R")
    std::vector<int32_t> excludes;  // excluded labels ("-E"), text order
    int32_t seed = -1;              // seed label ("^S"); -1 = the first label
};

// Parses the SETS text (presets white, pial, gm; sets joined by ",").
// Throws std::runtime_error beginning "inflate: ".
std::vector<InflateSet> parse_inflate_sets(const std::string& text);

}  // namespace tn
