// CRC-32 by slicing-by-8 (eight 256-entry tables, eight bytes per step) and
// Adler-32 with the modulo deferred to every 5552 bytes (the longest run for
// which the unreduced sums stay below 2^32). Ranges above 4 MiB are summed
// in 4 MiB chunks on several threads and the partial values combined left to
// right: CRC-32 by multiplying with x^(8 len) modulo the polynomial (the
// arithmetic of zlib's crc32_combine, without a table of powers), Adler-32 by
// its closed form.
#include "codec/checksum.h"

#include <cstring>
#include <vector>

namespace orbasu::zlib::detail {

using tn::pool::parallel_for;
using tn::pool::resolve_threads;
namespace {

constexpr uint32_t kPoly = 0xEDB88320u;
constexpr uint32_t kAdlerMod = 65521;
constexpr uint64_t kAdlerBlock = 5552;

struct CrcTables {
    uint32_t t[8][256];
};

const CrcTables& crc_tables() {
    static const CrcTables tables = [] {
        CrcTables c{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = i;
            for (int k = 0; k < 8; ++k) r = (r >> 1) ^ ((r & 1u) ? kPoly : 0u);
            c.t[0][i] = r;
        }
        for (int k = 1; k < 8; ++k)
            for (uint32_t i = 0; i < 256; ++i)
                c.t[k][i] = (c.t[k - 1][i] >> 8) ^ c.t[0][c.t[k - 1][i] & 0xFF];
        return c;
    }();
    return tables;
}

inline uint32_t load_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t adler32_serial(const uint8_t* data, uint64_t n) {
    uint32_t a = 1, b = 0;
    while (n > 0) {
        uint64_t k = n < kAdlerBlock ? n : kAdlerBlock;
        n -= k;
        for (; k >= 8; k -= 8, data += 8) {
            a += data[0]; b += a;
            a += data[1]; b += a;
            a += data[2]; b += a;
            a += data[3]; b += a;
            a += data[4]; b += a;
            a += data[5]; b += a;
            a += data[6]; b += a;
            a += data[7]; b += a;
        }
        for (; k > 0; --k) {
            a += *data++;
            b += a;
        }
        a %= kAdlerMod;
        b %= kAdlerMod;
    }
    return b << 16 | a;
}

uint32_t finished(bool crc, const uint8_t* data, uint64_t n) {
    return crc ? ~crc_update(0xFFFFFFFFu, data, n) : adler32_serial(data, n);
}

// Product of two polynomials modulo the CRC polynomial, reflected order
// (0x80000000 is x^0).
uint32_t gf2_mul(uint32_t a, uint32_t b) {
    uint32_t p = 0;
    if (a == 0) return 0;
    for (uint32_t m = 0x80000000u;; m >>= 1) {
        if (a & m) {
            p ^= b;
            if ((a & (m - 1)) == 0) break;
        }
        b = (b >> 1) ^ ((b & 1u) ? kPoly : 0u);
    }
    return p;
}

}  // namespace

uint32_t crc_update(uint32_t state, const uint8_t* data, uint64_t n) {
    const CrcTables& c = crc_tables();
    for (; n >= 8; n -= 8, data += 8) {
        uint32_t x = state ^ load_le32(data);
        uint32_t w1 = load_le32(data + 4);
        state = c.t[7][x & 0xFF] ^ c.t[6][(x >> 8) & 0xFF] ^ c.t[5][(x >> 16) & 0xFF] ^
                c.t[4][x >> 24] ^ c.t[3][w1 & 0xFF] ^ c.t[2][(w1 >> 8) & 0xFF] ^
                c.t[1][(w1 >> 16) & 0xFF] ^ c.t[0][w1 >> 24];
    }
    for (; n > 0; --n) state = (state >> 8) ^ c.t[0][(state ^ *data++) & 0xFF];
    return state;
}

uint32_t crc32_combine(uint32_t c1, uint32_t c2, uint64_t len) {
    // e = x^(8 len) mod P by square and multiply over the bits of 8 len.
    uint32_t e = 0x80000000u, s = 0x40000000u;
    // The three low bits of 8 len are zero: start from s = x^8 and walk the
    // bits of len, which cannot overflow.
    uint64_t k = len;
    for (int i = 0; i < 3; ++i) s = gf2_mul(s, s);
    while (k) {
        if (k & 1) e = gf2_mul(s, e);
        s = gf2_mul(s, s);
        k >>= 1;
    }
    return gf2_mul(e, c1) ^ c2;
}

uint32_t adler32_combine(uint32_t x, uint32_t y, uint64_t len) {
    uint64_t a1 = x & 0xFFFF, b1 = x >> 16, a2 = y & 0xFFFF, b2 = y >> 16;
    uint64_t b = (b1 + b2 + ((a1 + kAdlerMod - 1) % kAdlerMod) * (len % kAdlerMod)) % kAdlerMod;
    uint64_t a = (a1 + a2 + kAdlerMod - 1) % kAdlerMod;
    return static_cast<uint32_t>(b << 16 | a);
}

uint32_t checksum(bool crc, const uint8_t* data, uint64_t n, int threads) {
    if (n <= kChecksumChunk || threads == 1) return finished(crc, data, n);
    uint64_t m = (n + kChecksumChunk - 1) / kChecksumChunk;
    std::vector<uint32_t> part(m, 0);
    auto chunk_len = [&](uint64_t i) {
        uint64_t off = i * kChecksumChunk;
        return n - off < kChecksumChunk ? n - off : kChecksumChunk;
    };
    parallel_for(m, threads, [&](uint64_t i) {
        part[i] = finished(crc, data + i * kChecksumChunk, chunk_len(i));
    });
    uint32_t v = part[0];
    for (uint64_t j = 1; j < m; ++j)
        v = crc ? crc32_combine(v, part[j], chunk_len(j)) : adler32_combine(v, part[j], chunk_len(j));
    return v;
}

}  // namespace orbasu::zlib::detail
