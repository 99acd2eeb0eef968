// Stand-ins for the shape compiler until the subsystem lands.
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "shapes/kor_shapes.h"

namespace tn {

// Decides whether a file holds shape constructs by searching its first 4096 bytes for three quoted
// key beginnings, so a key that starts further in goes unseen and a file that cannot be opened
// counts as no. The scene loader, brick builder and rasterizer below throw runtime_error whatever
// they are given.
bool is_shape_json_file(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    char head[4096];
    const size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    const std::string text(head, n);
    return text.find("\"Shapes\"") != std::string::npos ||
           text.find("\"Shape") != std::string::npos || text.find("\"CSG") != std::string::npos;
}

ShapeScene load_shapes(const std::string&, bool, const std::string&) {
    throw std::runtime_error("shapes: shape constructs are not available in this build");
}

void build_brick_programs(ShapeScene&, double) {
    throw std::runtime_error("shapes: brick programs are not available in this build");
}

Tpm rasterize_scene(ShapeScene&, double) {
    throw std::runtime_error("shapes: rasterization is not available in this build");
}

}  // namespace tn
