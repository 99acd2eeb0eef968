// CRC-32 (RFC 1952) and Adler-32 (RFC 1950), serial and over 4 MiB chunks in
// parallel, with the combination rules that join the values of consecutive
// pieces so that the parallel value equals the serial one bit for bit.
#pragma once

#include <cstdint>

#include "pool/parallel_for.h"

namespace orbasu::zlib::detail {

// Chunk of the parallel checksum.
inline constexpr uint64_t kChecksumChunk = 4194304;

// Raw CRC-32 register update (reflected polynomial 0xEDB88320, no
// conditioning): the finished CRC of bytes is ~crc_update(0xFFFFFFFF, bytes).
// Continuing over consecutive pieces gives the register of the whole.
uint32_t crc_update(uint32_t state, const uint8_t* data, uint64_t n);

// Finished CRC-32 (crc true) or Adler-32 (crc false) of n bytes; serial when
// n <= 4 MiB or threads is 1, else in parallel over 4 MiB chunks (threads <= 0
// = all hardware threads).
uint32_t checksum(bool crc, const uint8_t* data, uint64_t n, int threads);

// CRC-32 of A followed by B from c1 = CRC(A), c2 = CRC(B), len = |B|.
uint32_t crc32_combine(uint32_t c1, uint32_t c2, uint64_t len);

// Adler-32 of A followed by B from x = Adler(A), y = Adler(B), len = |B|.
uint32_t adler32_combine(uint32_t x, uint32_t y, uint64_t len);

}  // namespace orbasu::zlib::detail
