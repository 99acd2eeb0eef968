// Interface sizes: the text form of --isize and the numeric triples.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "particles/kor_isize.h"

namespace {

using F = std::vector<float>;

// Returns the message parse throws for the text, or an empty string when the text is taken. Each
// call starts from fresh sizes, so one case cannot colour the next; an exception of another type
// passes through and fails the test.
std::string parse_error(const std::string& text) {
    tn::InterfaceSizes s;
    try {
        s.parse(text);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(InterfaceSizes, TextForms) {
    tn::InterfaceSizes s;
    s.parse("2");
    EXPECT_FLOAT_EQ(s.global, 2);

    // parse adds to the sizes already held, so they are emptied before each new form.
    s = {};
    s.parse("0:2,3:4:1.5");
    EXPECT_EQ(s.by_label, F{2});
    // Pairs lie flat as a, b, size: one pair takes three floats.
    EXPECT_EQ(s.pairs, (F{3, 4, 1.5f}));

    s = {};
    // 4:3 is kept with the lower label first, as 3, 4, which is why 3:4 finds it and replaces its
    // size.
    s.parse("4:3:1");
    s.parse("3:4:2");  // the same pair, replaced
    EXPECT_EQ(s.pairs, (F{3, 4, 2}));

    for (const char* any : {"-1:2", "-1:-1:2"}) {
        s = {};
        s.parse(any);
        EXPECT_FLOAT_EQ(s.global, 2) << any;
    }
    s = {};
    s.parse("3:-1:2");
    // The -1 in second place makes this a size for label 3 alone. The list is indexed by label, so
    // it grows to four entries and the unset ones below hold 0.
    EXPECT_EQ(s.by_label, (F{0, 0, 0, 2}));
    s = {};
    s.parse("2.7:1");  // labels are cut toward zero
    EXPECT_EQ(s.by_label, (F{0, 0, 1}));
    s = {};
    s.parse(" 1e0:0.5");  // every part a full number
    EXPECT_EQ(s.by_label, (F{0, 0.5f}));
}

TEST(InterfaceSizes, TextErrors) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"-1:3:2", "isize: bad label"},
        {"70000:1", "isize: bad label"},
        {"1:70000:1", "isize: bad label"},
        {"5:5:1", "isize: a pair needs two different labels"},
        {"2,", "isize: bad item '' (want H, L:H or A:B:H)"},
        {"", "isize: bad item '' (want H, L:H or A:B:H)"},
        {"1,,2", "isize: bad item '' (want H, L:H or A:B:H)"},
        {"a:2", "isize: bad item 'a:2' (want H, L:H or A:B:H)"},
        {"1:2:3:4", "isize: bad item '1:2:3:4' (want H, L:H or A:B:H)"},
        {"1:", "isize: bad item '1:' (want H, L:H or A:B:H)"},
        {"2mm", "isize: bad item '2mm' (want H, L:H or A:B:H)"},
        {"0", "isize: sizes must be > 0"},
        {"1:-2", "isize: sizes must be > 0"},
        {"nan", "isize: sizes must be > 0"},
    };
    for (const auto& [text, msg] : cases) EXPECT_EQ(parse_error(text), msg) << text;

    // Items before the bad one stay applied.
    tn::InterfaceSizes s;
    // 3 sets the global size and 1:2 the entry of label 1; only then does x throw.
    EXPECT_THROW(s.parse("3,1:2,x"), std::runtime_error);
    EXPECT_FLOAT_EQ(s.global, 3);
    EXPECT_EQ(s.by_label, (F{0, 2}));
}

TEST(InterfaceSizes, Triples) {
    tn::InterfaceSizes s;
    s.add_triples({-1, -1, 2});
    EXPECT_FLOAT_EQ(s.global, 2);
    s.add_triples({2.7, -1, 1});
    EXPECT_EQ(s.by_label, (F{0, 0, 1}));
    // 5, 1 comes out as 1, 5, the same order the text form keeps.
    s.add_triples({5, 1, 0.5});
    EXPECT_EQ(s.pairs, (F{1, 5, 0.5f}));
    // An empty list adds nothing: three floats are still one pair.
    s.add_triples({});
    EXPECT_EQ(s.pairs.size(), 3u);

    auto error = [](std::vector<double> v) -> std::string {
        tn::InterfaceSizes t;
        try {
            t.add_triples(v);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(error({1, 2, 3, 4}), "isize wants (a, b, size) triples (-1 = any)");
    EXPECT_EQ(error({1e12, 2, 0}), "isize: sizes must be > 0");  // size is tested first
    EXPECT_EQ(error({1e12, 2, 1}), "isize: bad label");
    EXPECT_EQ(error({-1, 3, 1}), "isize: bad label");
    EXPECT_EQ(error({4, 4, 1}), "isize: a pair needs two different labels");
}
