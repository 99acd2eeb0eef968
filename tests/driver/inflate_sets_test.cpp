// The --inflate label sets: presets, the item grammar and its errors.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "inflate/kor_inflate.h"

namespace {

using I = std::vector<int32_t>;

// Returns the message of the runtime_error thrown by the parser, or "" when the text parses, so a
// wrongly accepted text shows up as a mismatch. Any other exception type escapes and fails the
// test.
std::string error_of(const std::string& text) {
    try {
        tn::parse_inflate_sets(text);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Builds the full expected message: piece is the fragment that was refused, text the whole label
// text after presets are expanded. Comparison is exact, so a change of wording in the parser must
// be made here too.
std::string bad_label(const std::string& piece, const std::string& text) {
    return "inflate: bad label '" + piece + "' in '" + text +
           "' (want [name=]L1+L2..[@L|@R][-E..], sets joined by ,)";
}

}  // namespace

TEST(InflateSets, Presets) {
    const auto white = tn::parse_inflate_sets("white");
    ASSERT_EQ(white.size(), 2u);
    EXPECT_EQ(white[0].name, "lh_white");
    EXPECT_EQ(white[1].name, "rh_white");
    for (const auto& s : white) {
        EXPECT_EQ(s.labels, (I{2, 4, 6, 7, 8, 9, 10, 11, 12}));
        EXPECT_EQ(s.excludes, I{5});
        EXPECT_EQ(s.seed, 1);
    }
    EXPECT_EQ(white[0].side, -1);
    EXPECT_EQ(white[1].side, 1);

    // Presets expand in place, two sets each, so the pial pair lands at indices 2 and 3.
    const auto four = tn::parse_inflate_sets("white,pial");
    ASSERT_EQ(four.size(), 4u);
    EXPECT_EQ(four[2].name, "lh_pial");
    EXPECT_EQ(four[3].seed, -1);
    const auto gm = tn::parse_inflate_sets("gm");
    ASSERT_EQ(gm.size(), 2u);
    EXPECT_EQ(gm[1].name, "rh_pial");
    EXPECT_EQ(gm[1].labels.front(), 1);
}

TEST(InflateSets, Grammar) {
    // Default names use the 1-based position among all sets, named ones included: the third item
    // is surface3, not surface2.
    auto s = tn::parse_inflate_sets("3,foo=4,5");
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].name, "surface1");
    EXPECT_EQ(s[1].name, "foo");
    EXPECT_EQ(s[2].name, "surface3");

    EXPECT_EQ(tn::parse_inflate_sets("2+4@l")[0].side, -1);
    EXPECT_EQ(tn::parse_inflate_sets("2-5-6")[0].excludes, (I{5, 6}));
    // The ^ seed and the - exclude may come in either order.
    for (const char* t : {"2^1-5", "2-5^1"}) {
        s = tn::parse_inflate_sets(t);
        EXPECT_EQ(s[0].seed, 1) << t;
        EXPECT_EQ(s[0].excludes, I{5}) << t;
        EXPECT_EQ(s[0].labels, I{2}) << t;
    }
    EXPECT_EQ(tn::parse_inflate_sets(" 7")[0].labels, I{7});
    // Repeated labels are kept, not merged.
    EXPECT_EQ(tn::parse_inflate_sets("2+2")[0].labels, (I{2, 2}));
    EXPECT_EQ(tn::parse_inflate_sets("2,,3").size(), 2u);
    // A hyphen before the = belongs to the name and starts no exclude.
    EXPECT_EQ(tn::parse_inflate_sets("a-b=2")[0].name, "a-b");
    // A label too large for int32_t is clamped to its maximum instead of wrapping or failing.
    EXPECT_EQ(tn::parse_inflate_sets("99999999999")[0].labels, I{2147483647});
}

TEST(InflateSets, Errors) {
    EXPECT_EQ(error_of("2+4@"), "inflate: bad side '@' in '2+4@' (want @L or @R)");
    EXPECT_EQ(error_of("2@Left"), "inflate: bad side '@Left' in '2@Left' (want @L or @R)");
    // The side must precede the excludes; after the hyphen, all of "5@L" is read as one label.
    EXPECT_EQ(error_of("2-5@L"), bad_label("5@L", "2-5@L"));
    // Trailing space is refused, although leading space is accepted.
    EXPECT_EQ(error_of("7 "), bad_label("7 ", "7 "));
    // Preset names are case-sensitive, so this falls through to label parsing.
    EXPECT_EQ(error_of("WHITE"), bad_label("WHITE", "WHITE"));
    // Each text lacks a label where one is required, so the quoted piece is empty.
    for (const char* t : {"2+", "2++3", "lh=", "@L"}) EXPECT_EQ(error_of(t), bad_label("", t)) << t;
    // The message quotes the expanded text.
    EXPECT_EQ(error_of("gm,x"), bad_label("x", std::string("lh_pial=1+2+4+6+7+8+9+10+11+12@L-5,"
                                                           "rh_pial=1+2+4+6+7+8+9+10+11+12@R-5,x")));
    EXPECT_EQ(error_of("=2"), "inflate: bad surface name in '=2'");
    EXPECT_EQ(error_of("a(b=2"), "inflate: bad surface name in 'a(b=2'");
    EXPECT_EQ(error_of(""), "inflate: no label set in ''");
    EXPECT_EQ(error_of(",,"), "inflate: no label set in ''");  // empty items add no comma
}
