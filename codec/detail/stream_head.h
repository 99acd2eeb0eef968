// Headers and trailers of the written streams: the zlib wrapper (RFC 1950)
// and the gzip wrapper (RFC 1952); raw deflate has neither.
#pragma once

#include <cstdint>

#include "codec/codec.h"

namespace orbasu::zlib::detail {

// FLEVEL of the zlib header per compression level 0..9.
inline constexpr uint8_t kFlevel[10] = {0, 0, 1, 1, 1, 1, 2, 3, 3, 3};

// Appends the zlib header (78 and FLEVEL << 6 | FCHECK) for `level`.
void zlib_head(Buffer& out, int level);
// Appends the stream header of `format` (nothing for raw).
void write_head(Buffer& out, Format format, int level);
// Appends the trailer of `format`: zlib the big-endian Adler-32 `check`;
// gzip the little-endian CRC-32 `check` and size mod 2^32; raw nothing.
void write_trailer(Buffer& out, Format format, uint32_t check, uint64_t size);

}  // namespace orbasu::zlib::detail
