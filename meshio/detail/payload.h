// Decompression of JData payloads with a ceiling.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/codec.h"

namespace tn::detail {

// Decodes one zlib or gzip stream. `need` is the byte count the annotation
// declares; output beyond it is only accepted in the block that crosses it,
// so a payload that lies about its size fails instead of growing without
// bound. Throws std::runtime_error "<method> decode failed (corrupt stream)".
orbasu::zlib::Buffer inflate_payload(const uint8_t* packed, size_t size, orbasu::zlib::Format format,
                                 uint64_t need, const std::string& method);

}  // namespace tn::detail
