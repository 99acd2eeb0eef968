// Whole-stream decoding: the parallel split (always the serial result,
// whatever the markers in the data), the zlib / gzip / raw framings with
// their checks, engine choice by ORBA_NO_LIBZ, and the messages of the
// user-facing call.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "inflate_support.h"

namespace {

using namespace kor_inflate_test;
using orbasu::zlib::detail::split_points;

// Sets an environment variable for one scope and restores it afterwards.
class EnvGuard {
public:
    EnvGuard(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvGuard() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

void expect_parallel_equals_serial(const Bytes& z, const Bytes& text, const char* what) {
    ASSERT_FALSE(z.empty()) << what;
    for (Engine e : engines()) {
        Decoded serial = decode_body(z, e, 1);
        ASSERT_TRUE(serial.ok) << what << " " << engine_name(e);
        ASSERT_TRUE(serial.bytes == text) << what << " " << engine_name(e);
        for (int threads : {2, 3, 8}) {
            Decoded d = decode_body(z, e, threads);
            EXPECT_TRUE(d.ok) << what << " " << engine_name(e) << " threads " << threads;
            EXPECT_TRUE(d.bytes == text) << what << " " << engine_name(e) << " threads " << threads;
            EXPECT_EQ(d.end_bit, serial.end_bit) << what << " threads " << threads;
        }
    }
}

TEST(DecompressParallel, OwnCompressorStreamsSplitAtTheirMarkers) {
    const Bytes text = sample_bytes((14 << 20) + 12345, 11, 60);
    Bytes z = own_compress(text, Format::raw, 6, 8, 1 << 20);
    EXPECT_GE(split_points(z.data(), z.size(), 8).size(), 3u);
    expect_parallel_equals_serial(z, text, "own compressor, 1 MiB chunks");
}

// The split pays only if the pieces join without bridging: at every marker
// of the own compressor's output the decode before it stops exactly there,
// and the piece after it decodes without history.
TEST(DecompressParallel, OwnCompressorPiecesStandAlone) {
    const Bytes text = sample_bytes(12 << 20, 17, 60);
    Bytes z = own_compress(text, Format::raw, 1, 8, 1 << 20);
    std::vector<uint64_t> cuts = split_points(z.data(), z.size(), 2);
    ASSERT_GE(cuts.size(), 2u);
    cuts.resize(2);
    for (Engine e : engines()) {
        for (uint64_t c : cuts) {
            orbasu::zlib::Buffer before, after;
            auto o1 = orbasu::zlib::detail::Out::over(before);
            auto r1 = orbasu::zlib::detail::segment(e, z.data(), z.size(), 0, c * 8, o1);
            EXPECT_EQ(r1.status, 1) << engine_name(e);
            EXPECT_EQ(r1.end_bit, c * 8) << engine_name(e);
            auto o2 = orbasu::zlib::detail::Out::over(after);
            auto r2 = orbasu::zlib::detail::segment(e, z.data(), z.size(), c * 8,
                                                    orbasu::zlib::detail::kNoBound, o2);
            EXPECT_EQ(r2.status, 0) << engine_name(e);
            EXPECT_TRUE(std::equal(after.data, after.data + after.len, text.begin() + before.len))
                << engine_name(e);
        }
    }
}

TEST(DecompressParallel, FalseMarkersChangeNothing) {
    // Incompressible bytes go out as stored blocks, so every 00 00 FF FF
    // planted in the input is a false marker in the middle of a block.
    std::mt19937 rng(12);
    Bytes text(6 << 20);
    for (auto& b : text) b = static_cast<uint8_t>(rng());
    for (size_t at = 1000; at + 4 < text.size(); at += 90001) {
        text[at] = 0;
        text[at + 1] = 0;
        text[at + 2] = 0xFF;
        text[at + 3] = 0xFF;
    }
    Bytes z = zlib_compress(text, 6, -15);
    EXPECT_GE(split_points(z.data(), z.size(), 8).size(), 3u);
    expect_parallel_equals_serial(z, text, "stored blocks with planted markers");
}

TEST(DecompressParallel, SyncFlushWithBackReferencesAcrossIt) {
    // Words from a small vocabulary: the blocks after each sync flush still
    // copy from before it, so the pieces that start there cannot stand alone.
    const Bytes text = sample_bytes(14 << 20, 13, 60);
    Bytes z = zlib_compress(text, 6, -15, 0, 256 << 10, Z_SYNC_FLUSH);
    ASSERT_GE(z.size(), 4u << 20);
    EXPECT_GE(split_points(z.data(), z.size(), 8).size(), 3u);
    expect_parallel_equals_serial(z, text, "sync flushes");
}

TEST(DecompressParallel, StreamsWithoutMarkersDecodeSerially) {
    const Bytes text = sample_bytes(14 << 20, 15, 60);
    Bytes z = zlib_compress(text, 6, -15);
    ASSERT_GE(z.size(), 4u << 20);
    EXPECT_TRUE(split_points(z.data(), z.size(), 8).empty());
    expect_parallel_equals_serial(z, text, "one stream without flushes");
}

TEST(DecompressParallel, FramedIntoAFixedBuffer) {
    const Bytes text = sample_bytes(7 << 20, 16);
    for (Format f : {Format::gzip, Format::zlib}) {
        Bytes z = own_compress(text, f, 1, 4, 1 << 20);
        for (const char* threads : {"1", "3", "8"}) {
            EnvGuard g("PARFLATE_THREADS", threads);
            EXPECT_TRUE(parflate::detail::inflate(z.data(), z.size(), text.size(), f, "x") == text);
            EXPECT_TRUE(parflate::detail::inflate(z.data(), z.size(), 0, f, "x") == text);
            EXPECT_THROW(parflate::detail::inflate(z.data(), z.size(), text.size() - 1, f, "x"),
                         std::runtime_error);
        }
    }
}

Bytes gzip_member(const Bytes& text, const char* name) {
    gz_header h{};
    h.name = reinterpret_cast<Bytef*>(const_cast<char*>(name));
    return zlib_compress(text, 6, 31, 0, 0, Z_NO_FLUSH, name ? &h : nullptr);
}

TEST(DecompressFraming, GzipMembers) {
    const Bytes a = sample_bytes(30000, 21), b = sample_bytes(20000, 22);
    Bytes two = gzip_member(a, "first.nii");
    Bytes m2 = gzip_member(b, "second.nii");
    two.insert(two.end(), m2.begin(), m2.end());
    Bytes ab = a;
    ab.insert(ab.end(), b.begin(), b.end());
    for (Engine e : engines()) {
        Decoded d = decode_framed(two, Format::gzip, e);
        EXPECT_TRUE(d.ok && d.bytes == ab) << engine_name(e);
        EXPECT_EQ(d.name, "first.nii");
        EXPECT_EQ(d.consumed, two.size());

        Bytes padded = two;
        padded.insert(padded.end(), 100, 0);
        d = decode_framed(padded, Format::gzip, e);
        EXPECT_TRUE(d.ok && d.bytes == ab) << "trailing zeros " << engine_name(e);
        EXPECT_EQ(d.consumed, two.size());

        Bytes bad_next = two;
        Bytes m3 = gzip_member(b, nullptr);
        m3[2] = 7;  // CM other than 8
        bad_next.insert(bad_next.end(), m3.begin(), m3.end());
        EXPECT_FALSE(decode_framed(bad_next, Format::gzip, e).ok) << engine_name(e);
    }
}

TEST(DecompressFraming, BadHeadersAndTrailers) {
    const Bytes text = sample_bytes(10000, 23);
    const Bytes gz = zlib_compress(text, 6, 31), zl = zlib_compress(text, 6, 15);
    auto edit = [](Bytes b, size_t at_from_end, uint8_t x) {
        b[b.size() - at_from_end] ^= x;
        return b;
    };
    Bytes fdict = zl;
    fdict[1] = 0x20;
    fdict[1] += static_cast<uint8_t>(31 - ((fdict[0] * 256 + fdict[1]) % 31));  // FCHECK still right
    Bytes fcheck = zl;
    fcheck[1] ^= 1;
    Bytes cm = zl;
    cm[0] = 0x77;
    Bytes cinfo = zl;
    cinfo[0] = 0x88;
    Bytes not_gzip = gz;
    not_gzip[1] = 0x8C;
    struct Case {
        const char* name;
        Bytes in;
        Format f;
    } cases[] = {
        {"gzip CRC-32", edit(gz, 8, 1), Format::gzip},
        {"gzip ISIZE", edit(gz, 4, 1), Format::gzip},
        {"gzip trailer cut", Bytes(gz.begin(), gz.end() - 3), Format::gzip},
        {"gzip ID2", not_gzip, Format::gzip},
        {"gzip too short", Bytes(gz.begin(), gz.begin() + 17), Format::gzip},
        {"zlib Adler-32", edit(zl, 1, 1), Format::zlib},
        {"zlib FCHECK", fcheck, Format::zlib},
        {"zlib FDICT", fdict, Format::zlib},
        {"zlib CM", cm, Format::zlib},
        {"zlib CINFO", cinfo, Format::zlib},
        {"zlib trailer cut", Bytes(zl.begin(), zl.end() - 4), Format::zlib},
        {"raw cut", Bytes(zl.begin() + 2, zl.end() - 40), Format::raw},
    };
    for (Engine e : engines()) {
        for (const Case& c : cases)
            EXPECT_FALSE(decode_framed(c.in, c.f, e).ok) << c.name << " " << engine_name(e);
        // lenient accepts a zlib stream whose trailer is cut off.
        Decoded d = decode_framed(Bytes(zl.begin(), zl.end() - 2), Format::zlib, e, 1, true);
        EXPECT_TRUE(d.ok && d.bytes == text) << engine_name(e);
        EXPECT_EQ(d.consumed, zl.size() - 2);
        // raw: consumed stops at the end of the deflate data.
        Bytes raw(zl.begin() + 2, zl.end());
        d = decode_framed(raw, Format::raw, e);
        EXPECT_TRUE(d.ok && d.bytes == text);
        EXPECT_EQ(d.consumed, raw.size() - 4);
    }
}

TEST(DecompressFraming, OrbaNoLibzSelectsTheOwnEngine) {
    if (engines().size() < 2) GTEST_SKIP() << "no system zlib in this run";
    // A raw block with an incomplete literal/length code: the own decoder
    // takes it, zlib refuses it, so the result shows which engine ran.
    Bits w;
    std::vector<ClSym> syms(258 + 1, ClSym{0, 0, 0});
    syms['k'] = syms[256] = {2, 0, 0};  // two 2-bit codes
    w.put(1, 1).put(2, 2);
    raw_header(w, 1, 0, syms);
    w.code(0, 2);  // 'k'
    w.code(1, 2);  // end of block
    Bytes in = w.done();
    for (const char* v : {"1", "no", "00"}) {
        EnvGuard g("ORBA_NO_LIBZ", v);
        Decoded d = decode_framed(in, Format::raw, Engine::automatic);
        EXPECT_TRUE(d.ok && d.bytes == Bytes{'k'}) << "ORBA_NO_LIBZ=" << v;
    }
    for (const char* v : {"0", ""}) {
        EnvGuard g("ORBA_NO_LIBZ", v);
        EXPECT_FALSE(decode_framed(in, Format::raw, Engine::automatic).ok) << "ORBA_NO_LIBZ=" << v;
        EXPECT_TRUE(decode_framed(in, Format::raw, Engine::own).ok);
    }
}

TEST(DecompressFraming, UserFacingMessages) {
    const Bytes text = sample_bytes(999, 24);
    const Bytes gz = zlib_compress(text, 6, 31);
    auto message = [&](const Bytes& in, uint64_t expected) {
        try {
            parflate::detail::inflate(in.data(), in.size(), expected, Format::gzip, "gzip");
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message(gz, 1000), "gzip decode failed (corrupt, or not 1000 bytes)");
    EXPECT_EQ(message(gz, 998), "gzip decode failed (corrupt, or not 998 bytes)");
    Bytes corrupt = gz;
    corrupt[gz.size() / 2] ^= 0x55;
    EXPECT_EQ(message(corrupt, 0), "gzip decode failed (corrupt stream)");
    // A claimed size no deflate stream of this length could reach is refused
    // before anything is allocated.
    EXPECT_EQ(message(gz, uint64_t{1} << 50), "gzip decode failed (corrupt, or not 1125899906842624 bytes)");
    EXPECT_TRUE(parflate::detail::inflate(gz.data(), gz.size(), 999, Format::gzip, "gzip") == text);
    EXPECT_TRUE(parflate::detail::inflate(gz.data(), gz.size(), 0, Format::gzip, "gzip") == text);
}

}  // namespace
