// The packing BJData document builder against the JSON library's own
// builder on the same bytes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tpm_test_util.h"
#include "volume/detail/lean_dom.h"

using PlainJson = nlohmann::json;
using tpm_test::error_of;

namespace {

// The pointer and length are passed separately, so the parser sees exactly b.size() bytes; the
// truncation test relies on that.
PlainJson lean(const std::vector<uint8_t>& b) { return tn::detail::parse_bjdata_lean(b.data(), b.size()); }

// The library's document with every binary value turned back into an array
// of unsigned integers.
PlainJson unpacked(const PlainJson& j) {
    if (j.is_binary()) {
        PlainJson a = PlainJson::array();
        // Each byte becomes an unsigned number, the form in which the library reads these arrays
        // back, so both sides can be compared with ==.
        for (uint8_t b : j.get_binary()) a.push_back(PlainJson::number_unsigned_t{b});
        return a;
    }
    if (j.is_structured()) {
        PlainJson out = j;
        // The copy is iterated while its own elements are replaced; keys and length stay the same,
        // so the iterators remain valid.
        for (auto it = out.begin(); it != out.end(); ++it) *it = unpacked(*it);
        return out;
    }
    return j;
}

// The two flags write counts, and one shared type for uniform arrays. {9, 8, 7} is then stored as
// a typed run, while {1, 2, 300} needs more than one integer type and is stored element by
// element.
std::vector<uint8_t> bj(const PlainJson& j) { return PlainJson::to_bjdata(j, true, true); }

}  // namespace

TEST(LeanDom, EqualsTheLibrarysDocumentExceptForPackedBytes) {
    std::vector<PlainJson> docs;
    docs.push_back(PlainJson::parse(R"({"a": [1, 2, 3], "b": {"c": "text", "d": null, "e": true, "f": -2.5}})"));
    docs.push_back(PlainJson::parse(R"([[1, 2], {"_ArrayData_": [4, 5]}, "x"])"));
    PlainJson nd = {{"_ArrayType_", "single"}, {"_ArraySize_", {2, 3}}, {"_ArrayZipType_", "zlib"}};
    nd["_ArrayZipData_"] = PlainJson::binary({120, 156, 0, 255, 7});
    docs.push_back({{"NIFTIHeader", {{"Dim", {2, 3}}, {"deep", {{"x", {{"_ArrayData_", {9, 8, 7}}}}}}}},
                    {"NIFTIData", nd}});
    docs.push_back({{"_ArrayData_", PlainJson::array()}, {"_ArraySize_", {1, 2, 3}}});
    docs.push_back({{"_ArrayData_", {1, 2, 300}}, {"k", 1}});
    docs.push_back({{"_ArrayData_", {1, 2.5}}});
    docs.push_back({{"_ArrayData_", {-1, 4}}});
    docs.push_back({{"_ArrayData_", {{1, 2}, {3}}}});
    docs.push_back({{"_ArrayData_", {1, {{"o", 2}}, nullptr, false, "s"}}});
    for (const PlainJson& d : docs) {
        SCOPED_TRACE(d.dump());
        const std::vector<uint8_t> bytes = bj(d);
        const PlainJson dom = PlainJson::from_bjdata(bytes);
        // The packed document must differ from the library's in nothing but the binary values,
        // which unpacked() undoes first.
        EXPECT_EQ(unpacked(lean(bytes)), dom);
    }
    // Which arrays become bytes.
    const PlainJson packed = lean(bj(docs[2]));
    EXPECT_EQ(packed["NIFTIData"]["_ArrayZipData_"], PlainJson::binary({120, 156, 0, 255, 7}));
    EXPECT_EQ(packed["NIFTIHeader"]["deep"]["x"]["_ArrayData_"], PlainJson::binary({9, 8, 7}));
    EXPECT_TRUE(packed["NIFTIHeader"]["Dim"].is_array());  // any other key stays an array
    // An empty array under this key also becomes binary, with no bytes in it.
    EXPECT_EQ(lean(bj(docs[3]))["_ArrayData_"], PlainJson::binary({}));
    EXPECT_TRUE(lean(bj(docs[1]))[1]["_ArrayData_"].is_binary());
    EXPECT_TRUE(lean(bj(PlainJson::array({1, 2})))[0].is_number());   // the document itself
    EXPECT_TRUE(lean(bj(PlainJson::parse("[[1, 2]]")))[0].is_array());  // an array in an array
    // From index 4 on, each array holds something that is no byte: 300 exceeds 255, then come 2.5,
    // -1, nested arrays and mixed values. One such element keeps the whole array unpacked.
    for (size_t k = 4; k < docs.size(); ++k) EXPECT_TRUE(lean(bj(docs[k]))["_ArrayData_"].is_array()) << k;
}

TEST(LeanDom, RepeatedKeysKeepTheLastValue) {
    // {"a": 1, "a": 2} written by hand: the library never writes a key twice.
    const std::vector<uint8_t> bytes = {'{', 'i', 1, 'a', 'U', 1, 'i', 1, 'a', 'U', 2, '}'};
    EXPECT_EQ(lean(bytes), PlainJson::parse(R"({"a": 2})"));
    EXPECT_EQ(lean(bytes), PlainJson::from_bjdata(bytes));
}

TEST(LeanDom, ParseErrorsNameTheBytePosition) {
    std::vector<uint8_t> bytes = bj({{"_ArrayZipData_", PlainJson::binary({1, 2, 3})}});
    // With counts written there is no closing marker, so the two bytes cut off are the payload
    // values 2 and 3. The array announces three bytes and only one is left.
    std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 2);
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // position itself open.
    EXPECT_EQ(error_of([&] { lean(cut); }).rfind("BJData parse error at byte ", 0), 0u);
    bytes.push_back('Z');  // a second value behind the first
    EXPECT_EQ(error_of([&] { lean(bytes); }).rfind("BJData parse error at byte ", 0), 0u);
}
