// Path helpers of the image library.
#include "volume/detail/file_io.h"

#include <cstring>

namespace dorv::detail {

bool ends_with(const std::string& path, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return path.size() >= n && path.compare(path.size() - n, n, suffix) == 0;
}

}  // namespace dorv::detail
