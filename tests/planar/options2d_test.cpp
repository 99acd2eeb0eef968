// Options of the planar mesher set by key.
#include <gtest/gtest.h>

#include <stdexcept>

#include "planar/kor_2d.h"

namespace {

// Each row runs one key and its values through set_option2d, then compares the returned flag and
// the one field the row is about. The spellings "s_i_z_e" and "Gray_Sigma" pin that case and
// underscores in a key do not matter.
TEST(SetOption2d, KeysAndValues) {
    struct Case {
        const char* key;
        std::vector<double> values;
        bool known;
        // A plain function pointer, so a row's lambda can capture nothing; it sees only the
        // options and thresholds passed to it.
        void (*check)(const tn::Mesh2DOptions&, const std::vector<float>&);
    };
    // Integer options drop the fraction toward zero (12.9 gives 12, -3.7 gives -3) and clamp at
    // the int limit (1e30 gives 2147483647). For lsize the first value is the label and the second
    // its size: {3, 2.5} grows the list to four entries, zeros before index 3. A label of 1.4
    // becomes 1, a third value is ignored, and a lone label changes nothing yet still counts as
    // known.
    const Case cases[] = {
        {"SIZE", {2.5}, true, [](const tn::Mesh2DOptions& o, const std::vector<float>&) { EXPECT_EQ(o.size, 2.5); }},
        {"s_i_z_e", {1.5}, true, [](const tn::Mesh2DOptions& o, const std::vector<float>&) { EXPECT_EQ(o.size, 1.5); }},
        {"Gray_Sigma", {0.7}, true, [](const tn::Mesh2DOptions& o, const std::vector<float>&) { EXPECT_EQ(o.graysigma, 0.7); }},
        {"k", {4}, true, [](const tn::Mesh2DOptions& o, const std::vector<float>&) { EXPECT_EQ(o.K, 4); }},
        {"iters", {12.9}, true, [](const tn::Mesh2DOptions& o, const std::vector<float>&) { EXPECT_EQ(o.iters, 12); }},
        {"maxiters", {-3.7}, true, [](const tn::Mesh2DOptions& o, const std::vector<float>&) { EXPECT_EQ(o.iters, -3); }},
        {"repair", {1e30}, true, [](const tn::Mesh2DOptions& o, const std::vector<float>&) { EXPECT_EQ(o.repair, 2147483647); }},
        {"verbose", {0.5}, true, [](const tn::Mesh2DOptions& o, const std::vector<float>&) { EXPECT_TRUE(o.verbose); }},
        {"lsize", {3, 2.5}, true,
         [](const tn::Mesh2DOptions& o, const std::vector<float>&) { EXPECT_EQ(o.lsize, std::vector<float>({0, 0, 0, 2.5f})); }},
        {"lsize", {1.4, 4, 7}, true,
         [](const tn::Mesh2DOptions& o, const std::vector<float>&) { EXPECT_EQ(o.lsize, std::vector<float>({0, 4})); }},
        {"lsize", {5}, true, [](const tn::Mesh2DOptions& o, const std::vector<float>&) { EXPECT_TRUE(o.lsize.empty()); }},
        {"thresholds", {3, 1}, true,
         [](const tn::Mesh2DOptions&, const std::vector<float>& t) { EXPECT_EQ(t, std::vector<float>({3, 1})); }},
        {"isize", {-1, -1, 2}, true, [](const tn::Mesh2DOptions& o, const std::vector<float>&) { EXPECT_EQ(o.isize.global, 2.0f); }},
        {"q", {}, true, [](const tn::Mesh2DOptions& o, const std::vector<float>&) { EXPECT_EQ(o.size, 0); }},
        {"foo", {1}, false, [](const tn::Mesh2DOptions& o, const std::vector<float>&) { EXPECT_EQ(o.size, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        tn::Mesh2DOptions options;
        // Starts non-empty so that the thresholds row proves the old list is replaced, not
        // appended to: {3, 1} must not come out as {9, 3, 1}.
        std::vector<float> thresholds = {9};
        EXPECT_EQ(tn::set_option2d(options, thresholds, c.key, c.values, ""), c.known);
        c.check(options, thresholds);
    }
}

TEST(SetOption2d, IsizeText) {
    tn::Mesh2DOptions options;
    std::vector<float> thresholds;
    // With no numeric values the setting comes from the text argument; "1:2:0.5" ends up as three
    // consecutive floats in pairs.
    ASSERT_TRUE(tn::set_option2d(options, thresholds, "isize", {}, "1:2:0.5"));
    EXPECT_EQ(options.isize.pairs, std::vector<float>({1, 2, 0.5f}));
}

// Bad input must throw std::runtime_error with exactly this text. Label 70000 lies beyond 65535,
// the largest uint16_t image label, and the missing-value message repeats the key as the caller
// typed it.
TEST(SetOption2d, Refusals) {
    const struct {
        const char* key;
        std::vector<double> values;
        const char* message;
    } cases[] = {
        {"lsize", {-1, 2}, "korvane 2-D: lsize: bad label"},
        {"lsize", {70000, 2}, "korvane 2-D: lsize: bad label"},
        {"hmin", {}, "korvane 2-D: option 'hmin' needs a numeric value"},
        {"H_Min", {}, "korvane 2-D: option 'H_Min' needs a numeric value"},
        {"isize", {1, 1, 2}, "isize: a pair needs two different labels"},
    };
    for (const auto& c : cases) {
        tn::Mesh2DOptions options;
        std::vector<float> thresholds;
        try {
            tn::set_option2d(options, thresholds, c.key, c.values, "");
            // Reached only when the call returns normally, so a silently accepted value fails the
            // test.
            ADD_FAILURE() << "no error for " << c.key;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

}  // namespace
