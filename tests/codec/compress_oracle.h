// Helpers of the compressing-side codec tests: the real zlib as a decoding
// oracle, sample inputs, and a plain symbol-level walker over raw deflate
// data that reports each block (type, final flag, symbols, tree sizes), so
// tests can check the encoder's choices and not only that its output decodes.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/codec.h"

namespace codec_test {

using Bytes = std::vector<uint8_t>;
namespace oz = orbasu::zlib;

// Decodes a whole stream with the real zlib; throws when it is not one
// complete valid stream of that framing (every input byte consumed).
inline Bytes zlib_decode(const uint8_t* data, size_t n, oz::Format f) {
    z_stream s{};
    int wbits = f == oz::Format::zlib ? 15 : f == oz::Format::gzip ? 31 : -15;
    if (inflateInit2(&s, wbits) != Z_OK) throw std::runtime_error("inflateInit2");
    Bytes out;
    s.next_in = const_cast<Bytef*>(data);
    s.avail_in = static_cast<uInt>(n);
    int r;
    do {
        uint8_t buf[65536];
        s.next_out = buf;
        s.avail_out = sizeof buf;
        r = inflate(&s, Z_NO_FLUSH);
        out.insert(out.end(), buf, buf + (sizeof buf - s.avail_out));
        if (r == Z_BUF_ERROR && s.avail_in == 0) break;
    } while (r == Z_OK || r == Z_BUF_ERROR);
    bool ok = r == Z_STREAM_END && s.avail_in == 0;
    inflateEnd(&s);
    if (!ok) throw std::runtime_error("zlib refused the stream (" + std::to_string(r) + ")");
    return out;
}
inline Bytes zlib_decode(const Bytes& b, oz::Format f) { return zlib_decode(b.data(), b.size(), f); }

// Compresses with compress_mt into a fresh Buffer; throws on a false result.
inline Bytes compress(const Bytes& in, oz::Format f, int level, int threads,
                      oz::Engine e = oz::Engine::own, uint64_t chunk = 0) {
    oz::Options o;
    o.level = level;
    o.threads = threads;
    o.engine = e;
    o.chunk = chunk;
    oz::Buffer b;
    if (!oz::detail::compress_mt(in.data(), nullptr, in.size(), b, o, f))
        throw std::runtime_error("compress_mt failed");
    return Bytes(b.data, b.data + b.len);
}

// Sets (or, with null, removes) an environment variable for the scope.
class EnvScope {
public:
    EnvScope(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~EnvScope() {
        if (had_) setenv(name_, old_.c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

inline Bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// Node coordinates (doubles on a perturbed lattice) followed by tet node
// indices (int32), as a mesh file holds them.
inline Bytes mesh_like(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> jitter(-0.05, 0.05);
    Bytes b;
    b.reserve(n + 64);
    size_t half = n / 2;
    for (uint32_t i = 0; b.size() < half; ++i) {
        double v[3] = {double(i % 97) + jitter(rng), double((i / 97) % 89), double(i / 8633) * 0.5};
        const uint8_t* p = reinterpret_cast<const uint8_t*>(v);
        b.insert(b.end(), p, p + sizeof v);
    }
    for (int32_t t = 0; b.size() < n; ++t) {
        int32_t ids[4] = {t / 5, t / 5 + 1, t / 5 + 97, t / 5 + 8633 + int32_t(rng() % 3)};
        const uint8_t* p = reinterpret_cast<const uint8_t*>(ids);
        b.insert(b.end(), p, p + sizeof ids);
    }
    b.resize(n);
    return b;
}

inline Bytes text_like(size_t n, uint32_t seed) {
    static const char* words[] = {"mesh ", "node ", "element ", "tetra ", "label ", "volume ",
                                  "the ",  "of ",   "and ",     "surface\n", "quality ", "0.25 "};
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < n) {
        const char* w = words[rng() % 12];
        b.insert(b.end(), w, w + std::strlen(w));
    }
    b.resize(n);
    return b;
}

// One block of a raw deflate stream as the walker saw it.
struct Block {
    int type = -1;  // 0 stored, 1 fixed, 2 dynamic
    bool final = false;
    uint64_t bytes = 0;     // decoded bytes
    uint64_t symbols = 0;   // literals and matches, end of block excluded
    uint64_t literals = 0;
    std::vector<std::pair<uint32_t, uint32_t>> matches;  // (length, distance)
    std::vector<uint64_t> match_at;                      // output offset of each match
    int hdist = 0;                                       // dynamic only
    std::vector<uint8_t> dist_lengths;                   // dynamic only
    uint64_t end_bit = 0;                                // bit position after the block
};

// Walks raw deflate data from its first bit up to and including the final
// block; throws on anything malformed.
class Walker {
public:
    Walker(const uint8_t* d, size_t n) : d_(d), n_(n) {}

    std::vector<Block> walk() {
        std::vector<Block> blocks;
        for (;;) {
            Block b;
            b.final = bits(1);
            b.type = static_cast<int>(bits(2));
            if (b.type == 0) {
                pos_ = (pos_ + 7) & ~uint64_t(7);
                uint32_t len = bits(16), nlen = bits(16);
                if ((len ^ 0xFFFF) != nlen) throw std::runtime_error("LEN/NLEN");
                for (uint32_t i = 0; i < len; ++i) out_.push_back(static_cast<uint8_t>(bits(8)));
                b.bytes = len;
            } else if (b.type == 1) {
                std::vector<uint8_t> ll(288), dl(30, 5);
                for (int i = 0; i < 288; ++i) ll[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
                codes(b, ll, dl);
            } else if (b.type == 2) {
                int hlit = static_cast<int>(bits(5)) + 257, hdist = static_cast<int>(bits(5)) + 1;
                int hclen = static_cast<int>(bits(4)) + 4;
                static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
                std::vector<uint8_t> cl(19, 0);
                for (int i = 0; i < hclen; ++i) cl[order[i]] = static_cast<uint8_t>(bits(3));
                std::vector<uint8_t> lens;
                Tree clt(cl);
                while (static_cast<int>(lens.size()) < hlit + hdist) {
                    int s = decode(clt);
                    if (s < 16) lens.push_back(static_cast<uint8_t>(s));
                    else if (s == 16) { uint8_t v = lens.at(lens.size() - 1); for (uint32_t k = 3 + bits(2); k; --k) lens.push_back(v); }
                    else if (s == 17) { for (uint32_t k = 3 + bits(3); k; --k) lens.push_back(0); }
                    else { for (uint32_t k = 11 + bits(7); k; --k) lens.push_back(0); }
                }
                if (static_cast<int>(lens.size()) != hlit + hdist) throw std::runtime_error("repeat past end");
                std::vector<uint8_t> ll(lens.begin(), lens.begin() + hlit), dl(lens.begin() + hlit, lens.end());
                b.hdist = hdist;
                b.dist_lengths = dl;
                codes(b, ll, dl);
            } else {
                throw std::runtime_error("block type 3");
            }
            b.end_bit = pos_;
            blocks.push_back(b);
            if (b.final) break;
        }
        return blocks;
    }
    const std::vector<uint8_t>& output() const { return out_; }
    uint64_t bit_pos() const { return pos_; }

private:
    uint32_t bits(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i, ++pos_) {
            if (pos_ / 8 >= n_) throw std::runtime_error("past end");
            v |= uint32_t((d_[pos_ / 8] >> (pos_ % 8)) & 1) << i;
        }
        return v;
    }
    // A canonical code as counts per length and symbols in code order.
    struct Tree {
        int count[16] = {0};
        std::vector<int> sorted;
        explicit Tree(const std::vector<uint8_t>& lens) {
            for (uint8_t l : lens) count[l]++;
            count[0] = 0;
            for (int l = 1; l < 16; ++l)
                for (size_t s = 0; s < lens.size(); ++s)
                    if (lens[s] == l) sorted.push_back(static_cast<int>(s));
        }
    };
    // Canonical decode, one bit at a time (slow and obviously right).
    int decode(const Tree& t) {
        int code = 0, first = 0, index = 0;
        for (int l = 1; l < 16; ++l) {
            code |= static_cast<int>(bits(1));
            if (code - t.count[l] < first) return t.sorted.at(index + (code - first));
            index += t.count[l];
            first += t.count[l];
            first <<= 1;
            code <<= 1;
        }
        throw std::runtime_error("no code");
    }
    void codes(Block& b, const std::vector<uint8_t>& ll, const std::vector<uint8_t>& dl) {
        static const int lbase[29] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
        static const int lext[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        static const int dbase[30] = {1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
        static const int dext[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
        Tree lt(ll), dt(dl);
        for (;;) {
            int s = decode(lt);
            if (s == 256) return;
            b.symbols++;
            if (s < 256) {
                out_.push_back(static_cast<uint8_t>(s));
                b.literals++;
                b.bytes++;
                continue;
            }
            int len = lbase[s - 257] + static_cast<int>(bits(lext[s - 257]));
            int dc = decode(dt);
            uint32_t dist = static_cast<uint32_t>(dbase[dc]) + bits(dext[dc]);
            if (dist > out_.size()) throw std::runtime_error("distance too far");
            b.match_at.push_back(out_.size());
            for (int k = 0; k < len; ++k) out_.push_back(out_[out_.size() - dist]);
            b.matches.emplace_back(len, dist);
            b.bytes += static_cast<uint64_t>(len);
        }
    }

    const uint8_t* d_;
    size_t n_;
    uint64_t pos_ = 0;
    std::vector<uint8_t> out_;
};

}  // namespace codec_test
