/*
 * Runs korvane with --version and checks its exit code and exact output.
 */
#include <gtest/gtest.h>

#include "support/kor_test_support.h"

TEST(Version, PrintsNameAndVersion) {
    auto r = kor_test::run_korvane({"--version"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "korvane 0.5.0\n");
}
