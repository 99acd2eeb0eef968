// Lookup of the embedded OpenCL C sources. The table comes from
// kor_cl_embedded.h, which the build generates from kernels/*.cl.
#include "kernels/cl_sources.h"

#include "kor_cl_embedded.h"

namespace tn {

std::string_view builtin_cl_source(std::string_view name)
{
    if (name.size() > 3 && name.substr(name.size() - 3) == ".cl") name.remove_suffix(3);
    for (const auto& s : kor_cl_embedded)
        if (name == s.name) return s.text;
    return {};
}

std::vector<std::string_view> builtin_cl_names()
{
    std::vector<std::string_view> names;
    for (const auto& s : kor_cl_embedded) names.push_back(s.name);
    return names;
}

}  // namespace tn
