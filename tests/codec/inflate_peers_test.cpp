// Streams written by real peers decode to the original bytes on every
// engine: the zlib library at every level, strategy and window size, with
// flushes in the middle and gzip headers carrying every optional field; the
// gzip and pigz programs; and the codec's own compressor.
#include <gtest/gtest.h>

#include <algorithm>

#include "inflate_support.h"
#include "support/kor_test_support.h"

namespace {

using namespace kor_inflate_test;

// Each test builds a compressed stream, decodes it through decode_framed on each engine that
// engines() reports, and compares the result with the source bytes or with zlib's own decode. The
// own engine is in that list on every run, the system zlib only when it binds. Many cases also
// require consumed to equal the stream length, which proves that the decoder found the end of the
// stream and read its trailer. External programs and sample files may be absent, so the tests that
// need them note each gap and skip only when nothing could run.
TEST(InflatePeers, ZlibEveryLevelStrategyAndWindow) {
    const Bytes text = sample_bytes(200000, 1);
    // The strategies force different symbol mixes: Z_HUFFMAN_ONLY emits no matches, Z_RLE only
    // matches at distance one, and Z_FIXED no dynamic code tables.
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    for (Engine e : engines()) {
        for (int level = 0; level <= 9; ++level) {
            for (int strategy : strategies) {
                Bytes z = zlib_compress(text, level, 15, strategy);
                // zlib_compress returns an empty vector when deflate cannot start or finish, so
                // this stops before a failed peer looks like a decoder fault.
                ASSERT_FALSE(z.empty());
                Decoded d = decode_framed(z, Format::zlib, e);
                EXPECT_TRUE(d.ok) << engine_name(e) << " level " << level << " strategy " << strategy;
                EXPECT_TRUE(d.bytes == text) << engine_name(e) << " level " << level;
                EXPECT_EQ(d.consumed, z.size());
            }
        }
        // Deflate refuses 8 window bits for raw and gzip framing, so 9 is the smallest size all
        // three share. The 200000-byte text exceeds even the 32 KiB window.
        for (int wbits = 9; wbits <= 15; ++wbits) {
            for (int framing : {-1, 1, 2}) {  // raw, zlib, gzip
                // zlib encodes the framing in the window bits: for wbits 9 this gives -9 for raw,
                // 9 for zlib and 25 for gzip.
                int w = framing == -1 ? -wbits : framing == 1 ? wbits : wbits + 16;
                Format f = framing == -1 ? Format::raw : framing == 1 ? Format::zlib : Format::gzip;
                Bytes z = zlib_compress(text, 9, w);
                ASSERT_FALSE(z.empty());
                Decoded d = decode_framed(z, f, e);
                EXPECT_TRUE(d.ok && d.bytes == text)
                    << engine_name(e) << " window bits " << w;
            }
        }
    }
}

TEST(InflatePeers, FlushesInTheMiddle) {
    const Bytes text = sample_bytes(300000, 2);
    struct Case {
        const char* name;
        int flush;
        // Input bytes between flushes. The last piece ends with Z_FINISH instead, so 300000 bytes
        // at 10000 each give 29 flushes, not 30.
        size_t every;
    } cases[] = {
        {"sync", Z_SYNC_FLUSH, 7777},  {"full", Z_FULL_FLUSH, 10000},
        {"partial", Z_PARTIAL_FLUSH, 5000}, {"block", Z_BLOCK, 3333},
        {"sync, tiny pieces", Z_SYNC_FLUSH, 97},
    };
    for (Engine e : engines()) {
        for (const Case& c : cases) {
            for (int level : {1, 6, 9}) {
                Bytes z = zlib_compress(text, level, 15, 0, c.every, c.flush);
                ASSERT_FALSE(z.empty()) << c.name;
                // The thread count must not change the decoded bytes.
                for (int threads : {1, 4}) {
                    Decoded d = decode_framed(z, Format::zlib, e, threads);
                    EXPECT_TRUE(d.ok && d.bytes == text)
                        << c.name << " level " << level << " " << engine_name(e);
                }
            }
        }
    }
}

TEST(InflatePeers, GzipHeaderWithEveryOptionalField) {
    const Bytes text = sample_bytes(50000, 3);
    char name[] = "volume.nii";
    char comment[] = "a comment";
    // One extra subfield: a two-byte identifier, the little-endian length 4, then four data bytes,
    // eight in all.
    Bytef extra[] = {'K', 'V', 4, 0, 1, 2, 3, 4};
    // Zeroing leaves the text flag clear. deflateSetHeader keeps only the pointer, so h and its
    // arrays must stay alive until the header is written.
    gz_header h{};
    h.name = reinterpret_cast<Bytef*>(name);
    h.comment = reinterpret_cast<Bytef*>(comment);
    h.extra = extra;
    h.extra_len = sizeof extra;
    h.hcrc = 1;
    // 31 is 15 window bits plus 16 for gzip, the only framing that accepts a header.
    Bytes z = zlib_compress(text, 6, 31, 0, 0, Z_NO_FLUSH, &h);
    ASSERT_FALSE(z.empty());
    // Byte 3 is the gzip flag byte, here 30. zlib_compress ignores the result of deflateSetHeader,
    // so this check shows that the fields were really written.
    ASSERT_EQ(z[3], 2 | 4 | 8 | 16) << "FHCRC, FEXTRA, FNAME and FCOMMENT set";
    for (Engine e : engines()) {
        Decoded d = decode_framed(z, Format::gzip, e);
        EXPECT_TRUE(d.ok) << engine_name(e);
        EXPECT_TRUE(d.bytes == text);
        EXPECT_EQ(d.name, "volume.nii");
        EXPECT_EQ(d.consumed, z.size());
    }
}

TEST(InflatePeers, GzipAndPigzPrograms) {
    kor_test::ScratchDir dir;
    const Bytes text = sample_bytes(6 << 20, 4);  // large enough for the parallel path
    kor_test::write_file(dir / "data.bin", std::string(text.begin(), text.end()));
    struct Tool {
        std::vector<std::string> argv;
    } tools[] = {
        {{"gzip", "-c", "-6", "data.bin"}},
        {{"pigz", "-c", "-p", "4", "data.bin"}},
        {{"pigz", "-c", "-i", "-p", "4", "data.bin"}},
        {{"pigz", "-c", "-z", "-p", "4", "data.bin"}},  // zlib framing
    };
    int ran = 0;
    for (const Tool& t : tools) {
        kor_test::RunResult r = kor_test::run_command(t.argv, dir.path());
        // A missing or failing program is recorded and passed over, so the other tools still run.
        // argv[2] differs between the entries of one program, which keeps the labels distinct.
        if (r.exit_code != 0) {
            kor_test::missing_case(t.argv[0] + " " + t.argv[2]);
            continue;
        }
        ++ran;
        Bytes z(r.out.begin(), r.out.end());
        // The framing follows from the arguments, so a new entry with -z needs no other change.
        bool zlib = std::find(t.argv.begin(), t.argv.end(), "-z") != t.argv.end();
        Format f = zlib ? Format::zlib : Format::gzip;
        for (Engine e : engines()) {
            for (int threads : {1, 3, 8}) {
                Decoded d = decode_framed(z, f, e, threads);
                EXPECT_TRUE(d.ok) << t.argv[0] << " " << t.argv[2] << " " << engine_name(e)
                                  << " threads " << threads;
                EXPECT_TRUE(d.bytes == text) << t.argv[0] << " " << t.argv[2];
            }
        }
    }
    if (ran == 0) KOR_SKIP_MISSING("neither gzip nor pigz on this machine");
}

// Real files: atlases and brain images that Debian packages and the shared
// samples ship as .nii.gz, against zlib's own decode.
TEST(InflatePeers, RealGzipFiles) {
    const std::string files[] = {
        kor_test::system_file("/usr/share/mricron/templates/AICHAmc.nii.gz"),
        kor_test::system_file("/usr/share/mricron/templates/HarvardOxford-cort-maxprob-thr0-1mm.nii.gz"),
        kor_test::shared_data("gray/ch2.nii.gz"),
        kor_test::shared_data("gray/mni152-2mm-t1.nii.gz"),
    };
    int seen = 0;
    for (const std::string& path : files) {
        if (path.empty()) {
            kor_test::missing_case("a sample .nii.gz");
            continue;
        }
        ++seen;
        std::string raw = kor_test::read_file(path);
        Bytes z(raw.begin(), raw.end());
        // The reference joins the members of a multi-member file, so the decoder must go on past
        // the first one to match it. An empty result means zlib refused the file.
        Bytes expect = zlib_decompress(z);
        ASSERT_FALSE(expect.empty()) << path;
        for (Engine e : engines()) {
            for (int threads : {1, 8}) {
                Decoded d = decode_framed(z, Format::gzip, e, threads);
                EXPECT_TRUE(d.ok && d.bytes == expect) << path << " " << engine_name(e);
                EXPECT_EQ(d.consumed, z.size()) << path;
            }
        }
    }
    if (seen == 0) KOR_SKIP_MISSING("no sample .nii.gz on this machine");
}

TEST(InflatePeers, OwnCompressor) {
    const Bytes text = sample_bytes(1 << 20, 5);
    for (Format f : {Format::zlib, Format::gzip, Format::raw}) {
        for (int level : {0, 1, 6, 9}) {
            // The 1 MiB input is four times the 256 KiB chunk setting, and two threads are
            // requested.
            Bytes z = own_compress(text, f, level, 2, 256 << 10);
            ASSERT_FALSE(z.empty());
            for (Engine e : engines()) {
                Decoded d = decode_framed(z, f, e, 2);
                EXPECT_TRUE(d.ok && d.bytes == text)
                    << "format " << static_cast<int>(f) << " level " << level << " " << engine_name(e);
                EXPECT_EQ(d.consumed, z.size());
            }
        }
    }
    // Empty input.
    for (Format f : {Format::zlib, Format::gzip, Format::raw}) {
        Bytes z = own_compress({}, f, 1);
        for (Engine e : engines()) {
            Decoded d = decode_framed(z, f, e);
            // The ok flag carries this check, since a failed decode could leave bytes empty too.
            EXPECT_TRUE(d.ok && d.bytes.empty()) << static_cast<int>(f) << " " << engine_name(e);
        }
    }
}

}  // namespace
