// Path helpers of the image readers and writers (whole files go through
// tn::read_file and tn::replace_file, codec/file_io.h).
#pragma once

#include <string>

namespace dorv::detail {

// True when the path ends in `suffix`, compared byte for byte.
bool ends_with(const std::string& path, const char* suffix);

}  // namespace dorv::detail
