// The image readers on bytes already in memory: the file readers call these
// after reading the whole file, and the fuzz target calls them directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "volume/nifti_io.h"

namespace dorv::detail {

// Decodes a whole gzip file (every member), sizing the output by the last
// member's ISIZE when that is plausible. Throws the codec's "gzip decode
// failed ..." messages.
std::vector<uint8_t> inflate_gzip_file(const std::vector<uint8_t>& file);

// A NIfTI-1 file image, gzip-compressed or not; `path` names the file in
// messages. Consumes the buffer.
NiftiImage parse_nifti(std::vector<uint8_t> file, const std::string& path);

// A JNIfTI document (JSON text, or BJData when `binary`).
NiftiImage parse_jnifti(const std::vector<uint8_t>& file, bool binary, const std::string& path);

}  // namespace dorv::detail
