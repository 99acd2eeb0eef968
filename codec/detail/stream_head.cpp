// zlib and gzip wrappers of the compressing side.
#include "codec/detail/stream_head.h"

namespace orbasu::zlib::detail {

void zlib_head(Buffer& out, int level) {
    // Clamping keeps the index inside the ten-entry table, so a negative level gets the same
    // FLEVEL as level 0.
    uint32_t flevel = kFlevel[level < 0 ? 0 : level > 9 ? 9 : level];
    uint32_t cmf_flg = 0x7800u | flevel << 6;
    // For level 6, FLEVEL 2 makes cmf_flg 0x7880, whose remainder is 3, so FCHECK is 28 and the
    // bytes are 78 9C.
    uint32_t fcheck = 31 - cmf_flg % 31;  // FCHECK: CMF*256 + FLG divisible by 31
    uint8_t h[2] = {0x78, static_cast<uint8_t>(flevel << 6 | fcheck)};
    out.append(h, 2);
}

void write_head(Buffer& out, Format format, int level) {
    if (format == Format::zlib) {
        zlib_head(out, level);
    } else if (format == Format::gzip) {
        // ID1 ID2, CM 8, FLG 0, MTIME 0, XFL 0, OS 255 (unknown)
        static const uint8_t h[10] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};
        out.append(h, 10);
    }
}

// Pass the format given to write_head; check and size describe the uncompressed data.
void write_trailer(Buffer& out, Format format, uint32_t check, uint64_t size) {
    if (format == Format::zlib) {
        uint8_t t[4] = {uint8_t(check >> 24), uint8_t(check >> 16), uint8_t(check >> 8), uint8_t(check)};
        out.append(t, 4);
    } else if (format == Format::gzip) {
        // The cast keeps the low 32 bits, so a size of 4 GiB + 5 is stored as 5.
        uint32_t isize = static_cast<uint32_t>(size);
        uint8_t t[8] = {uint8_t(check),        uint8_t(check >> 8),  uint8_t(check >> 16),
                        uint8_t(check >> 24),  uint8_t(isize),       uint8_t(isize >> 8),
                        uint8_t(isize >> 16),  uint8_t(isize >> 24)};
        out.append(t, 8);
    }
}

}  // namespace orbasu::zlib::detail
