// Stream framing, the output Buffer, the input source, the environment
// settings of the compressing entry, and real peers decoding our streams.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "codec/detail/stream_head.h"
#include "compress_oracle.h"
#include "support/kor_test_support.h"

using namespace codec_test;
namespace zd = orbasu::zlib::detail;

// Checks the own engine byte for byte. An empty input still yields an empty stored block (00 00 00
// FF FF), then an empty final fixed block (03 00), between the header and trailer of the format.
// The zlib trailer is 1, the Adler-32 of no bytes; the gzip trailer is eight zero bytes, CRC and
// size.
TEST(CompressStream, EmptyInputGivesCompleteStreams) {
    struct Case {
        oz::Format f;
        int level;
        Bytes want;
    } cases[] = {
        {oz::Format::zlib, 1, {0x78, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}},
        {oz::Format::zlib, 0, {0x78, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}},
        {oz::Format::zlib, 6, {0x78, 0x9C, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}},
        {oz::Format::gzip, 1, {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00,
                               0xFF, 0xFF, 0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}},
        {oz::Format::raw, 9, {0x00, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00}},
    };
    for (const Case& c : cases) {
        for (int threads : {1, 8}) {
            Bytes got = compress({}, c.f, c.level, threads, oz::Engine::own);
            EXPECT_EQ(got, c.want) << int(c.f) << " level " << c.level;
            // Decoding guards against an expected table that is itself no valid stream.
            EXPECT_TRUE(zlib_decode(got, c.f).empty());
        }
        // The system engine gives a valid empty stream as well.
        EXPECT_TRUE(zlib_decode(compress({}, c.f, c.level, 1, oz::Engine::automatic), c.f).empty());
    }
}

// Levels outside 0..9 are clamped, so -2 must give the header of level 0 (0x01) and 12 that of
// level 9 (0xDA).
TEST(CompressStream, ZlibHeaderPerLevel) {
    const uint8_t want[10] = {0x01, 0x01, 0x5E, 0x5E, 0x5E, 0x5E, 0x9C, 0xDA, 0xDA, 0xDA};
    for (int level = -2; level <= 12; ++level) {
        Bytes s = compress({'a'}, oz::Format::zlib, level, 1);
        ASSERT_EQ(s[0], 0x78);
        EXPECT_EQ(s[1], want[std::clamp(level, 0, 9)]) << level;
        // The two header bytes, read as a big-endian number, must be a multiple of 31: 0x789C is
        // 30876 = 31 * 996.
        EXPECT_EQ((s[0] * 256 + s[1]) % 31, 0);
    }
}

TEST(CompressStream, GzipTrailerHoldsSizeModulo4GiB) {
    oz::Buffer b;
    // Calling the trailer writer directly avoids a 4 GiB input. The size 4294967301 wraps to 5,
    // and both fields are stored low byte first.
    zd::write_trailer(b, oz::Format::gzip, 0x11223344u, (uint64_t(1) << 32) + 5);
    EXPECT_EQ(Bytes(b.data, b.data + b.len), (Bytes{0x44, 0x33, 0x22, 0x11, 5, 0, 0, 0}));
}

TEST(CompressStream, BufferGrowthSteps) {
    struct Case {
        // The wanted capacity is the largest of 4096, twice the old capacity and the bytes needed:
        // 10000 + 1 doubles to 20000, while 10000 + 50000 exceeds the double and gets exactly
        // 60000.
        uint64_t cap, add, want;
    } cases[] = {{0, 1, 4096}, {100, 10, 4096}, {10000, 1, 20000}, {10000, 50000, 60000}};
    for (const Case& c : cases) {
        oz::Buffer b;
        b.reserve(c.cap);
        Bytes fill(c.cap, 0x5A), add(c.add, 0xA5);
        b.append(fill.data(), fill.size());
        // The growth is only meaningful from a full buffer of known size, so reserve must give
        // exactly what was asked and the fill must not enlarge it.
        ASSERT_EQ(b.cap, c.cap);
        b.append(add.data(), add.size());
        EXPECT_EQ(b.cap, c.want) << c.cap << " + " << c.add;
        EXPECT_EQ(b.len, c.cap + c.add);
        // Looks at the last old byte, which must survive the move to larger storage; with no old
        // bytes, index 0 holds the first added one.
        EXPECT_EQ(b.data[c.cap - (c.cap ? 1 : 0)], c.cap ? 0x5A : 0xA5);
    }
    oz::Buffer b;
    b.reserve(100);
    b.reserve(50);  // never shrinks
    EXPECT_EQ(b.cap, 100u);
}

TEST(CompressStream, AppendsBehindExistingBytes) {
    Bytes in = text_like(50000, 3);
    for (oz::Format f : {oz::Format::zlib, oz::Format::gzip, oz::Format::raw}) {
        oz::Buffer b;
        b.append("prefix", 6);
        oz::Options o;
        o.level = 6;
        ASSERT_TRUE(zd::compress_mt(in.data(), nullptr, in.size(), b, o, f));
        // Also keeps the unsigned b.len - 6 below from wrapping around.
        ASSERT_GT(b.len, 6u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data), 6), "prefix");
        EXPECT_EQ(zlib_decode(b.data + 6, b.len - 6, f), in);
    }
}

TEST(CompressStream, SourceCallableAndThreadUse) {
    Bytes in = mesh_like(1000000, 8);
    const uint64_t chunk = 250000;  // exactly four chunks
    for (int threads : {1, 2, 8}) {
        std::mutex m;
        std::set<std::thread::id> ids;
        std::vector<std::pair<uint64_t, uint64_t>> calls;
        zd::Source src = [&](uint64_t off, uint64_t len, uint8_t* dest) {
            std::memcpy(dest, in.data() + off, len);
            // Workers may call the source at the same time. The copy goes to separate destinations
            // and needs no lock; the shared set and vector do.
            std::lock_guard<std::mutex> lock(m);
            ids.insert(std::this_thread::get_id());
            calls.emplace_back(off, len);
        };
        oz::Options o;
        o.level = 1;
        o.threads = threads;
        o.chunk = chunk;
        o.engine = oz::Engine::own;
        oz::Buffer b;
        ASSERT_TRUE(zd::compress_mt(nullptr, &src, in.size(), b, o, oz::Format::gzip));
        // The reference is made from memory on one thread with the same level, engine and chunk,
        // so neither the source nor the thread count may change a byte.
        EXPECT_EQ(Bytes(b.data, b.data + b.len), compress(in, oz::Format::gzip, 1, 1, oz::Engine::own, chunk));
        // Calls are recorded in the order the workers get there, so they are sorted by offset
        // first. The comparison then also shows that no chunk is read twice or skipped.
        std::sort(calls.begin(), calls.end());
        EXPECT_EQ(calls, (std::vector<std::pair<uint64_t, uint64_t>>{
                             {0, chunk}, {chunk, chunk}, {2 * chunk, chunk}, {3 * chunk, chunk}}));
        // Only an upper bound holds, since a quick worker may take several chunks; eight threads
        // have just four chunks to share.
        EXPECT_LE(ids.size(), std::min<size_t>(threads, 4));
        if (threads == 1) {
            EXPECT_EQ(*ids.begin(), std::this_thread::get_id());
        }
    }
}

// A failure keeps its cause: an exception of a worker (here the source
// running out of memory or failing to read) reaches the caller as it was
// thrown, on one thread or several; a missing source is a codec failure
// (false). Either way the output is left as it was.
TEST(CompressStream, FailedCallLeavesOutputAsItWas) {
    Bytes in = text_like(400000, 6);
    auto source_throwing = [&](auto make_error) -> zd::Source {
        return [&in, make_error](uint64_t off, uint64_t len, uint8_t* dest) {
            // Reads below 200000 succeed, so the failure can come after part of the input has been
            // taken in.
            if (off >= 200000) throw make_error();
            std::memcpy(dest, in.data() + off, len);
        };
    };
    const zd::Source out_of_memory = source_throwing([] { return std::bad_alloc(); });
    const zd::Source read_error = source_throwing([] { return std::runtime_error("read error"); });
    // The pointer passed for this one is not null, but the source holds no callable.
    const zd::Source empty;
    for (const zd::Source* src : {&out_of_memory, &read_error, &empty}) {
        for (int threads : {1, 4}) {
            SCOPED_TRACE(threads);
            oz::Buffer b;
            b.append("keep", 4);
            uint64_t cap = b.cap;
            oz::Options o;
            o.threads = threads;
            o.chunk = 100000;
            auto call = [&] { return zd::compress_mt(nullptr, src, in.size(), b, o, oz::Format::zlib); };
            if (src == &out_of_memory) {
                EXPECT_THROW(call(), std::bad_alloc);
            } else if (src == &read_error) {
                // Caught by hand because EXPECT_THROW would check the type but not the text.
                try {
                    call();
                    ADD_FAILURE() << "no exception";
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "read error");
                }
            } else {
                EXPECT_FALSE(call());
            }
            EXPECT_EQ(b.len, 4u);
            // Unchanged capacity shows that the caller's buffer was not even grown before the
            // failure.
            EXPECT_EQ(b.cap, cap);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data), 4), "keep");
        }
    }
}

TEST(CompressStream, CompressingEntryReportsFailureInWords) {
    // Bytes announced without any input to read them from.
    try {
        parflate::detail::deflate(nullptr, 10, oz::Format::zlib, 1);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "parflate: compression failed");
    }
}

TEST(CompressStream, EnvironmentSettingsOfTheCompressingEntry) {
    Bytes in = text_like(300000, 4);
    auto entry = [&](int default_level) {
        return parflate::detail::deflate(in.data(), in.size(), oz::Format::zlib, default_level);
    };
    // The chunk of 4 MiB exceeds the 300000 input bytes. One thread serves as reference for every
    // thread setting below, so odd thread values must not alter the output.
    auto at = [&](int level) { return compress(in, oz::Format::zlib, level, 1, oz::Engine::automatic, 4194304); };
    // Unset or empty takes the default level. Other text is read as a leading number: "abc" gives
    // 0, " 7z" gives 7. The result is clamped to 0..9, even when the number is too large for an
    // integer type.
    struct Case {
        const char* level;
        const char* threads;
        int default_level;
        int want_level;
    } cases[] = {
        {nullptr, nullptr, 1, 1}, {"", "", 6, 6},   {"abc", "x", 6, 0}, {"12", "0", 1, 9},
        {"3", "-3", 1, 3},        {"-4", "1", 6, 0}, {" 7z", "2", 1, 7},
        {"99999999999", "99999999999", 1, 9}, {"-99999999999", "8", 6, 0},
    };
    for (const Case& c : cases) {
        EnvScope l("PARFLATE_LEVEL", c.level);
        EnvScope t("PARFLATE_THREADS", c.threads);
        Bytes got = entry(c.default_level);
        EXPECT_EQ(got, at(c.want_level)) << (c.level ? c.level : "(unset)");
        EXPECT_EQ(zlib_decode(got, oz::Format::zlib), in);
    }
    EnvScope l("PARFLATE_LEVEL", nullptr);
    // A null pointer is accepted when the length is 0, unlike the null input with 10 bytes
    // announced.
    Bytes empty = parflate::detail::deflate(nullptr, 0, oz::Format::gzip, 6);
    EXPECT_TRUE(zlib_decode(empty, oz::Format::gzip).empty());
}

TEST(CompressStream, GzipAndPigzDecodeOurStreams) {
    Bytes in = mesh_like(1200000, 12);
    Bytes text = text_like(800000, 13);
    in.insert(in.end(), text.begin(), text.end());
    kor_test::ScratchDir dir;
    for (oz::Engine e : {oz::Engine::own, oz::Engine::automatic}) {
        for (int level : {0, 1, 6, 9}) {
            // The 2000000 bytes exceed the chunk of 524288, so the tools get input larger than a
            // single chunk.
            Bytes gz = compress(in, oz::Format::gzip, level, 4, e, 1 << 19);
            kor_test::write_file(dir / "a.gz", std::string(gz.begin(), gz.end()));
            for (const char* tool : {"gzip", "pigz"}) {
                kor_test::RunResult r = kor_test::run_command({tool, "-dc", "a.gz"}, dir.path());
                ASSERT_EQ(r.exit_code, 0) << tool << ": " << r.err;
                // Comparing inside EXPECT_TRUE keeps a mismatch from printing two megabytes of
                // binary data.
                EXPECT_TRUE(r.out == std::string(in.begin(), in.end())) << tool << " level " << level;
            }
        }
    }
}
