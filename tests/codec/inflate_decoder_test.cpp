// The own deflate decoder on hand-made streams: block kinds, incomplete and
// long codes, the malformed headers it must refuse, distances at the edge of
// the output, fixed-buffer edges, and input that ends inside a block.
// Streams that are valid deflate are decoded by the system zlib as well, as
// a control.
#include <gtest/gtest.h>

#include <cstring>

#include "codec/detail/inflate_decoder.h"
#include "inflate_support.h"

namespace {

using namespace kor_inflate_test;
using orbasu::zlib::Buffer;
using orbasu::zlib::detail::kNoBound;
using orbasu::zlib::detail::Out;
using orbasu::zlib::detail::segment;
using orbasu::zlib::detail::SegmentResult;

// zlib drops the rest of the byte after the final block, so its end
// position there is the next byte boundary.
uint64_t final_end(uint64_t bit, Engine e) { return e == Engine::system ? (bit + 7) / 8 * 8 : bit; }

SegmentResult run(const Bytes& in, Engine engine, Bytes& decoded, uint64_t start = 0,
                  uint64_t bound = kNoBound) {
    Buffer b;
    Out out = Out::over(b);
    SegmentResult r = segment(engine, in.data(), in.size(), start, bound, out);
    decoded.assign(b.data, b.data + b.len);
    return r;
}

// A dynamic block (BFINAL set) with these literal/length and distance code
// lengths; returns the codes to write symbols with.
struct Codes {
    std::vector<uint8_t> lit, dist;
    std::vector<uint32_t> litc, distc;
    void sym(Bits& w, uint32_t s) const { w.code(litc[s], lit[s]); }
    void d(Bits& w, uint32_t s) const { w.code(distc[s], dist[s]); }
};
Codes dynamic_block(Bits& w, std::vector<uint8_t> lit, std::vector<uint8_t> dist) {
    lit.resize(std::max<size_t>(lit.size(), 257));
    std::vector<ClSym> syms;
    for (uint8_t l : lit) syms.push_back({l, 0, 0});
    for (uint8_t l : dist) syms.push_back({l, 0, 0});
    w.put(1, 1).put(2, 2);
    raw_header(w, static_cast<uint32_t>(lit.size() - 257), static_cast<uint32_t>(dist.size() - 1),
               syms);
    return {lit, dist, canonical(lit), canonical(dist)};
}

TEST(InflateDecoder, MinimalBlocks) {
    struct Case {
        const char* name;
        Bytes in;
        uint64_t end_bit;
    } cases[] = {
        {"empty final stored block", {0x01, 0x00, 0x00, 0xFF, 0xFF}, 40},
        {"empty final fixed block", {0x03, 0x00}, 10},
        {"stored LEN 0 marker, then final fixed", {0x00, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00}, 50},
    };
    for (const Case& c : cases) {
        for (Engine e : engines()) {
            Bytes got;
            SegmentResult r = run(c.in, e, got);
            EXPECT_EQ(r.status, 0) << c.name << " " << engine_name(e);
            EXPECT_EQ(r.end_bit, final_end(c.end_bit, e)) << c.name << " " << engine_name(e);
            EXPECT_TRUE(got.empty()) << c.name;
        }
    }
}

TEST(InflateDecoder, RangeStopsAtBoundAndStartsMidByte) {
    // Non-final fixed block "ab", non-final fixed block "c", final empty.
    Bits w;
    w.put(0, 1).put(1, 2).code(0x30 + 'a', 8).code(0x30 + 'b', 8).code(0, 7);
    uint64_t second = 3 + 8 + 8 + 7;
    w.put(0, 1).put(1, 2).code(0x30 + 'c', 8).code(0, 7);
    uint64_t third = second + 3 + 8 + 7;
    w.put(1, 1).put(1, 2).code(0, 7);
    Bytes in = w.done();
    for (Engine e : engines()) {
        Bytes got;
        SegmentResult r = run(in, e, got, 0, 1);  // bound inside the first block
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.end_bit, second) << engine_name(e);
        EXPECT_EQ(std::string(got.begin(), got.end()), "ab");

        r = run(in, e, got, second, kNoBound);  // a block that starts inside a byte
        EXPECT_EQ(r.status, 0) << engine_name(e);
        EXPECT_EQ(r.end_bit, final_end(third + 10, e));
        EXPECT_EQ(std::string(got.begin(), got.end()), "c");

        r = run(in, e, got, second, second);  // empty range
        EXPECT_EQ(r.status, 1) << engine_name(e);
        EXPECT_TRUE(got.empty());
    }
}

// Stored data begins at the byte boundary after the block header, and the
// bit reader may already hold LEN, NLEN and some data bytes at that point.
TEST(InflateDecoder, StoredBlockAfterBitsInBuffer) {
    Bits w;
    w.put(0, 1).put(1, 2).code(0x30 + 'x', 8).code(0, 7);  // fixed block "x"
    w.put(1, 1).put(0, 2);                                   // final stored block
    Bytes in = w.done();
    const char* text = "hello, stored world";
    uint16_t len = static_cast<uint16_t>(std::strlen(text));
    in.push_back(len & 0xFF);
    in.push_back(len >> 8);
    in.push_back(~len & 0xFF);
    in.push_back((~len >> 8) & 0xFF);
    in.insert(in.end(), text, text + len);
    for (Engine e : engines()) {
        Bytes got;
        SegmentResult r = run(in, e, got);
        ASSERT_EQ(r.status, 0) << engine_name(e);
        EXPECT_EQ(std::string(got.begin(), got.end()), std::string("x") + text);
        EXPECT_EQ(r.end_bit, in.size() * 8);
    }
}

// zlib refuses incomplete literal/length codes; this decoder accepts them
// and fails only when a pattern without a code is met.
TEST(InflateDecoder, IncompleteCodesAndUnreachablePatterns) {
    // Three 2-bit literal/length codes (one pattern free) and a single
    // 1-bit distance code: both incomplete, both accepted.
    std::vector<uint8_t> lit(258, 0);
    lit['a'] = 2;
    lit[256] = 2;
    lit[257] = 2;  // length 3
    Bits w;
    Codes c = dynamic_block(w, lit, {1});
    c.sym(w, 'a');
    c.sym(w, 257);
    c.d(w, 0);  // distance 1
    c.sym(w, 256);
    Bytes ok = w.done();
    Bytes got;
    EXPECT_EQ(run(ok, Engine::own, got).status, 0);
    EXPECT_EQ(std::string(got.begin(), got.end()), "aaaa");

    Bits bad;
    Codes c2 = dynamic_block(bad, lit, {1});
    c2.sym(bad, 'a');
    bad.code(3, 2);  // the free pattern
    bad.put(0, 16);
    EXPECT_EQ(run(bad.done(), Engine::own, got).status, 2);
}

TEST(InflateDecoder, CodesLongerThanTheRootTable) {
    // Lengths 1..14 for 'a'..'n', 15 for 'o' and the end of block: a complete
    // code whose longest codes go through sub-tables.
    std::vector<uint8_t> lit(257, 0);
    for (int i = 0; i < 14; ++i) lit['a' + i] = static_cast<uint8_t>(i + 1);
    lit['o'] = 15;
    lit[256] = 15;
    Bits w;
    Codes c = dynamic_block(w, lit, {0});
    std::string text = "onmlkjihgfedcbaabcdefghijklmnoo";
    for (char ch : text) c.sym(w, static_cast<uint8_t>(ch));
    c.sym(w, 256);
    Bytes in = w.done();
    for (Engine e : engines()) {
        Bytes got;
        EXPECT_EQ(run(in, e, got).status, 0) << engine_name(e);
        EXPECT_EQ(std::string(got.begin(), got.end()), text);
    }
}

TEST(InflateDecoder, DistanceUpToTheOutputWritten) {
    std::vector<uint8_t> lit(258, 0);
    lit['a'] = 2;
    lit['b'] = 2;
    lit[256] = 2;
    lit[257] = 2;  // length 3
    auto stream = [&](uint32_t dist_sym) {
        Bits w;
        Codes c = dynamic_block(w, lit, {2, 2, 1});  // distances 1, 2, 3
        c.sym(w, 'a');
        c.sym(w, 'b');
        c.sym(w, 257);
        c.d(w, dist_sym);
        c.sym(w, 256);
        return w.done();
    };
    for (Engine e : engines()) {
        Bytes got;
        EXPECT_EQ(run(stream(1), e, got).status, 0) << engine_name(e);  // distance 2 = all written
        EXPECT_EQ(std::string(got.begin(), got.end()), "ababa");
        EXPECT_EQ(run(stream(2), e, got).status, 2) << engine_name(e);  // distance 3: one too far
    }
}

TEST(InflateDecoder, MalformedStreamsAreRefused) {
    auto header_only = [](uint32_t hlit, uint32_t hdist, std::vector<ClSym> syms) {
        Bits w;
        w.put(1, 1).put(2, 2);
        raw_header(w, hlit, hdist, syms);
        w.put(0, 32);
        return w.done();
    };
    std::vector<ClSym> no_eob(258, ClSym{0, 0, 0});
    no_eob['a'] = {1, 0, 0};
    std::vector<ClSym> oversubscribed(258, ClSym{1, 0, 0});

    Bits fixed_dist30;  // fixed block: length 3 then distance code 30
    fixed_dist30.put(1, 1).put(1, 2).code(0x30 + 'a', 8).code(1, 7).code(30, 5).put(0, 16);
    Bits fixed_lit286;  // fixed block: literal/length symbol 286
    fixed_lit286.put(1, 1).put(1, 2).code(0xC0 + 6, 8).put(0, 16);
    Bits btype3;
    btype3.put(1, 1).put(3, 2).put(0, 16);
    Bits bad_nlen;
    bad_nlen.put(1, 1).put(0, 2).put(0, 5).put(4, 16).put(0xFFFF ^ 5, 16).put(0, 32);
    Bits stored_past_end;
    stored_past_end.put(1, 1).put(0, 2).put(0, 5).put(100, 16).put(0xFFFF ^ 100, 16).put(0, 32);

    struct Case {
        const char* name;
        Bytes in;
    } cases[] = {
        {"HLIT above 29", header_only(30, 0, {})},
        {"HDIST above 29", header_only(0, 30, {})},
        {"repeat code 16 first", header_only(0, 0, {{16, 0, 2}})},
        {"repeat past the total", header_only(0, 0, {{18, 127, 7}, {18, 127, 7}, {18, 127, 7}})},
        {"no end-of-block code", header_only(0, 0, no_eob)},
        {"over-subscribed literal/length code", header_only(0, 0, oversubscribed)},
        {"distance symbol 30", fixed_dist30.done()},
        {"literal/length symbol 286", fixed_lit286.done()},
        {"block type 3", btype3.done()},
        {"LEN and NLEN disagree", bad_nlen.done()},
        {"stored bytes past the end", stored_past_end.done()},
    };
    // A code-length code with one pattern left free, and that pattern used.
    Bits cl_gap;
    cl_gap.put(1, 1).put(2, 2).put(0, 5).put(0, 5).put(0, 4);
    cl_gap.put(0, 3).put(0, 3).put(0, 3).put(1, 3);  // only symbol 0 has a code ("0")
    cl_gap.put(1, 1).put(0, 64);
    for (Engine e : engines()) {
        for (const Case& c : cases) {
            Bytes got;
            EXPECT_EQ(run(c.in, e, got).status, 2) << c.name << " " << engine_name(e);
        }
        Bytes got;
        EXPECT_EQ(run(cl_gap.done(), Engine::own, got).status, 2);
    }

    orbasu::zlib::detail::HuffTable t;
    t.bits = 7;
    uint8_t over[3] = {1, 1, 1};
    EXPECT_FALSE(orbasu::zlib::detail::huff_table(over, 3, 10, false, t));
    EXPECT_EQ(t.bits, 7u) << "a refused table stays untouched";
}

// A stream cut inside a block must fail, and promptly: zero bits supplied
// past the end here decode as an endless run of literals ('A' has the code
// "0"), so a reader that kept going would fill memory.
TEST(InflateDecoder, CutInsideABlockFailsWithinTheLookahead) {
    std::vector<uint8_t> lit(257, 0);
    lit['A'] = 1;
    lit[256] = 1;
    Bits w;
    Codes c = dynamic_block(w, lit, {0});
    for (int i = 0; i < 20; ++i) c.sym(w, 'A');
    Bytes cut = w.done();
    for (Engine e : engines()) {
        Bytes got;
        EXPECT_EQ(run(cut, e, got).status, 2) << engine_name(e);
        EXPECT_LE(got.size(), 20u + 8 * 8) << engine_name(e);
    }
    // The same bytes with the end of block: fine.
    c.sym(w, 256);
    Bytes whole = w.done();
    Bytes got;
    EXPECT_EQ(run(whole, Engine::own, got).status, 0);
    EXPECT_EQ(got, Bytes(20, 'A'));
    // A fixed-code stream cut in the middle.
    Bytes fixed = zlib_compress(sample_bytes(5000, 3), 6, -15, Z_FIXED);
    fixed.resize(fixed.size() / 2);
    EXPECT_EQ(run(fixed, Engine::own, got).status, 2);
}

TEST(InflateDecoder, FixedBufferEdges) {
    Bytes text = sample_bytes(3000, 9);
    Bytes in = zlib_compress(text, 9, -15);
    for (Engine e : engines()) {
        for (uint64_t cap : {text.size(), text.size() - 1}) {
            Bytes out_bytes(cap + 16, 0xEE);
            Out out = Out::fixed(out_bytes.data(), cap);
            SegmentResult r = segment(e, in.data(), in.size(), 0, kNoBound, out);
            if (cap == text.size()) {
                EXPECT_EQ(r.status, 0) << engine_name(e);
                EXPECT_TRUE(std::equal(text.begin(), text.end(), out_bytes.begin()));
            } else {
                EXPECT_EQ(r.status, 2) << engine_name(e);
            }
            EXPECT_LE(out.len, cap);
            EXPECT_EQ(out_bytes[cap], 0xEE) << "nothing written past the buffer";
        }
    }
}

TEST(InflateDecoder, CeilingBoundsGrowth) {
    // A large run: the output may not grow far past the ceiling.
    Bytes text(48 << 20, 'r');
    Bytes in = zlib_compress(text, 1, -15);
    for (Engine e : engines()) {
        Buffer b;
        Out out = Out::over(b, 1000);
        SegmentResult r = segment(e, in.data(), in.size(), 0, kNoBound, out);
        EXPECT_NE(r.status, 0) << engine_name(e);
        EXPECT_LE(b.cap, 1000u + (16u << 20)) << engine_name(e);
    }
    // A ceiling of exactly the decoded size still decodes.
    Bytes small = sample_bytes(100000, 4);
    Bytes in2 = zlib_compress(small, 6, -15);
    for (Engine e : engines()) {
        Buffer b;
        Out out = Out::over(b, small.size());
        EXPECT_EQ(segment(e, in2.data(), in2.size(), 0, kNoBound, out).status, 0);
        EXPECT_EQ(Bytes(b.data, b.data + b.len), small);
    }
}

TEST(InflateDecoder, HistoryInTheOutputIsReachable) {
    // Raw stream whose first match reaches into bytes already in the output.
    std::vector<uint8_t> lit(258, 0);
    lit[256] = 1;
    lit[257] = 1;
    Bits w;
    Codes c = dynamic_block(w, lit, {0, 0, 1});  // distance 3 only
    c.sym(w, 257);
    c.d(w, 2);
    c.sym(w, 256);
    Bytes in = w.done();
    Buffer b;
    b.append("xyz", 3);
    Out out = Out::over(b);
    for (Engine e : engines()) {
        b.len = 3;
        out = Out::over(b);
        EXPECT_EQ(segment(e, in.data(), in.size(), 0, kNoBound, out).status, 0) << engine_name(e);
        EXPECT_EQ(std::string(b.data, b.data + b.len), "xyzxyz");
    }
}

}  // namespace
