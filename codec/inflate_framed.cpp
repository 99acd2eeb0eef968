// The framings of the read side: zlib (RFC 1950) with its header checks and
// Adler-32 trailer, gzip (RFC 1952) with any number of members, optional
// header fields and CRC-32 / ISIZE trailers, and raw deflate; plus the
// user-facing parflate::inflate that decodes into a byte vector and reports
// failures in words.
#include <stdexcept>
#include <string>

#include "codec/checksum.h"
#include "codec/inflate.h"
#include "codec/zlib_binding.h"

namespace orbasu::zlib::detail {

namespace {

// Rounds up without forming bits + 7, so no input can wrap: 17 bits give 2 + 1 = 3 bytes.
uint64_t bytes_of(uint64_t bits) { return bits / 8 + (bits % 8 ? 1 : 0); }

// Reads the zlib trailer's byte order. Each byte is widened to uint32_t before the shift, so a
// high bit in p[0] never lands in the sign of an int. The caller guarantees four readable bytes.
uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

uint32_t le32(const uint8_t* p) {
    return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

// Skips a zero-terminated header text starting at f; returns the offset
// after its terminator (or size when it runs to the end).
uint64_t skip_text(const uint8_t* data, uint64_t size, uint64_t f, std::string* text) {
    // Without a terminator e stops at size, so text takes the bytes up to there and the returned
    // size lets the caller's h >= size test reject the header.
    uint64_t e = f;
    while (e < size && data[e] != 0) ++e;
    if (text) text->assign(reinterpret_cast<const char*>(data + f), e - f);
    return e < size ? e + 1 : size;
}

// Decodes one zlib stream, appending to out. A false result can leave decoded bytes there. With
// lenient set, a trailer cut short is accepted unchecked, but a complete trailer must still match.
bool inflate_zlib(const uint8_t* data, uint64_t size, Out& out, int threads, Engine engine,
                  bool lenient, uint64_t* consumed) {
    if (size < 2) return false;
    const uint32_t cmf = data[0], flg = data[1];
    if ((cmf & 0x8F) != 8) return false;         // CM 8, CINFO <= 7
    // The first two bytes, read as a big-endian number, must be a multiple of 31: 0x78 0x9C is
    // 30876 = 31 * 996.
    if ((cmf * 256 + flg) % 31 != 0) return false;  // FCHECK
    if (flg & 0x20) return false;                 // FDICT
    // out may already hold earlier data, so the checksum covers only what is appended from here.
    const uint64_t start = out.len;
    uint64_t end_bit = 0;
    if (!inflate_body(data + 2, size - 2, out, threads, engine, end_bit)) return false;
    // end_bit counts from the byte after the two-byte header. An end_bit of 17 puts the trailer at
    // 2 + 3 = 5 and the end at 9.
    const uint64_t trailer = 2 + bytes_of(end_bit);
    const uint64_t end = trailer + 4;
    if (consumed) *consumed = std::min(end, size);
    if (end > size) return lenient;
    return be32(data + trailer) == checksum(false, out.data + start, out.len - start, threads);
}

// Decodes members back to back into out, one per loop turn, with f at the start of the current
// member. Only the first member's name is reported, and consumed is written only on success.
bool inflate_gzip(const uint8_t* data, uint64_t size, Out& out, int threads, Engine engine,
                  uint64_t* consumed, std::string* name) {
    // The smallest member takes 18 bytes, a 10-byte header and an 8-byte trailer, before any body.
    if (size <= 17) return false;
    uint64_t f = 0;
    for (bool first = true;; first = false) {
        if (size - f < 10 || data[f] != 0x1F || data[f + 1] != 0x8B || data[f + 2] != 8)
            return false;  // ID1 ID2 CM
        const uint8_t flg = data[f + 3];
        uint64_t h = f + 10;
        if (flg & 4) {  // FEXTRA
            // The two length bytes at f + 10 must exist before they are read; the field itself
            // follows them.
            if (size - f < 12) return false;
            h = f + 12 + (uint64_t{data[f + 10]} | uint64_t{data[f + 11]} << 8);
        }
        if (h > size) return false;
        if (flg & 8) h = skip_text(data, size, h, first ? name : nullptr);  // FNAME
        if (flg & 16) h = skip_text(data, size, h, nullptr);                // FCOMMENT
        if (flg & 2) h += 2;                                                // FHCRC
        // Catches a text that ran to the end as well as a skip past it, and keeps size - h below
        // from wrapping.
        if (h >= size) return false;

        const uint64_t start = out.len;
        uint64_t end_bit = 0;
        if (!inflate_body(data + h, size - h, out, threads, engine, end_bit)) return false;
        const uint64_t trailer = h + bytes_of(end_bit);
        // The first test must come first, because size - trailer would wrap for a trailer beyond
        // the input.
        if (trailer > size || size - trailer < 8) return false;
        f = trailer + 8;
        const uint64_t n = out.len - start;
        if (le32(data + trailer) != checksum(true, out.data + start, n, threads)) return false;
        // ISIZE holds the length modulo 2^32, hence the cast: a member of 2^32 + 5 bytes stores 5.
        if (le32(data + trailer + 4) != static_cast<uint32_t>(n)) return false;  // ISIZE
        // Goes on only when a whole member could still fit and the magic bytes match. Other
        // trailing bytes are left unread, with consumed marking where they start; once the magic
        // matches, a bad member fails the call.
        if (size - f > 17 && data[f] == 0x1F && data[f + 1] == 0x8B) continue;
        if (consumed) *consumed = f;
        return true;
    }
}

}  // namespace

bool inflate_framed(const uint8_t* data, uint64_t size, Out& out, Format format, int threads,
                    Engine engine, bool lenient, uint64_t* consumed, std::string* name) {
    engine = engine == Engine::own ? Engine::own : resolve_engine(engine);
    switch (format) {
    case Format::raw: {
        uint64_t end_bit = 0;
        bool ok = inflate_body(data, size, out, threads, engine, end_bit);
        // Written on failure too, unlike gzip. Raw deflate has no trailer, so the body decoder's
        // result is the only check.
        if (consumed) *consumed = std::min(bytes_of(end_bit), size);
        return ok;
    }
    case Format::zlib:
        return inflate_zlib(data, size, out, threads, engine, lenient, consumed);
    case Format::gzip:
        return inflate_gzip(data, size, out, threads, engine, consumed, name);
    }
    return false;
}

}  // namespace orbasu::zlib::detail

namespace parflate::detail {

// An expected of 0 means the size is unknown; any other value must be met exactly.
std::vector<uint8_t> inflate(const uint8_t* data, uint64_t size, uint64_t expected,
                             orbasu::zlib::Format format, const std::string& what) {
    using namespace orbasu::zlib;
    using namespace orbasu::zlib::detail;
    const int threads = env_threads();
    if (expected > 0) {
        // No deflate stream of this many bytes can decode to more than
        // max_inflated_size(size): refuse a larger claim before allocating.
        if (expected > max_inflated_size(size))
            throw std::runtime_error(what + " decode failed (corrupt, or not " +
                                     std::to_string(expected) + " bytes)");
        std::vector<uint8_t> bytes(expected);
        Out out = Out::fixed(bytes.data(), expected);
        bool ok = inflate_framed(data, size, out, format, threads, Engine::automatic, false,
                                 nullptr, nullptr);
        // A short stream would leave zeros at the tail of bytes, so success also needs the exact
        // length.
        if (!ok || out.len != expected)
            throw std::runtime_error(what + " decode failed (corrupt, or not " +
                                     std::to_string(expected) + " bytes)");
        return bytes;
    }
    Buffer buffer;
    Out out = Out::over(buffer);
    if (!inflate_framed(data, size, out, format, threads, Engine::automatic, false, nullptr,
                        nullptr))
        throw std::runtime_error(what + " decode failed (corrupt stream)");
    return std::vector<uint8_t>(buffer.data, buffer.data + buffer.len);
}

}  // namespace parflate::detail
