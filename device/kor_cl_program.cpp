// Program text and options of the device relaxation.
#include "device/kor_cl_program.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "kernels/cl_sources.h"

namespace tn {

std::string cl_file(const char* name)
{
    const char* dir = std::getenv("KOR_CL_DIR");
    // Only an unset variable selects the built-in text; an empty value still counts as set and
    // gives the path "/kor_kernels.cl".
    if (dir == nullptr) return std::string(builtin_cl_source(name));
    const std::string path = std::string(dir) + "/" + name;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // An empty file sets the fail bit on text, not on in, so it passes the check below and yields
    // an empty string.
    if (in) text << in.rdbuf();
    if (!in || in.bad()) throw std::runtime_error("cannot read OpenCL source " + path);
    return text.str();
}

std::string cl_program_text()
{
    // Read in this order, so a folder without the sources names the kernels first.
    const std::string kernels = cl_file("kor_kernels.cl"), relax = cl_file("kor_relax_body.cl"),
                      particle = cl_file("kor_particle_body.cl"), seed = cl_file("kor_seed_body.cl"),
                      sdf = cl_file("kor_sdf_body.cl"), grid = cl_file("kor_grid_body.cl");
    std::string text = "#define KOR_G __global\n#define KOR_L __local\n#define KOR_NBR_WG 64\n#define KOR_STATS_WG 128\n";
    // The reverse of the reading order: OpenCL C needs declarations before use, so a part can use
    // only what earlier parts declare.
    for (const std::string* part : {&grid, &sdf, &seed, &particle, &relax, &kernels}) {
        text += *part;
        // Keeps a source that ends without a newline from running its last line into the next
        // one's first.
        text += "\n";
    }
    return text;
}

std::string cl_build_options()
{
    std::string opts = "-cl-fp32-correctly-rounded-divide-sqrt -cl-std=CL1.2";
    if (const char* extra = std::getenv("KOR_CL_OPTS")) opts += std::string(" ") + extra;
    return opts;
}

}  // namespace tn
