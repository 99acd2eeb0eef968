// Base64 (RFC 4648 section 4, standard alphabet, "=" padding) for the
// compressed payloads of JData annotated arrays in JSON text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tn::detail {

// Encodes without line breaks; 4 characters per 3 bytes, padded with "=".
std::string base64_encode(const uint8_t* data, size_t size);

// Decodes leniently: characters outside the alphabet (white space, line
// breaks, anything else) are skipped, "=" counts as a character of value 0.
// The counted characters must come in groups of four; a group with one or two
// "=" ends the data (whatever follows is ignored). Throws std::runtime_error
// "base64 decode failed" otherwise.
std::vector<uint8_t> base64_decode(const std::string& text);

}  // namespace tn::detail
