// The progress printer: direct printing, the host's writer, and the
// truncation of long lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "pool/log.h"
#include "support/kor_test_support.h"

namespace {

// Holds the last text only, since capture_log overwrites it; g_calls shows how many came.
std::string g_seen;
int g_calls = 0;

void capture_log(const char* text) {
    g_seen = text;
    ++g_calls;
}

// Takes the writer away when the test leaves, an early return from an ASSERT included; without it
// later tests would still print into capture_log.
struct WriterReset {
    ~WriterReset() { tn::set_log_writer(nullptr); }
};

}  // namespace

TEST(Log, PrintsStraightWithoutAWriter) {
    testing::internal::CaptureStderr();
    // %*s with width 2 and an empty string prints two spaces, and %.0f rounds 3.4 to 3.
    const int n = tn::log_fprintf(stderr, "[%s]%*s%zu nodes  (%.0f ms)\n", "seed", 2, "",
                                  size_t(12), 3.4);
    const std::string got = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, "[seed]  12 nodes  (3 ms)\n");
    EXPECT_EQ(n, int(got.size()));
}

TEST(Log, WriterTakesTheStandardStreamsOnly) {
    WriterReset reset;
    g_calls = 0;
    tn::set_log_writer(capture_log);
    testing::internal::CaptureStderr();
    // Through the writer the count is still that of the formatted text: 16 characters with the
    // newline.
    EXPECT_EQ(tn::log_fprintf(stderr, "[opt]   %d moves\n", 7), 16);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(g_seen, "[opt]   7 moves\n");
    tn::log_fprintf(stdout, "%s", "out");
    EXPECT_EQ(g_seen, "out");
    EXPECT_EQ(g_calls, 2);

    // Any other stream is printed to directly.
    kor_test::ScratchDir dir;
    const auto path = dir / "log.txt";
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(tn::log_fprintf(f, "%lld\n", 42LL), 3);
    std::fclose(f);
    EXPECT_EQ(kor_test::read_file(path), "42\n");
    EXPECT_EQ(g_calls, 2);

    // Removing the writer restores direct printing.
    tn::set_log_writer(nullptr);
    testing::internal::CaptureStderr();
    tn::log_fprintf(stderr, "x\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "x\n");
    EXPECT_EQ(g_calls, 2);
}

TEST(Log, LongTextIsCutForTheWriterButCountedWhole) {
    WriterReset reset;
    tn::set_log_writer(capture_log);
    const std::string long_text(10000, 'a');
    // The return value counts the whole text, as fprintf does, while the writer gets the first
    // 8191 characters, which with the closing zero fill 8192 bytes.
    EXPECT_EQ(tn::log_fprintf(stderr, "%s", long_text.c_str()), 10000);
    EXPECT_EQ(g_seen, std::string(8191, 'a'));
}
