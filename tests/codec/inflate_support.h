// Helpers of the decoding tests: test data, the real zlib as a compressing
// peer, the engines to run every table over, and decoding into a vector.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/detail/deflate_constants.h"
#include "codec/inflate.h"
#include "codec/zlib_binding.h"

namespace kor_inflate_test {

using Bytes = std::vector<uint8_t>;
using orbasu::zlib::Engine;
using orbasu::zlib::Format;

// Compressible bytes: words from a small vocabulary with runs and noise, so
// that every kind of block and match length shows up. `noise` is the
// percentage of random bytes (15 gives about 6:1 under deflate, 60 about 2:1).
inline Bytes sample_bytes(size_t n, uint32_t seed, uint32_t noise = 15) {
    static const char* words[] = {"tetra ", "label ", "mesh ", "node ", "\n", "0.125 ",
                                  "interface ", "voxel ", "{\"a\":1}", "zzzzzzzzzzzz"};
    std::mt19937 rng(seed);
    Bytes b;
    b.reserve(n + 16);
    while (b.size() < n) {
        uint32_t r = rng() % 100;
        if (r >= noise && r < 85) {
            const char* w = words[rng() % 10];
            b.insert(b.end(), w, w + std::char_traits<char>::length(w));
        } else if (r < noise) {
            for (int k = 0; k < 6; ++k) b.push_back(static_cast<uint8_t>(rng()));
        } else {
            b.insert(b.end(), 1 + rng() % 30, static_cast<uint8_t>(rng() % 4));
        }
    }
    b.resize(n);
    return b;
}

// The real zlib as a peer: one deflate stream over `in` with the given
// window bits (negative raw, 8..15 zlib, +16 gzip), level and strategy; when
// flush_every > 0, `flush` is issued after every flush_every input bytes.
inline Bytes zlib_compress(const Bytes& in, int level, int window_bits, int strategy = 0,
                           size_t flush_every = 0, int flush = Z_SYNC_FLUSH,
                           gz_header* header = nullptr) {
    z_stream s{};
    if (deflateInit2(&s, level, Z_DEFLATED, window_bits, 8, strategy) != Z_OK) return {};
    if (header) deflateSetHeader(&s, header);
    Bytes out(deflateBound(&s, in.size()) + 64 + (flush_every ? in.size() / flush_every * 16 : 0));
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    size_t at = 0;
    while (true) {
        size_t step = flush_every ? flush_every : in.size();
        size_t n = std::min(step, in.size() - at);
        s.next_in = const_cast<Bytef*>(in.data() + at);
        s.avail_in = static_cast<uInt>(n);
        at += n;
        bool last = at >= in.size();
        int r = deflate(&s, last ? Z_FINISH : flush);
        if (last) {
            if (r != Z_STREAM_END) out.clear();
            break;
        }
    }
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// The real zlib as a decoding control: every member of a gzip file, or a
// zlib stream (window bits 47 detect either). Empty when zlib refuses it.
inline Bytes zlib_decompress(const Bytes& in) {
    Bytes out;
    size_t at = 0;
    while (at < in.size()) {
        z_stream s{};
        if (inflateInit2(&s, 47) != Z_OK) return {};
        s.next_in = const_cast<Bytef*>(in.data() + at);
        s.avail_in = static_cast<uInt>(in.size() - at);
        int r;
        do {
            uint8_t buf[1 << 16];
            s.next_out = buf;
            s.avail_out = sizeof buf;
            r = inflate(&s, Z_NO_FLUSH);
            out.insert(out.end(), buf, buf + (sizeof buf - s.avail_out));
        } while (r == Z_OK);
        at += s.total_in;
        inflateEnd(&s);
        if (r != Z_STREAM_END) return {};
        if (in.size() - at < 2 || in[at] != 0x1F || in[at + 1] != 0x8B) break;
    }
    return out;
}

// The codec's own compressor (level 1..9 on the own engine).
inline Bytes own_compress(const Bytes& in, Format format, int level = 6, int threads = 0,
                          uint64_t chunk = 0) {
    orbasu::zlib::Buffer b;
    orbasu::zlib::Options o;
    o.level = level;
    o.threads = threads;
    o.chunk = chunk;
    o.engine = Engine::own;
    if (!orbasu::zlib::detail::compress_mt(in.data(), nullptr, in.size(), b, o, format))
        return {};
    return Bytes(b.data, b.data + b.len);
}

// The engines available in this run: the own one always, the system zlib
// when it binds and ORBA_NO_LIBZ does not switch it off.
inline std::vector<Engine> engines() {
    std::vector<Engine> e{Engine::own};
    if (orbasu::zlib::detail::resolve_engine(Engine::automatic) == Engine::system)
        e.push_back(Engine::system);
    return e;
}

inline const char* engine_name(Engine e) { return e == Engine::system ? "system" : "own"; }

struct Decoded {
    bool ok = false;
    Bytes bytes;
    uint64_t end_bit = 0;
    uint64_t consumed = 0;
    std::string name;
};

// inflate_body / inflate_framed into a growable buffer.
inline Decoded decode_body(const Bytes& in, Engine engine, int threads,
                           uint64_t limit = orbasu::zlib::detail::kNoBound) {
    orbasu::zlib::Buffer b;
    auto out = orbasu::zlib::detail::Out::over(b, limit);
    Decoded d;
    d.ok = orbasu::zlib::detail::inflate_body(in.data(), in.size(), out, threads, engine, d.end_bit);
    d.bytes.assign(b.data, b.data + b.len);
    return d;
}

inline Decoded decode_framed(const Bytes& in, Format format, Engine engine, int threads = 1,
                             bool lenient = false) {
    orbasu::zlib::Buffer b;
    auto out = orbasu::zlib::detail::Out::over(b);
    Decoded d;
    d.ok = orbasu::zlib::detail::inflate_framed(in.data(), in.size(), out, format, threads, engine,
                                                lenient, &d.consumed, &d.name);
    d.bytes.assign(b.data, b.data + b.len);
    return d;
}

// Little-endian bit writer for hand-made deflate streams.
struct Bits {
    Bytes bytes;
    uint32_t acc = 0;
    int n = 0;
    Bits& put(uint32_t value, int count) {  // value's low bits, LSB first
        for (int i = 0; i < count; ++i) {
            acc |= (i < 32 ? (value >> i) & 1u : 0u) << n;
            if (++n == 8) {
                bytes.push_back(static_cast<uint8_t>(acc));
                acc = 0;
                n = 0;
            }
        }
        return *this;
    }
    Bits& code(uint32_t c, int len) {  // a Huffman code, MSB first
        for (int i = len - 1; i >= 0; --i) put((c >> i) & 1u, 1);
        return *this;
    }
    Bytes done() {
        Bytes b = bytes;
        if (n) b.push_back(static_cast<uint8_t>(acc));
        return b;
    }
};

// Canonical codes of a list of code lengths (RFC 1951, 3.2.2).
inline std::vector<uint32_t> canonical(const std::vector<uint8_t>& lengths) {
    uint32_t count[16] = {}, next[16] = {};
    for (uint8_t l : lengths) ++count[l];
    count[0] = 0;
    for (int l = 1; l < 16; ++l) next[l] = (next[l - 1] + count[l - 1]) << 1;
    std::vector<uint32_t> codes(lengths.size());
    for (size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s]) codes[s] = next[lengths[s]]++;
    return codes;
}

// A dynamic block header with a complete code-length code (symbols 0..12
// get 4-bit codes 0..12, symbols 13..18 5-bit codes 26..31), followed by the
// given code-length symbols (symbol, extra-bits value, extra-bit count).
struct ClSym {
    uint32_t sym, extra, nextra;
};
inline void raw_header(Bits& w, uint32_t hlit, uint32_t hdist, const std::vector<ClSym>& syms) {
    w.put(hlit, 5).put(hdist, 5).put(15, 4);
    for (uint8_t s : orbasu::zlib::detail::kClOrder) w.put(s < 13 ? 4 : 5, 3);
    for (const ClSym& c : syms) {
        if (c.sym < 13)
            w.code(c.sym, 4);
        else
            w.code(26 + c.sym - 13, 5);
        if (c.nextra) w.put(c.extra, static_cast<int>(c.nextra));
    }
}

}  // namespace kor_inflate_test
