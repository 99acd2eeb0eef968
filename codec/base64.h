// Base64 (RFC 4648 section 4: standard alphabet, "=" padding) for compressed
// payloads carried in JSON text.
//
// Like the rest of the codec, orbasu::zlib::detail reports a malformed text as
// a false result; parflate::detail turns it into std::runtime_error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orbasu::zlib::detail {

// Encodes without line breaks; 4 characters per 3 bytes, padded with "=".
std::string base64_encode(const uint8_t* data, size_t size);

// Decodes leniently: characters outside the alphabet (white space, line
// breaks, anything else) are skipped, "=" counts as a character of value 0.
// The counted characters must come in groups of four; a group with one or two
// "=" ends the data (whatever follows is ignored) and drops as many bytes.
// Returns false on a malformed text; `out` then holds no meaningful data.
bool base64_decode(const std::string& text, std::vector<uint8_t>& out);

}  // namespace orbasu::zlib::detail

namespace parflate::detail {

// base64_decode above; throws std::runtime_error "base64 decode failed" on a
// malformed text.
std::vector<uint8_t> base64_decode(const std::string& text);

}  // namespace parflate::detail
