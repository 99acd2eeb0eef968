// The text and numeric forms of the tissue-probability-map settings.
#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "volume/kor_tpm.h"

namespace {

// Takes any callable that works on a TpmOptions and runs it on a fresh record, so the three
// wrappers below share the catching. An empty string means that nothing was thrown.
template <class F>
std::string error_of(F f) {
    tn::TpmOptions o;
    try {
        f(o);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

std::string pair_error(const std::string& t) {
    return error_of([&](tn::TpmOptions& o) { tn::parse_tpm_pair(t, o); });
}
std::string thresh_error(const std::string& t) {
    return error_of([&](tn::TpmOptions& o) { tn::parse_tpm_thresh(t, o); });
}
std::string gap_error(const std::string& t) {
    return error_of([&](tn::TpmOptions& o) { tn::parse_tpm_gap(t, o); });
}

}  // namespace

TEST(TpmPair, GoodAndBadItems) {
    tn::TpmOptions o;
    tn::parse_tpm_pair("1:13:0.3", o);
    ASSERT_EQ(o.pairs.size(), 1u);
    EXPECT_EQ(o.pairs[0], (std::array<float, 3>{1, 13, 0.3f}));
    // The trailing comma adds one pair and the doubled comma two, which with the pair from above
    // makes the four counted below.
    tn::parse_tpm_pair("1:13:0.3,", o);
    tn::parse_tpm_pair("1:13:0.3,,2:3:0.2", o);
    EXPECT_EQ(o.pairs.size(), 4u);  // earlier pairs are kept, empty items skipped

    // Covers equal labels, both excluded ends of the threshold range, a negative label, a missing
    // field and trailing characters, even a single space. The label 4294967297 is 2^32 + 1 and
    // would pass as 1 if it were narrowed to 32 bits unchecked.
    for (const char* bad : {"1:1:0.3", "1:2:1", "1:2:0", "-1:2:0.3", "1:2:0.3x", "1:2",
                            "1:2:0.3 ", "4294967297:2:0.3"})
        EXPECT_EQ(pair_error(bad), std::string("tpm pair: bad item '") + bad +
                                       "' (want A:B:T, labels A != B, 0 < T < 1)")
            << bad;
}

TEST(TpmThresh, Text) {
    tn::TpmOptions o;
    tn::parse_tpm_thresh("0.4", o);
    EXPECT_FLOAT_EQ(o.thresh, 0.4f);
    // Reset between the forms, since a call adds to the record and does not clear what is there.
    o = {};
    // The table is indexed by label, so label 3 needs four slots. The filler 0 cannot be mistaken
    // for a given threshold, because 0 itself is refused.
    tn::parse_tpm_thresh("3:0.7", o);
    EXPECT_EQ(o.label_thresh, (std::vector<float>{0, 0, 0, 0.7f}));
    o = {};
    // The two forms mix in one text: the labelled item fills the table and the bare number sets
    // the general threshold.
    tn::parse_tpm_thresh("3:0.7,0.4", o);
    EXPECT_EQ(o.label_thresh.size(), 4u);
    EXPECT_FLOAT_EQ(o.thresh, 0.4f);

    const std::string bad_tail = "' (want T or L:T, 0 < T < 1)";
    // Stricter than the pair and gap texts: an empty item is an error here, whether it comes from
    // a trailing comma or from an empty text.
    EXPECT_EQ(thresh_error("0.4,"), "tpm thresh: bad item '" + bad_tail);
    EXPECT_EQ(thresh_error(""), "tpm thresh: bad item '" + bad_tail);
    for (const char* bad : {":0.5", "2:", "x:0.5", "2:0.5x", "1:0.3:5", "1.5", "0"})
        EXPECT_EQ(thresh_error(bad), std::string("tpm thresh: bad item '") + bad + bad_tail);
    // These items read correctly as L:T but are out of range, so they get another message.
    // 4294967301 is 2^32 + 5 and must not wrap to label 5.
    for (const char* range : {"-1:0.5", "65535:0.5", "2:1.0", "2:0", "4294967301:0.5"})
        EXPECT_EQ(thresh_error(range), "tpm thresh: want label >= 0 and 0 < threshold < 1")
            << range;
    // Passes as a double, though it is stored as the float 1.
    o = {};
    tn::parse_tpm_thresh("0.999999999", o);
    EXPECT_EQ(o.thresh, 1.0f);
}

// The count of numbers selects the form: one is the general threshold, an even count is label and
// threshold pairs, and a larger odd count is refused.
TEST(TpmThresh, Numbers) {
    tn::TpmOptions o;
    tn::set_tpm_thresh({0.3}, o);
    EXPECT_FLOAT_EQ(o.thresh, 0.3f);
    tn::set_tpm_thresh({2.4, 0.3}, o);
    EXPECT_EQ(o.label_thresh, (std::vector<float>{0, 0, 0.3f}));
    // An empty list is accepted and changes nothing, so the three slots from the call above
    // remain.
    tn::set_tpm_thresh({}, o);
    EXPECT_EQ(o.label_thresh.size(), 3u);

    auto err = [](std::vector<double> v) {
        return error_of([&](tn::TpmOptions& t) { tn::set_tpm_thresh(v, t); });
    };
    EXPECT_EQ(err({1, 0.3, 2}), "tpm thresh: want one threshold or (label, threshold) pairs");
    EXPECT_EQ(err({1.5}), "tpm thresh: want 0 < threshold < 1");
    EXPECT_EQ(err({-1, 0.5}), "tpm thresh: want label >= 0 and 0 < threshold < 1");
    EXPECT_EQ(err({65535, 0.5}), "tpm thresh: want label >= 0 and 0 < threshold < 1");
    // Converting a double this large to an integer is undefined in C++, so the label's range has
    // to be checked while it is still a double.
    EXPECT_EQ(err({1e300, 0.5}), "tpm thresh: want label >= 0 and 0 < threshold < 1");
}

TEST(TpmGap, GoodAndBadItems) {
    tn::TpmOptions o;
    tn::parse_tpm_gap("1:3:13:0.5", o);
    tn::parse_tpm_gap("1:3:13+14:0.5,", o);
    // A label repeated inside the C list is accepted and kept twice; the distinctness rule is
    // about A, B and the C labels against A and B.
    tn::parse_tpm_gap("1:3:13+13:0.5", o);
    ASSERT_EQ(o.gaps.size(), 3u);
    EXPECT_EQ(o.gaps[0].a, 1);
    EXPECT_EQ(o.gaps[0].b, 3);
    EXPECT_EQ(o.gaps[0].c, (std::vector<int32_t>{13}));
    EXPECT_FLOAT_EQ(o.gaps[0].d, 0.5f);
    EXPECT_EQ(o.gaps[1].c, (std::vector<int32_t>{13, 14}));
    EXPECT_EQ(o.gaps[2].c, (std::vector<int32_t>{13, 13}));

    // Among these, 1:3:1 and 1:3:3 repeat A or B as C, 13+ leaves an empty label after the plus,
    // and 4294967309 is 2^32 + 13, which would wrap to 13.
    for (const char* bad : {"1:3:0.5", "1:3::0.5", "1:3:13+:0.5", "1:3:1:0.5", "1:3:3:0.5",
                            "1:3:13:0", "1:1:13:0.5", "1:3:13:0.5mm", "-1:3:13:0.5", "x",
                            "1:3:4294967309:0.5"})
        EXPECT_EQ(gap_error(bad), std::string("tpm gap: bad item '") + bad +
                                      "' (want A:B:C[+C..]:D, labels A, B, C distinct, D > 0 mm)")
            << bad;
}
