// Base64 of RFC 4648 (standard alphabet), tolerant of line breaks on input.
#include "volume/detail/base64.h"

#include <array>

namespace dorv::detail {

namespace {

// Encoder and decoder share one alphabet: the encoder indexes it with 6-bit values, the decoder
// uses the inverse table built from it at compile time. The encoder turns three bytes into four
// characters and fills the last group with '='. The decoder counts the characters that matter,
// then collects them in fours, so skipped characters may fall even inside a group.
constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for alphabet characters, 64 for '=', 255 for anything skipped.
constexpr std::array<uint8_t, 256> make_table() {
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = 255;
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
    t[static_cast<uint8_t>('=')] = 64;
    return t;
}
constexpr std::array<uint8_t, 256> kTable = make_table();

}  // namespace

std::string base64_encode(const uint8_t* data, size_t size) {
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // A single leftover byte fills 6 bits and then 2, with zeros below: 0x4D gives 19 and 16, so
    // "TQ==".
    if (size - i == 1) {
        const uint32_t v = uint32_t{data[i]} << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (size - i == 2) {
        const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

bool base64_decode(const std::string& text, std::vector<uint8_t>& out) {
    size_t count = 0;
    for (unsigned char ch : text)
        if (kTable[ch] != 255) ++count;
    // Tested before out is cleared, so a wrong count leaves the caller's old contents in place;
    // the failure further down does not.
    if (count % 4 != 0) return false;
    out.clear();
    out.reserve(count / 4 * 3);
    uint8_t group[4];
    int have = 0;
    for (unsigned char ch : text) {
        const uint8_t v = kTable[ch];
        if (v == 255) continue;
        group[have++] = v;
        if (have < 4) continue;
        have = 0;
        int fill = 0;
        uint32_t bits = 0;
        for (int k = 0; k < 4; ++k) {
            if (group[k] == 64) ++fill;
            // '=' shifts in zero bits to keep the bytes aligned: "TQ==" yields 4D 00 00, and fill
            // 2 then drops the two zero bytes.
            bits = (bits << 6) | (group[k] == 64 ? 0u : group[k]);
        }
        out.push_back(static_cast<uint8_t>(bits >> 16));
        out.push_back(static_cast<uint8_t>(bits >> 8));
        out.push_back(static_cast<uint8_t>(bits));
        if (fill > 0) {
            if (fill > 2) return false;
            out.resize(out.size() - static_cast<size_t>(fill));
            break;
        }
    }
    return true;
}

}  // namespace dorv::detail
