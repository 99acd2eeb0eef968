// kor_test(... ENV "A=1" "B=2"): each entry reaches the test process whole,
// an '=' or a space inside a value included.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

TEST(TestRules, EveryEnvEntryReachesTheTest) {
    EXPECT_EQ(env_or("KOR_HARNESS_FIRST", "(unset)"), "1");
    EXPECT_EQ(env_or("KOR_HARNESS_SECOND", "(unset)"), "a=b c");
}

}  // namespace
