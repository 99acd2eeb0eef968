// The own encoder's choices, seen block by block through a plain deflate
// walker: block types, symbol limits, match rules and the chunk marker.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <queue>

#include "codec/detail/deflate_encoder.h"
#include "compress_oracle.h"

using namespace codec_test;
namespace zd = orbasu::zlib::detail;

namespace {

// Raw stream of one chunk with the own engine, walked.
struct Walked {
    Bytes stream;
    std::vector<Block> blocks;
    Bytes out;
};

Walked walk_raw(const Bytes& in, int level, uint64_t chunk = 0, oz::Engine e = oz::Engine::own) {
    Walked w;
    w.stream = compress(in, oz::Format::raw, level, 1, e, chunk);
    Walker walker(w.stream.data(), w.stream.size());
    w.blocks = walker.walk();
    w.out = walker.output();
    EXPECT_EQ((walker.bit_pos() + 7) / 8, w.stream.size()) << "bytes after the final block";
    return w;
}

// The two blocks that close every own-engine stream: the empty stored block
// of the last chunk and the empty final fixed block.
void expect_closing(const std::vector<Block>& b) {
    ASSERT_GE(b.size(), 2u);
    const Block& marker = b[b.size() - 2];
    EXPECT_EQ(marker.type, 0);
    EXPECT_EQ(marker.bytes, 0u);
    EXPECT_FALSE(marker.final);
    EXPECT_EQ(b.back().type, 1);
    EXPECT_TRUE(b.back().final);
    EXPECT_EQ(b.back().symbols, 0u);
    for (size_t i = 0; i + 1 < b.size(); ++i) EXPECT_FALSE(b[i].final) << i;
}

// de Bruijn sequence over k symbols with every window of n distinct (cyclic).
Bytes de_bruijn(int k, int n, uint8_t first) {
    std::vector<int> a(static_cast<size_t>(k * n), 0);
    Bytes seq;
    std::function<void(int, int)> db = [&](int t, int p) {
        if (t > n) {
            if (n % p == 0)
                for (int j = 1; j <= p; ++j) seq.push_back(static_cast<uint8_t>(first + a[j]));
        } else {
            a[t] = a[t - p];
            db(t + 1, p);
            for (int j = a[t - p] + 1; j < k; ++j) {
                a[t] = j;
                db(t + 1, t);
            }
        }
    };
    db(1, 1);
    return seq;
}

}  // namespace

TEST(CompressEncoder, TinyChunksAreLiteralsInOneFixedBlock) {
    for (Bytes in : {Bytes{'A'}, Bytes{0x00, 0xFF}}) {
        for (int level = 1; level <= 9; ++level) {
            SCOPED_TRACE(level);
            Walked w = walk_raw(in, level);
            ASSERT_EQ(w.blocks.size(), 3u);
            EXPECT_EQ(w.blocks[0].type, 1);
            EXPECT_EQ(w.blocks[0].literals, in.size());
            EXPECT_EQ(w.blocks[0].symbols, in.size());
            expect_closing(w.blocks);
            EXPECT_EQ(w.out, in);
        }
    }
}

TEST(CompressEncoder, RunOfOneByteIsLiteralThenOverlappingMatchesAtDistanceOne) {
    Bytes in(5000, 'z');
    for (int level = 1; level <= 9; ++level) {
        Walked w = walk_raw(in, level);
        ASSERT_GE(w.blocks.size(), 3u);
        const Block& b = w.blocks[0];
        EXPECT_EQ(b.literals, 1u) << level;
        ASSERT_FALSE(b.matches.empty());
        EXPECT_EQ(b.matches[0], std::make_pair(258u, 1u));
        // Lazy levels enter every position inside a match, so the nearest
        // copy stays at distance 1; the greedy levels skip the inside of
        // long matches and find the run start again 258 back.
        for (size_t i = 1; i < b.matches.size(); ++i)
            EXPECT_EQ(b.matches[i].second, level >= 4 ? 1u : 258u) << level;
        EXPECT_EQ(w.out, in);
    }
}

TEST(CompressEncoder, FarThreeByteRepeatStaysLiterals) {
    // "QXZ" again 5000 bytes later, in text that never uses Q, X or Z.
    Bytes in = {'Q', 'X', 'Z'};
    Bytes filler = text_like(5000, 7);
    in.insert(in.end(), filler.begin(), filler.end());
    in.insert(in.end(), {'Q', 'X', 'Z', '!'});
    for (int level = 1; level <= 9; ++level) {
        Walked w = walk_raw(in, level);
        EXPECT_EQ(w.out, in);
        for (const Block& b : w.blocks) {
            if (b.bytes > 0) {
                EXPECT_NE(b.type, 0) << "the text should compress, level " << level;
            }
            for (auto [len, dist] : b.matches)
                EXPECT_FALSE(len == 3 && dist > 4096) << "level " << level;
        }
    }
}

TEST(CompressEncoder, RandomBytesAtLevelSixAreStoredBlocks) {
    Bytes in = random_bytes(100000, 11);
    Walked w = walk_raw(in, 6);
    EXPECT_EQ(w.out, in);
    expect_closing(w.blocks);
    for (size_t i = 0; i + 2 < w.blocks.size(); ++i) {
        EXPECT_EQ(w.blocks[i].type, 0) << i;
        EXPECT_GT(w.blocks[i].bytes, 0u);
    }
    EXPECT_LE(w.stream.size(), in.size() + 5 * (w.blocks.size() - 1) + 2);
}

TEST(CompressEncoder, DistanceTreeOfBlocksWithoutOrWithOneDistanceCode) {
    // 4096 bytes in which no 3 bytes repeat: literals only, 16 equally
    // frequent values, so a dynamic block wins and needs no distance.
    Bytes lits = de_bruijn(16, 3, 'a');
    ASSERT_EQ(lits.size(), 4096u);
    Walked w = walk_raw(lits, 6);
    ASSERT_EQ(w.blocks.size(), 3u);
    EXPECT_EQ(w.blocks[0].type, 2);
    EXPECT_TRUE(w.blocks[0].matches.empty());
    EXPECT_EQ(w.blocks[0].hdist, 2);
    EXPECT_EQ(w.blocks[0].dist_lengths, (std::vector<uint8_t>{1, 1}));

    // Then a pattern of period 7 in other bytes: every match is at distance
    // 7, distance code 5 alone.
    Bytes in = lits;
    for (int r = 0; r < 300; ++r)
        for (uint8_t c = 'A'; c < 'A' + 7; ++c) in.push_back(c);
    w = walk_raw(in, 6);
    ASSERT_EQ(w.blocks.size(), 3u);
    EXPECT_EQ(w.blocks[0].type, 2);
    ASSERT_FALSE(w.blocks[0].matches.empty());
    for (auto [len, dist] : w.blocks[0].matches) EXPECT_EQ(dist, 7u);
    EXPECT_EQ(w.blocks[0].hdist, 6);
    EXPECT_EQ(w.blocks[0].dist_lengths, (std::vector<uint8_t>{1, 0, 0, 0, 0, 1}));
    EXPECT_EQ(w.out, in);
}

TEST(CompressEncoder, ManySymbolsSplitIntoBlocksOfAtMost32766) {
    // Skewed random bytes: Huffman coding pays, matches stay short.
    std::mt19937 rng(5);
    std::geometric_distribution<int> geo(0.35);
    Bytes in(300000);
    for (auto& x : in) x = static_cast<uint8_t>(std::min(geo(rng), 40));
    for (int level : {1, 4, 9}) {
        SCOPED_TRACE(level);
        Walked w = walk_raw(in, level);
        EXPECT_EQ(w.out, in);
        expect_closing(w.blocks);
        size_t data_blocks = w.blocks.size() - 2;
        ASSERT_GE(data_blocks, 3u);
        for (size_t i = 0; i < data_blocks; ++i) {
            EXPECT_NE(w.blocks[i].type, 0);
            if (i + 1 < data_blocks) EXPECT_EQ(w.blocks[i].symbols, 32766u) << i;
            else EXPECT_LE(w.blocks[i].symbols, 32766u);
        }
    }
}

TEST(CompressEncoder, LevelZeroStoresPiecesOf65535) {
    Bytes in = random_bytes(70000, 2);
    Walked w = walk_raw(in, 0);
    ASSERT_EQ(w.blocks.size(), 4u);
    EXPECT_EQ(w.blocks[0].type, 0);
    EXPECT_EQ(w.blocks[0].bytes, 65535u);
    EXPECT_EQ(w.blocks[1].type, 0);
    EXPECT_EQ(w.blocks[1].bytes, 4465u);
    expect_closing(w.blocks);
    EXPECT_EQ(w.out, in);
    // Exact layout: 00 LEN NLEN bytes, twice, then 00 00 00 FF FF 03 00.
    ASSERT_EQ(w.stream.size(), 5 + 65535 + 5 + 4465 + 5 + 2u);
    EXPECT_EQ(Bytes(w.stream.begin(), w.stream.begin() + 5), (Bytes{0x00, 0xFF, 0xFF, 0x00, 0x00}));
    EXPECT_EQ(Bytes(w.stream.begin() + 65540, w.stream.begin() + 65545), (Bytes{0x00, 0x71, 0x11, 0x8E, 0xEE}));
    EXPECT_EQ(Bytes(w.stream.end() - 7, w.stream.end()), (Bytes{0x00, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00}));
}

TEST(CompressEncoder, EveryChunkEndsWithMarkerAndKeepsItsMatchesInside) {
    Bytes in = text_like(200000, 9);  // repetitive: matches would reach back across chunks
    const uint64_t chunk = 65536;
    for (oz::Engine e : {oz::Engine::own, oz::Engine::automatic}) {
        for (int level : {0, 1, 6, 9}) {
            SCOPED_TRACE(level);
            Walked w = walk_raw(in, level, chunk, e);
            EXPECT_EQ(w.out, in);
            uint64_t done = 0, chunk_start = 0;
            std::vector<uint64_t> marker_at;
            for (const Block& b : w.blocks) {
                for (size_t i = 0; i < b.matches.size(); ++i)
                    ASSERT_LE(b.matches[i].second, b.match_at[i] - chunk_start) << "reaches into an earlier chunk";
                done += b.bytes;
                if (b.type == 0 && b.bytes == 0) {
                    EXPECT_EQ(b.end_bit % 8, 0u);
                    marker_at.push_back(done);
                    chunk_start = done;
                }
            }
            // zlib may emit its own empty stored blocks; the chunk ends must be among the markers.
            for (uint64_t end : {uint64_t(65536), uint64_t(131072), uint64_t(196608), uint64_t(200000)})
                EXPECT_NE(std::find(marker_at.begin(), marker_at.end(), end), marker_at.end()) << end;
        }
    }
}

TEST(CompressEncoder, ChunkOutputsConcatenateIntoTheStream) {
    // The raw stream of several chunks is each chunk's own stream without
    // its closing 03 00, joined, then 03 00.
    Bytes in = mesh_like(300000, 4);
    const uint64_t chunk = 100000;
    for (int level : {1, 6}) {
        Bytes whole = compress(in, oz::Format::raw, level, 4, oz::Engine::own, chunk);
        Bytes joined;
        for (uint64_t off = 0; off < in.size(); off += chunk) {
            Bytes part(in.begin() + off, in.begin() + std::min<uint64_t>(off + chunk, in.size()));
            Bytes s = compress(part, oz::Format::raw, level, 1, oz::Engine::own, chunk);
            ASSERT_EQ(Bytes(s.end() - 6, s.end()), (Bytes{0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00}));
            joined.insert(joined.end(), s.begin(), s.end() - 2);
        }
        joined.insert(joined.end(), {0x03, 0x00});
        EXPECT_EQ(whole, joined) << level;
    }
}

namespace {
// Cost of an optimal (unlimited) Huffman code for the counts.
uint64_t huffman_cost(const std::vector<uint32_t>& counts) {
    std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<>> q;
    for (uint32_t c : counts)
        if (c) q.push(c);
    if (q.size() < 2) return 0;
    uint64_t cost = 0;
    while (q.size() > 1) {
        uint64_t a = q.top(); q.pop();
        uint64_t b = q.top(); q.pop();
        cost += a + b;
        q.push(a + b);
    }
    return cost;
}
}  // namespace

TEST(CompressEncoder, CodeLengthsAreCompleteLimitedAndOptimalWhenUnlimited) {
    std::mt19937 rng(3);
    std::vector<std::vector<uint32_t>> cases = {
        {0, 0, 0}, {0, 5, 0}, {7, 0, 0}, {1, 1}, {3, 1, 1, 0, 2},
    };
    // Fibonacci counts force depths far beyond 15 (and 7).
    std::vector<uint32_t> fib(30);
    fib[0] = fib[1] = 1;
    for (size_t i = 2; i < fib.size(); ++i) fib[i] = fib[i - 1] + fib[i - 2];
    cases.push_back(fib);
    for (int r = 0; r < 200; ++r) {
        std::vector<uint32_t> c(rng() % 2 ? 286 : 19);
        for (auto& x : c) x = rng() % 4 == 0 ? 0 : rng() % (1u << (rng() % 16));
        cases.push_back(c);
    }
    for (const auto& c : cases) {
        for (int limit : {7, 15}) {
            int n = static_cast<int>(c.size());
            if (n > 19 && limit == 7) continue;  // the 7-bit limit serves the 19 code-length symbols
            std::vector<uint8_t> len(c.size() + 2, 0xEE);
            zd::huff_lengths(c.data(), n, limit, len.data());
            uint64_t kraft = 0, cost = 0;
            int used = 0;
            for (int i = 0; i < n; ++i) {
                ASSERT_LE(len[i], limit);
                if (c[i]) {
                    ASSERT_GT(len[i], 0) << "a used symbol without a code";
                }
                if (len[i]) {
                    kraft += uint64_t(1) << (limit - len[i]);
                    ++used;
                }
                cost += uint64_t(c[i]) * len[i];
            }
            EXPECT_GE(used, 2);
            EXPECT_EQ(kraft, uint64_t(1) << limit) << "not a complete code";
            bool any_long = false;
            std::vector<uint32_t> cc(c.begin(), c.end());
            uint64_t opt = huffman_cost(cc);
            // Depth of the unlimited tree is unknown here; when the limited
            // code is no deeper than the limit anyway it must be optimal.
            if (std::count_if(c.begin(), c.end(), [](uint32_t x) { return x != 0; }) >= 2 && opt > 0) {
                EXPECT_GE(cost, opt);
                any_long = std::any_of(len.begin(), len.begin() + n, [&](uint8_t l) { return l == limit; });
                if (!any_long) {
                    EXPECT_EQ(cost, opt);
                }
            }
        }
    }
}
