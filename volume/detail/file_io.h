// Whole-file input and crash-safe output shared by the image readers and
// writers, plus the environment lookups of the writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dorv::detail {

// Reads the whole file. Throws std::runtime_error(open_error) when it cannot
// be opened and std::runtime_error(read_error) when reading fails.
std::vector<uint8_t> read_file_bytes(const std::string& path, const std::string& open_error,
                                     const std::string& read_error);

// Writes `size` bytes to a temporary file beside `path`, flushes and closes
// it, checking each step, then renames it over `path`, so a reader never sees
// a half-written file and a failure leaves any old file untouched. Throws
// std::runtime_error(open_error) when the temporary file cannot be created,
// std::runtime_error(write_error) when writing, closing or renaming fails.
void write_file_replacing(const std::string& path, const void* data, size_t size,
                          const std::string& open_error, const std::string& write_error);

// True when the path ends in `suffix`, compared byte for byte.
bool ends_with(const std::string& path, const char* suffix);

}  // namespace dorv::detail
