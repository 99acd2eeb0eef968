// Outputs against inputs, by identity of the file rather than by spelling:
// "./v.nii", a link to v.nii and a hard link all name the input.
#include "driver/kor_same_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace tn {

bool same_file(const std::string& a, const std::string& b) {
    // An empty path stands for an option that was not given and matches nothing.
    if (a.empty() || b.empty()) return false;
    struct stat sa {}, sb {};
    // stat follows symbolic links, and hard links share an inode, so both are caught. When both
    // calls succeed the answer is final; the path comparison below serves only when one fails.
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    std::error_code ea, eb;
    // The error_code overloads report a failure through ea and eb instead of throwing.
    const auto ca = std::filesystem::weakly_canonical(a, ea), cb = std::filesystem::weakly_canonical(b, eb);
    return !ea && !eb && ca == cb && std::filesystem::exists(ca, ea);
}

std::string output_over_input(const Config& cfg) {
    const std::vector<std::pair<const char*, std::string>> inputs = {
        {"-i", cfg.input}, {"--image", cfg.image}, {"--shape", cfg.shape}};
    // The inflated mesh counts only when inflation was asked for; otherwise its path is replaced
    // by an empty one, which same_file never matches.
    const std::vector<std::pair<const char*, std::string>> outputs = {
        {"-o", cfg.output},
        {"--inflate-out", cfg.inflate.empty() ? std::string() : cfg.inflate_out},
        {"--dump-grid", cfg.opts.dump_grid_path},
        {"--dump-nodes", cfg.opts.dump_nodes_path}};
    for (const auto& [out_flag, out] : outputs)
        for (const auto& [in_flag, in] : inputs)
            if (same_file(out, in))
                return std::string(out_flag) + " " + out + " is the input file of " + in_flag + " " + in +
                       ": korvane does not write over its input; choose another output";
    return {};
}

}  // namespace tn
