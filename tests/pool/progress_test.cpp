// The progress watch of long stages: its lines come every period with the
// stage's last status, stop when the watch ends, and never come when the
// run is not verbose.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "pool/progress.h"

namespace {

std::mutex g_mutex;
std::string g_text;

void keep(const char* text) {
    const std::lock_guard<std::mutex> lock(g_mutex);
    g_text += text;
}

std::string taken() {
    const std::lock_guard<std::mutex> lock(g_mutex);
    std::string t;
    t.swap(g_text);
    return t;
}

size_t lines(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

}  // namespace

TEST(Progress, LinesComeEveryPeriodWithTheLastStatus) {
    using namespace std::chrono_literals;
    tn::set_log_writer(keep);
    taken();
    {
        tn::ProgressWatch watch("[tess] ", true, 40ms);
        tn::progress_status("repair round 2");
        std::this_thread::sleep_for(150ms);
    }
    const std::string text = taken();
    EXPECT_GE(lines(text), 2u) << text;
    EXPECT_LE(lines(text), 4u) << text;
    EXPECT_EQ(text.rfind("[tess]  still working, 0 s: repair round 2\n", 0), 0u) << text;
    std::this_thread::sleep_for(100ms);  // the watch has ended: nothing more
    EXPECT_EQ(taken(), "");

    {  // not verbose: silent; a fresh watch starts without the old status
        tn::ProgressWatch quiet("[grid] ", false, 20ms);
        std::this_thread::sleep_for(80ms);
    }
    EXPECT_EQ(taken(), "");
    {
        tn::ProgressWatch watch("[opt]  ", true, 30ms);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(taken().rfind("[opt]   still working, 0 s\n", 0), 0u);
    tn::set_log_writer(nullptr);
}
