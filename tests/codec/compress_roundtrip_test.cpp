// Streams of every framing, level and thread count from both engines decode
// with the real zlib, and do not depend on the thread count.
#include <gtest/gtest.h>

#include "compress_oracle.h"

using namespace codec_test;

namespace {

const char* format_name(oz::Format f) {
    return f == oz::Format::zlib ? "zlib" : f == oz::Format::gzip ? "gzip" : "raw";
}

}  // namespace

TEST(CompressRoundTrip, EveryFormatLevelThreadsAndEngineDecodesAndIsThreadIndependent) {
    // Several chunks of mixed content so that every thread gets work.
    Bytes in = mesh_like(80000, 1);
    Bytes text = text_like(60000, 2), rnd = random_bytes(20000, 3);
    in.insert(in.end(), text.begin(), text.end());
    in.insert(in.end(), rnd.begin(), rnd.end());
    const uint64_t chunk = 32768;
    for (oz::Engine e : {oz::Engine::own, oz::Engine::automatic}) {
        for (oz::Format f : {oz::Format::zlib, oz::Format::gzip, oz::Format::raw}) {
            for (int level = 0; level <= 9; ++level) {
                SCOPED_TRACE(std::string(format_name(f)) + " level " + std::to_string(level) +
                             (e == oz::Engine::own ? " own" : " automatic"));
                Bytes one = compress(in, f, level, 1, e, chunk);
                EXPECT_EQ(zlib_decode(one, f), in);
                for (int threads : {2, 3, 8}) EXPECT_EQ(compress(in, f, level, threads, e, chunk), one) << threads;
            }
        }
    }
}
