// Base64 (standard alphabet, '=' fill) for the JData payloads of JNIfTI text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dorv::detail {

// Encodes without line breaks.
std::string base64_encode(const uint8_t* data, size_t size);

// Skips characters outside the alphabet and '='; the remaining count must be
// a multiple of 4. Decoding stops after the first group holding '=', whose
// '=' count (at most 2) is the number of bytes dropped. Returns false on a
// malformed text.
bool base64_decode(const std::string& text, std::vector<uint8_t>& out);

}  // namespace dorv::detail
