/*
 * Finds which labels of the input voxels are absent from the output, and words the results as text
 * lines for the caller to print. report_labels makes the LabelReport that the count line and the
 * missing-label warning both format. The nest warning is independent of that report and checks a
 * list of requested labels against those present. Both checks use tables of 65536 entries, one for
 * each 16-bit label, so their cost is linear in the input.
 */
#include "driver/kor_label_report.h"

namespace tn {

LabelReport report_labels(const std::vector<uint16_t>& volume_labels,
                          const std::vector<int32_t>& output_labels) {
    std::vector<uint64_t> voxels(65536, 0);
    for (uint16_t l : volume_labels) ++voxels[l];
    std::vector<char> kept(65536, 0);
    for (int32_t l : output_labels)
        if (l >= 0 && l < 65536) kept[size_t(l)] = 1;
    LabelReport r;
    // Starts at 1 because label 0 is not counted. The ascending scan also leaves missing sorted by
    // label: voxels {0, 3, 3, 7} with output {3} give labels = 2 and missing = {7, 1 voxel}.
    for (size_t l = 1; l < voxels.size(); ++l) {
        if (voxels[l] == 0) continue;
        ++r.labels;
        if (!kept[l]) r.missing.push_back({int32_t(l), voxels[l]});
    }
    return r;
}

std::string label_count_line(const LabelReport& report, const std::string& element) {
    return "[qual]  labels with a " + element + ": " +
           std::to_string(report.labels - report.missing.size()) + " of " +
           std::to_string(report.labels) + "\n";
}

std::string missing_labels_warning(const LabelReport& report, const std::string& element) {
    if (report.missing.empty()) return {};
    constexpr size_t kNamed = 10;
    std::string text = "korvane: warning: " + std::to_string(report.missing.size()) + " of " +
                       std::to_string(report.labels) + " labels have no " + element + " (";
    for (size_t k = 0; k < report.missing.size() && k < kNamed; ++k) {
        const MissingLabel& m = report.missing[k];
        if (k > 0) text += ", ";
        text += std::to_string(m.label) + " (" + std::to_string(m.voxels) +
                " voxels)";
    }
    // With 12 missing labels, ten are listed and the ellipsis stands for the other two; the total
    // at the start still says 12.
    if (report.missing.size() > kNamed) text += ", ...";
    return text + "); --lsize L:H or a smaller --hmin keeps small regions\n";
}

namespace {

template <class Label>
std::string nest_warning(const std::vector<int>& nest, const std::vector<Label>& labels, const std::string& input) {
    if (nest.empty()) return {};
    std::vector<char> present(65536, 0);
    for (Label l : labels)
        if (l >= 0 && int64_t(l) < 65536) present[size_t(l)] = 1;
    std::string absent;
    // The range tests come first, so an out-of-range label such as 70000 is reported absent
    // without indexing the table. Names keep the order of nest, and a repeated label is repeated
    // in the text.
    for (int l : nest)
        if (l < 0 || l >= 65536 || !present[size_t(l)]) absent += (absent.empty() ? "" : ", ") + std::to_string(l);
    if (absent.empty()) return {};
    return "korvane: warning: --nest names labels that " + input + " does not hold (" + absent +
           "); they take no part in the nest repair\n";
}

}  // namespace

std::string absent_nest_warning(const std::vector<int>& nest, const std::vector<uint16_t>& labels,
                                const std::string& input) {
    return nest_warning(nest, labels, input);
}

std::string absent_nest_warning(const std::vector<int>& nest, const std::vector<int32_t>& labels,
                                const std::string& input) {
    return nest_warning(nest, labels, input);
}

}  // namespace tn
