// Base64 encoder and lenient decoder.
#include "codec/base64.h"

#include <array>
#include <stdexcept>

namespace orbasu::zlib::detail {
namespace {

// Turns bytes into padded Base64 text and back. One alphabet string serves both directions: the
// encoder indexes it directly, and the decoder uses a 256-entry inverse built from it at compile
// time. The decoder signals failure by returning false, which the parflate wrapper turns into an
// exception.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each byte: 0..63 for the alphabet, 64 for "=", 255 for skipped.
constexpr std::array<uint8_t, 256> make_values() {
    std::array<uint8_t, 256> v{};
    for (auto& x : v) x = 255;
    for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
    v[static_cast<uint8_t>('=')] = 64;
    return v;
}
constexpr std::array<uint8_t, 256> kValues = make_values();

}  // namespace

std::string base64_encode(const uint8_t* data, size_t size) {
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const uint32_t w = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        out.push_back(kAlphabet[w >> 18]);
        out.push_back(kAlphabet[(w >> 12) & 63]);
        out.push_back(kAlphabet[(w >> 6) & 63]);
        out.push_back(kAlphabet[w & 63]);
    }
    // Zero to two bytes remain. A single 0x4D becomes 0x4D0000, whose top two sextets are 19 and
    // 16, giving "TQ==".
    const size_t rest = size - i;
    if (rest == 1) {
        const uint32_t w = uint32_t{data[i]} << 16;
        out.push_back(kAlphabet[w >> 18]);
        out.push_back(kAlphabet[(w >> 12) & 63]);
        out += "==";
    } else if (rest == 2) {
        const uint32_t w = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
        out.push_back(kAlphabet[w >> 18]);
        out.push_back(kAlphabet[(w >> 12) & 63]);
        out.push_back(kAlphabet[(w >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

// The first pass counts alphabet and "=" characters, the second decodes them in fours; both skip
// other bytes, such as line breaks. Empty text succeeds, and a false return can leave decoded
// bytes in out.
bool base64_decode(const std::string& text, std::vector<uint8_t>& out) {
    out.clear();
    size_t counted = 0;
    for (unsigned char c : text)
        if (kValues[c] != 255) ++counted;
    // Padding counts too, so a bare "TQ" is refused.
    if (counted % 4 != 0) return false;
    out.reserve(counted / 4 * 3);
    uint32_t group = 0;
    int have = 0, pads = 0;
    for (unsigned char c : text) {
        const uint8_t v = kValues[c];
        if (v == 255) continue;
        if (v == 64) {
            ++pads;
            // Six zero bits keep the group aligned: "TQ==" gives 0x4D0000, pushed as three bytes,
            // of which the last two are then dropped.
            group <<= 6;
        } else {
            group = (group << 6) | v;
        }
        if (++have < 4) continue;
        out.push_back(static_cast<uint8_t>(group >> 16));
        out.push_back(static_cast<uint8_t>(group >> 8));
        out.push_back(static_cast<uint8_t>(group));
        if (pads > 0) {
            if (pads > 2) return false;
            out.resize(out.size() - static_cast<size_t>(pads));
            break;
        }
        group = 0;
        have = 0;
    }
    return true;
}

}  // namespace orbasu::zlib::detail

namespace parflate::detail {

std::vector<uint8_t> base64_decode(const std::string& text) {
    std::vector<uint8_t> out;
    if (!orbasu::zlib::detail::base64_decode(text, out)) throw std::runtime_error("base64 decode failed");
    return out;
}

}  // namespace parflate::detail
