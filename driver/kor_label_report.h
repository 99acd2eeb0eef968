// The labels of the input that reach the output: a label of the volume
// counts as kept when some output element (tet, triangle side or node)
// carries it; the rest are named in one end-of-run warning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tn {

struct MissingLabel {
    int32_t label = 0;
    uint64_t voxels = 0;
};

struct LabelReport {
    size_t labels = 0;                  // distinct nonzero labels of the volume
    std::vector<MissingLabel> missing;  // those no output element carries, by label
};

// Compares the nonzero labels of the volume with the labels the output's
// elements carry (any value that is not a volume label is ignored).
LabelReport report_labels(const std::vector<uint16_t>& volume_labels,
                          const std::vector<int32_t>& output_labels);

// "[qual]  labels with a tet: K of M\n" (element "tet", "triangle", "node").
std::string label_count_line(const LabelReport& report, const std::string& element);

// The warning line naming the first ten missing labels with their voxel
// counts; empty when none is missing.
std::string missing_labels_warning(const LabelReport& report, const std::string& element);

// The warning for --nest labels that no element of `input` carries
// (`labels`: the labels of its voxels or tets), naming them; empty when
// every one is there or no --nest was given.
std::string absent_nest_warning(const std::vector<int>& nest, const std::vector<uint16_t>& labels,
                                const std::string& input);
std::string absent_nest_warning(const std::vector<int>& nest, const std::vector<int32_t>& labels,
                                const std::string& input);

}  // namespace tn
