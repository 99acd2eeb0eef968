// The shapes-document sniffer: a look at a file's first bytes, nothing parsed.
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "shapes/kor_shapes.h"

namespace tn {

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

}  // namespace tn
