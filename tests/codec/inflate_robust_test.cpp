// Damaged input: every truncation of small streams and random bit flips end
// in a failure or a failed check (never a crash, a hang or runaway output),
// with the system zlib run over the same inputs as a control; the fuzz
// target replays its corpus here and, when clang's libFuzzer is installed,
// runs for a bounded number of inputs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "fuzz/inflate/fuzz_inflate.cpp"
#include "inflate_support.h"
#include "support/fuzz_replay.h"
#include "support/kor_test_support.h"

namespace {

using namespace kor_inflate_test;
using orbasu::zlib::detail::max_inflated_size;

struct Sample {
    const char* name;
    Format format;
    Bytes z;
};

std::vector<Sample> samples(const Bytes& text) {
    return {
        {"zlib by zlib", Format::zlib, zlib_compress(text, 6, 15)},
        {"gzip by zlib", Format::gzip, zlib_compress(text, 9, 31)},
        {"raw by zlib, fixed codes", Format::raw, zlib_compress(text, 6, -15, Z_FIXED)},
        {"raw by zlib, sync flushes", Format::raw, zlib_compress(text, 6, -15, 0, 700)},
        {"zlib by the own compressor", Format::zlib, own_compress(text, Format::zlib, 6)},
        {"gzip by the own compressor, stored", Format::gzip, own_compress(text, Format::gzip, 0)},
    };
}

TEST(InflateRobust, EveryTruncationFails) {
    const Bytes text = sample_bytes(3000, 31);
    for (const Sample& s : samples(text)) {
        ASSERT_FALSE(s.z.empty()) << s.name;
        for (Engine e : engines()) {
            for (size_t cut = 0; cut < s.z.size(); ++cut) {
                Bytes part(s.z.begin(), s.z.begin() + cut);
                Decoded d = decode_framed(part, s.format, e);
                EXPECT_FALSE(d.ok) << s.name << " cut at " << cut << " " << engine_name(e);
                // Zero bits past the end may decode as a few more symbols,
                // never as an endless run.
                EXPECT_LE(d.bytes.size(), text.size() + 64 * 258) << s.name << " cut at " << cut;
            }
        }
    }
}

TEST(InflateRobust, RandomBitFlipsFailOrDecodeTheOriginal) {
    const Bytes text = sample_bytes(4000, 32);
    const uint32_t seed = 20261214;
    std::mt19937 rng(seed);
    for (const Sample& s : samples(text)) {
        for (Engine e : engines()) {
            for (int trial = 0; trial < 400; ++trial) {
                Bytes bad = s.z;
                int flips = 1 + static_cast<int>(rng() % 3);
                for (int k = 0; k < flips; ++k) bad[rng() % bad.size()] ^= uint8_t(1u << (rng() % 8));
                Decoded d = decode_framed(bad, s.format, e);
                // With a check value, a flip that still decodes can only be
                // one in an ignored header field (gzip MTIME, OS); raw data
                // has nothing to catch it.
                if (d.ok && s.format != Format::raw) {
                    EXPECT_TRUE(d.bytes == text) << s.name << " seed " << seed << " trial " << trial;
                }
                EXPECT_LE(d.bytes.size(), max_inflated_size(bad.size()))
                    << s.name << " seed " << seed << " trial " << trial;
            }
        }
    }
}

std::filesystem::path fuzz_dir() {
    return kor_test::tests_dir() / "fuzz" / "inflate";
}

TEST(InflateFuzz, ReplayCorpus) {
    const size_t n = kor_test::replay_corpus(fuzz_dir() / "corpus", [](const std::string& bytes) {
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
    });
    EXPECT_GT(n, 0u) << "the corpus folder is empty";
}

// A short libFuzzer run (a fixed number of inputs, not a time), in the
// plain build once: the run without the system zlib would repeat the same
// work, as the target uses the own engine only.
TEST(InflateFuzz, LibFuzzerShortRun) {
    if (const char* v = std::getenv("ORBA_NO_LIBZ"); v && *v && std::string(v) != "0")
        GTEST_SKIP() << "runs once, in the run with the system zlib allowed";
    kor_test::libfuzzer_short_run({"inflate", fuzz_dir() / "corpus", 8192, 1024}, 20000);
}

}  // namespace
