/*
 * Checks how mesh documents in JSON text and BJData become a tn::Mesh, and which message comes out
 * when they cannot. Most tests build a small document, write it into a scratch folder under a name
 * whose ending selects the reader, read it back and compare the flat node, index and label lists.
 * One table holds accepted forms and another refused forms with their messages; the other tests
 * cover round trips, Base64, nulls, typed BJData arrays, element types and hostile sizes.
 * Documents count nodes from 1 and the mesh counts from 0, so expected indices are one lower than
 * those in the document rows.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "meshio/kor_jmesh.h"
#include "meshio_fixtures.h"

namespace {

using kor_test::ScratchDir;
using meshio_test::read_error;
using meshio_test::read_text;
using meshio_test::expect_same_mesh;
using meshio_test::zipped;
using nlohmann::json;

// The same mesh goes out as text and as BJData and must come back alike from both. The named
// surface is there to pin down a limit of the round trip: the writer stores it, but the mesh that
// is read has no surfaces.
TEST(JmeshReader, WhatTheWriterWritesReadsBack) {
    tn::Mesh m = meshio_test::two_tets();
    m.surfaces.push_back({"s", {0, 0, 0}, {0, 0, 0}, {}, {}, ""});
    ScratchDir dir;
    for (const char* name : {"m.jmsh", "m.bmsh"}) {
        SCOPED_TRACE(name);
        tn::write_jmesh_auto((dir / name).string(), m);
        const tn::Mesh back = tn::read_mesh((dir / name).string());
        expect_same_mesh(back, m);
        EXPECT_TRUE(back.surfaces.empty());
    }
    // Quads come back as triangle pairs when there are no triangles.
    tn::Mesh q;
    // A unit square as one quad labelled (2, 0). It is split along the diagonal from its first to
    // its third corner, so 0 1 2 3 becomes 0 1 2 and 0 2 3, and both triangles repeat the label
    // pair of the quad.
    q.nodes = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
    q.quads = {{0, 1, 2, 3}};
    q.quad_labels = {{2, 0}};
    tn::write_jmesh_auto((dir / "q.bmsh").string(), q);
    const tn::Mesh qb = tn::read_mesh((dir / "q.bmsh").string());
    EXPECT_EQ(qb.tris, (std::vector<int32_t>{0, 1, 2, 0, 2, 3}));
    EXPECT_EQ(qb.tri_labels, (std::vector<int32_t>{2, 0, 2, 0}));
}

// The forms the reader accepts, each as a small document.
TEST(JmeshReader, AcceptedFormsAsATable) {
    // The corners of a unit tetrahedron, shared by the cases that need four valid nodes for their
    // indices.
    const std::vector<double> xyz = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    const json nodes = zipped("double", {4, 3}, xyz);
    // Six values fill the 2 x 3 face array that uses this; the 99 is one byte more than the
    // declared size and must be ignored, not refused.
    const std::vector<uint8_t> seven = {1, 2, 3, 2, 3, 4, 99};
    // Lists left out of a case are expected to be empty, so a reader that fills in labels nobody
    // asked for fails too. The node count defaults to the four shared nodes.
    struct Case {
        const char* what;
        json doc;
        std::vector<int32_t> tets = {}, tet_labels = {}, tris = {}, tri_labels = {}, node_labels = {};
        size_t nodes = 4;
    };
    // Rows are 1-based with labels after the indices, and columns past the labels are dropped: the
    // tet row 1 2 3 4 9 8 gives tet 0 1 2 3 with label 9. The key decides what a row means: 1 2 3
    // 4 5 0 under MeshSurf is a quad with labels 5 0, but under MeshTri it is triangle 0 1 2 with
    // labels 4 5. Real-valued node labels are cut toward zero, so 5.9 becomes 5 and -6.9 becomes
    // -6.
    const std::vector<Case> cases = {
        {"plain MeshVertex3 and MeshTri3",
         {{"MeshVertex3", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {"MeshTri3", {{1, 2, 3}}}},
         {}, {}, {0, 1, 2}, {}, {}, 3},
        {"mesh object under the first key in key order",
         {{"b", {{"MeshNode", {{0, 0, 0}}}}}, {"a", {{"MeshNode", {{1, 1, 1}, {2, 2, 2}}}}}},
         {}, {}, {}, {}, {}, 2},
        {"mesh object in a top-level array", json::array({1, {{"MeshNode", {{0, 0, 0}}}}}), {}, {}, {}, {}, {}, 1},
        {"annotated [0, 3] nodes", {{"MeshNode", zipped("double", {0, 3}, std::vector<double>{})}},
         {}, {}, {}, {}, {}, 0},
        {"four-column MeshElem labels 1", {{"MeshNode", nodes}, {"MeshElem", {{1, 2, 3, 4}}}}, {0, 1, 2, 3}, {1}},
        {"five-column MeshTet4", {{"MeshNode", nodes}, {"MeshTet4", {{1, 2, 3, 4, 9, 8}}}}, {0, 1, 2, 3}, {9}},
        {"Data with a Value column",
         {{"MeshNode", nodes}, {"MeshElem", {{"Data", {{1, 2, 3, 4}}}, {"Properties", {{"Value", {7}}}}}}},
         {0, 1, 2, 3}, {7}},
        {"Value of the wrong length is ignored",
         {{"MeshNode", nodes}, {"MeshElem", {{"Data", {{1, 2, 3, 4}}}, {"Properties", {{"Value", {7, 8}}}}}}},
         {0, 1, 2, 3}, {1}},
        {"six-column MeshSurf is a quad", {{"MeshNode", nodes}, {"MeshSurf", {{1, 2, 3, 4, 5, 0}}}},
         {}, {}, {0, 1, 2, 0, 2, 3}, {5, 0, 5, 0}},
        {"six-column MeshTri is a triangle", {{"MeshNode", nodes}, {"MeshTri", {{1, 2, 3, 4, 5, 0}}}},
         {}, {}, {0, 1, 2}, {4, 5}},
        {"four-column MeshSurf has an inner label", {{"MeshNode", nodes}, {"MeshSurf", {{1, 2, 3, 6}}}},
         {}, {}, {0, 1, 2}, {6, 0}},
        {"MeshFace when nothing else", {{"MeshNode", nodes}, {"MeshFace", {{2, 3, 4}}}}, {}, {}, {1, 2, 3}, {}},
        {"MeshTri wins over MeshSurf", {{"MeshNode", nodes}, {"MeshTri", {{1, 2, 3}}}, {"MeshSurf", {{2, 3, 4, 9}}}},
         {}, {}, {0, 1, 2}, {}},
        {"NodeLabel replaces the fourth column",
         {{"MeshNode", {{0, 0, 0, 5}, {1, 0, 0, 6}}}, {"NodeLabel", {{8}, {9}}}}, {}, {}, {}, {}, {8, 9}, 2},
        {"fourth node column as labels", {{"MeshNode", {{0, 0, 0, 5.9}, {1, 0, 0, -6.9}}}}, {}, {}, {}, {}, {5, -6}, 2},
        {"gzip payload", {{"MeshNode", nodes}, {"MeshElem", zipped("int32", {1, 5}, std::vector<int32_t>{4, 3, 2, 1, 6}, "gzip")}},
         {3, 2, 1, 0}, {6}},
        {"uint8 payload with a spare byte",
         {{"MeshNode", nodes}, {"MeshFace", zipped("uint8", {2, 3}, seven.data(), 7)}}, {}, {}, {0, 1, 2, 1, 2, 3}, {}},
        {"uncompressed _ArrayData_",
         {{"MeshNode", {{"_ArrayType_", "double"}, {"_ArraySize_", {2, 3}}, {"_ArrayData_", {0, 0, 0, 1, 1, 1}}}}},
         {}, {}, {}, {}, {}, 2},
        {"_ArrayZipData_ as a list of bytes",
         {{"MeshNode", nodes}, {"MeshElem", [] {
               // Five int32 values make the 20 bytes compressed here. The vector becomes a JSON
               // list of numbers instead of a Base64 string, and the object names no
               // _ArrayZipType_, which the reader must accept as well.
               std::vector<int32_t> e = {1, 2, 3, 4, 5};
               const auto z = meshio_test::compress(e.data(), 20);
               return json{{"_ArrayType_", "int32"}, {"_ArraySize_", {1, 5}}, {"_ArrayZipData_", z}};
           }()}},
         {0, 1, 2, 3}, {5}},
        {"single and int16 element types",
         {{"MeshNode", zipped("single", {1, 3}, std::vector<float>{0.5f, 1.5f, 2.5f})},
          {"NodeLabel", zipped("int16", {1}, std::vector<int16_t>{-300})}},
         {}, {}, {}, {}, {-300}, 1},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tn::Mesh m;
        try {
            // Every case goes through dump() and a real file, so the text parser is tested along
            // with the array decoding.
            m = read_text(dir, "t.jmsh", c.doc.dump());
        } catch (const std::exception& e) {
            // A refusal counts against this case alone; the comparisons are skipped because the
            // mesh is still empty, and the table goes on.
            ADD_FAILURE() << e.what();
            continue;
        }
        // Nodes are stored flat, three coordinates each, so 4 nodes mean 12 values.
        EXPECT_EQ(m.nodes.size(), 3 * c.nodes);
        EXPECT_EQ(m.tets, c.tets);
        EXPECT_EQ(m.tet_labels, c.tet_labels);
        EXPECT_EQ(m.tris, c.tris);
        EXPECT_EQ(m.tri_labels, c.tri_labels);
        EXPECT_EQ(m.node_labels, c.node_labels);
    }
}

// Each document here must fail with the message paired with it. Where two things are wrong, the
// message also fixes the order of the checks: with a bad tet and a bad triangle in one file, the
// tetrahedron is reported.
TEST(JmeshReader, RefusedFormsAsATable) {
    // Only two nodes, so 1 and 2 are the valid indices in a document and a 3 is already out of
    // range.
    const json nodes = {{0, 0, 0}, {1, 0, 0}};
    // A 2 x 3 uint8 array needs six bytes, so this payload is one short.
    const std::vector<uint8_t> five = {1, 2, 3, 4, 5};
    // The data list stays empty and only the declared size varies, so the size checks alone decide
    // the outcome.
    auto annotated = [](json size) {
        return json{{"_ArrayType_", "double"}, {"_ArraySize_", size}, {"_ArrayData_", json::array()}};
    };
    // Some values are picked to slip past a weaker check. 4294967298 is 2^32 + 2 and would turn
    // into the valid index 2 if it were narrowed to 32 bits before the range check. 2^32 x 2^32
    // wraps to 0 in 64 bits. The size [2, 3, 0] has a product of 0, which agrees with the empty
    // data, yet its 2 rows of 3 columns need six values. A null index becomes NaN and has to be
    // refused before it is converted to an integer.
    const std::vector<meshio_test::ErrorCase> cases = {
        {"no mesh object", R"({"a":{"b":1}})", "no MeshNode"},
        {"empty plain MeshNode", R"({"MeshNode":[]})", "MeshNode needs 3 columns"},
        {"two-column nodes", R"({"MeshNode":[[1,2]]})", "MeshNode needs 3 columns"},
        {"three-column MeshElem", json{{"MeshNode", nodes}, {"MeshElem", {{1, 2, 3}}}}.dump(), "MeshElem needs 4 columns"},
        {"two-column faces", json{{"MeshNode", nodes}, {"MeshTri", {{1, 2}}}}.dump(),
         "mesh: a face array with fewer than 3 columns"},
        {"short NodeLabel", json{{"MeshNode", nodes}, {"NodeLabel", {1}}}.dump(), "NodeLabel does not match MeshNode"},
        {"NodePartner of 2 per node", json{{"MeshNode", nodes}, {"NodePartner", {{1, 2}, {3, 4}}}}.dump(),
         "NodePartner does not match MeshNode"},
        {"ragged rows", R"({"MeshNode":[[1,2,3],[4,5]]})", "JData: ragged array"},
        {"text in an array", R"({"MeshNode":[[1,2,"3"]]})", "JData: not a numeric array"},
        {"number as an array", R"({"MeshNode":5})", "JData: not an array"},
        {"lz4 payload", R"({"MeshNode":{"_ArrayType_":"double","_ArraySize_":[1,3],"_ArrayZipType_":"lz4","_ArrayZipData_":""}})",
         "JData: unsupported _ArrayZipType_ lz4"},
        {"no data key", R"({"MeshNode":{"_ArrayType_":"double","_ArraySize_":[1,3]}})",
         "JData: an array with no _ArrayData_ / _ArrayZipData_"},
        {"payload of a wrong type", R"({"MeshNode":{"_ArrayType_":"double","_ArraySize_":[1,3],"_ArrayZipData_":{}}})",
         "JData: _ArrayZipData_ of an unexpected type"},
        {"bad Base64", R"({"MeshNode":{"_ArrayType_":"double","_ArraySize_":[1,3],"_ArrayZipData_":"QUJDR"}})",
         "base64 decode failed"},
        {"corrupt zlib", R"({"MeshNode":{"_ArrayType_":"double","_ArraySize_":[1,3],"_ArrayZipData_":"QUJDRA=="}})",
         "zlib decode failed (corrupt stream)"},
        {"uint8 payload one byte short",
         json{{"MeshNode", zipped("uint8", {2, 3}, five.data(), 5)}}.dump(), "JData: array data shorter than its _ArraySize_"},
        {"unknown element type", json{{"MeshNode", zipped("float128", {1, 3}, five.data(), 5)}}.dump(),
         "JData: unsupported _ArrayType_ float128"},
        {"_ArrayData_ count differs", json{{"MeshNode", {{"_ArrayType_", "double"}, {"_ArraySize_", {2, 3}}, {"_ArrayData_", {1, 2, 3}}}}}.dump(),
         "JData: data does not match _ArraySize_"},
        {"text type name", R"({"MeshNode":{"_ArrayType_":5,"_ArraySize_":[1,3],"_ArrayData_":[1,2,3]}})",
         "[json.exception.type_error.302] type must be string, but is number"},
        {"text dimension", R"({"MeshNode":{"_ArrayType_":"double","_ArraySize_":["1",3],"_ArrayData_":[1,2,3]}})",
         "[json.exception.type_error.302] type must be number, but is string"},
        // Sizes from the file are checked before anything is read or reserved.
        {"negative dimension", json{{"MeshNode", annotated({-1, 3})}}.dump(),
         "JData: _ArraySize_ holds a negative or invalid dimension"},
        {"dimensions whose product overflows", json{{"MeshNode", annotated({4294967296LL, 4294967296LL, 3})}}.dump(),
         "JData: _ArraySize_ too large"},
        {"rows x columns beyond the values", json{{"MeshNode", annotated({2, 3, 0})}}.dump(),
         "JData: an array with fewer values than its rows x columns"},
        {"tet index past the nodes", json{{"MeshNode", nodes}, {"MeshElem", {{1, 2, 3, 3}}}, {"MeshTri", {{1, 2, 9}}}}.dump(),
         "a tetrahedron refers to a node out of range"},
        {"NaN tet index", json{{"MeshNode", nodes}, {"MeshElem", {{1, 2, nullptr, 1}}}}.dump(),
         "a tetrahedron refers to a node out of range"},
        {"index beyond 32 bits", json{{"MeshNode", nodes}, {"MeshTri", {{1, 2, 4294967298.0}}}}.dump(),
         "a triangle refers to a node out of range"},
        {"comment", "{\"MeshNode\":[[0,0,0]]} // note",
         "[json.exception.parse_error.101] parse error at line 1, column 24: syntax error while parsing value - invalid literal; last read: '0]]} /'; expected end of input"},
    };
    meshio_test::expect_errors("t.jmsh", cases);
}

TEST(JmeshReader, Base64SkipsLineBreaksAndStopsAtPadding) {
    EXPECT_EQ(parflate::detail::base64_decode("QQ=="), (std::vector<uint8_t>{0x41}));
    // Line breaks and blanks may fall inside a group of four characters, and whatever follows the
    // padding is not looked at.
    EXPECT_EQ(parflate::detail::base64_decode("TW\nFu\r\n TWE=trailing"), (std::vector<uint8_t>{'M', 'a', 'n', 'M', 'a'}));
    EXPECT_TRUE(parflate::detail::base64_decode(" \n").empty());
    // After two characters the padding must be two equals signs in a row; another character
    // between them is an error.
    EXPECT_THROW(parflate::detail::base64_decode("QQ=Q="), std::runtime_error);
    // One character carries only 6 bits, too few for a byte, so no amount of padding completes it.
    EXPECT_THROW(parflate::detail::base64_decode("Q==="), std::runtime_error);

    // A payload broken into lines reads like the one-line payload.
    const std::vector<double> xyz = {1, 2, 3, 4, 5, 6};
    json doc = {{"MeshNode", zipped("double", {2, 3}, xyz)}};
    // The dump escapes the line breaks and the JSON parser restores them, so the Base64 decoder
    // meets real breaks within the payload.
    doc["MeshNode"]["_ArrayZipData_"] = kor_test::break_lines(doc["MeshNode"]["_ArrayZipData_"].get<std::string>(), 4);
    ScratchDir dir;
    EXPECT_EQ(read_text(dir, "t.jmsh", doc.dump()).nodes, xyz);
}

// A missing coordinate is kept as NaN and true counts as 1; a null in an index list is refused
// instead, as the table of refused forms shows. The .json ending leads to the same reader as
// .jmsh.
TEST(JmeshReader, NullInAPlainArrayIsNaN) {
    ScratchDir dir;
    const tn::Mesh m = read_text(dir, "t.json", R"({"MeshNode":[[0,null,true]]})");
    ASSERT_EQ(m.nodes.size(), 3u);
    // NaN is unequal to itself, so comparing the whole list with an expected one could not work
    // here.
    EXPECT_TRUE(std::isnan(m.nodes[1]));
    EXPECT_EQ(m.nodes[2], 1.0);
}

// BJData N-dimensional typed arrays arrive as _ArrayType_/_ArraySize_/
// _ArrayData_ objects and read like the same document in JSON text.
TEST(JmeshReader, BjdataNdArraysReadLikeText) {
    // The coordinates are written as 0.0 and 1.5 to keep every value a floating-point number,
    // matching the declared double type.
    const json doc = {
        {"MeshNode", {{"_ArrayType_", "double"}, {"_ArraySize_", {4, 3}}, {"_ArrayData_", {0.0, 0.0, 0.0, 1.5, 0.0, 0.0, 0.0, 1.5, 0.0, 0.0, 0.0, 1.5}}}},
        {"MeshElem", {{"_ArrayType_", "int32"}, {"_ArraySize_", {2, 5}}, {"_ArrayData_", {1, 2, 3, 4, 2, 4, 3, 2, 1, 5}}}},
        {"NodeType", {{"_ArrayType_", "uint8"}, {"_ArraySize_", {4}}, {"_ArrayData_", {0, 1, 2, 3}}}}};
    // The two flags ask for counts and types in the output, which lets the library pack an
    // annotated object into one typed N-dimensional array.
    const std::vector<uint8_t> bj = json::to_bjdata(doc, true, true);
    // Guards the premise of the test: had the library written ordinary objects instead, the
    // comparison below would pass without touching the N-dimensional path.
    ASSERT_NE(std::string(bj.begin(), bj.end()).find("[$D#["), std::string::npos) << "not an N-D array";
    ScratchDir dir;
    kor_test::write_file(dir / "t.bmsh", std::string(bj.begin(), bj.end()));
    const tn::Mesh b = tn::read_mesh((dir / "t.bmsh").string());
    const tn::Mesh t = read_text(dir, "t.jmsh", doc.dump());
    expect_same_mesh(b, t);
    // The rows are 1 2 3 4 with label 2 and 4 3 2 1 with label 5.
    EXPECT_EQ(b.tets, (std::vector<int32_t>{0, 1, 2, 3, 3, 2, 1, 0}));
    EXPECT_EQ(b.tet_labels, (std::vector<int32_t>{2, 5}));
    EXPECT_EQ(b.node_types, (std::vector<int32_t>{0, 1, 2, 3}));
}

// Hostile documents end with a message, not a crash or a runaway allocation.
TEST(JmeshReader, HostileDocumentsFailFast) {
    ScratchDir dir;
    // Nesting far deeper than any mesh: as text and as BJData.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    // A parser or converter that recursed once per bracket could run out of stack on 200000
    // levels, so depth has to be limited before that.
    EXPECT_NE(read_error(dir, "deep.jmsh", "{\"MeshNode\":" + deep + "}").find("nested deeper"), std::string::npos);
    // In BJData the key is a length, here U for a one-byte integer and the value 8, followed by
    // the eight letters of MeshNode. The opening and closing brackets are the same characters as
    // in JSON, so the same nest serves both formats.
    EXPECT_NE(read_error(dir, "deep.bmsh", "{U\x08MeshNode" + deep + "}").find("nested deeper"), std::string::npos);
    const std::string arr = std::string(100, '[') + "1" + std::string(100, ']');
    // A depth of 100 is modest for a document but past the limit of 64 for one array; the message
    // is compared whole, with the path in front.
    EXPECT_EQ(read_error(dir, "deep2.jmsh", "{\"MeshNode\":" + arr + "}"), (dir / "deep2.jmsh").string() + ": JData: array nested deeper than 64 levels");

    // A payload that inflates far beyond its declared size is cut off at the
    // ceiling instead of being decoded whole.
    const std::vector<uint8_t> zeros(size_t{64} << 20, 0);
    // The declared 1 x 3 doubles take 24 bytes while the payload inflates to 64 MiB. Zeros
    // compress so well that the document itself stays small.
    json bomb = {{"MeshNode", zipped("double", {1, 3}, zeros.data(), zeros.size())}};
    // Running past the ceiling is reported with the same words as a damaged stream.
    EXPECT_EQ(read_error(dir, "bomb.jmsh", bomb.dump()), (dir / "bomb.jmsh").string() + ": zlib decode failed (corrupt stream)");

    // A truncated payload.
    std::string b64 = zipped("double", {2, 3}, std::vector<double>{1, 2, 3, 4, 5, 6})["_ArrayZipData_"];
    // 16 characters are four whole Base64 groups, so the cut payload still decodes to 12 bytes and
    // the failure comes from zlib, not from the Base64 step.
    json cut = {{"MeshNode", {{"_ArrayType_", "double"}, {"_ArraySize_", {2, 3}}, {"_ArrayZipData_", b64.substr(0, 16)}}}};
    EXPECT_EQ(read_error(dir, "cut.jmsh", cut.dump()), (dir / "cut.jmsh").string() + ": zlib decode failed (corrupt stream)");

    // A lying size over a short byte string.
    json lie = {{"MeshNode", {{"_ArrayType_", "double"}, {"_ArraySize_", {1000000000000LL, 3}},
                             {"_ArrayZipData_", zipped("double", {1}, std::vector<double>{1})["_ArrayZipData_"]}}}};
    // 10^12 rows of 3 doubles would take 24 TB. That still fits in 64 bits, so the overflow check
    // does not catch it; the size has to be held against the 8 bytes really there.
    EXPECT_EQ(read_error(dir, "lie.jmsh", lie.dump()), (dir / "lie.jmsh").string() + ": JData: array data shorter than its _ArraySize_");
}

}  // namespace

namespace {

// A .jmsh whose nodes are a zlib-packed "float32" array, as numpy and zlib
// write it (the fixture's values: 1.5, 2.25 and -3.125 on the axes; one tet
// labelled 7). The JNIfTI reader always took "float32"; the JMesh reader
// once refused it with "unsupported _ArrayType_ float32".
TEST(JmeshReader, Float32ZippedNodesAsEveryJdataReaderTakesThem) {
    const tn::Mesh m = tn::read_mesh(KOR_TESTS_DIR "/meshio/data/float32-zipped-nodes.jmsh");
    // These values are exact in single precision, so widening them to double changes nothing and
    // an exact comparison is right.
    EXPECT_EQ(m.nodes, (std::vector<double>{0, 0, 0, 1.5, 0, 0, 0, 2.25, 0, 0, 0, -3.125}));
    EXPECT_EQ(m.tets, (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(m.tet_labels, std::vector<int32_t>{7});
}

// Every element type name of the JData table reads in a .jmsh, widened to
// the same values; a name outside it is refused with its name.
TEST(JmeshReader, EveryJdataElementTypeName) {
    ScratchDir dir;
    // Only 0 and 1 occur, because they survive the conversion to each type in the table, down to
    // int8 and logical.
    const std::vector<double> xyz = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    // The tag's value is unused; its type picks the element type, so the bytes packed match the
    // width that the type name promises.
    auto nodes_as = [&](const std::string& type, auto tag) {
        using T = decltype(tag);
        std::vector<T> v(xyz.begin(), xyz.end());
        return zipped(type, {4, 3}, v);
    };
    const std::vector<std::pair<std::string, json>> cases = {
        {"single", nodes_as("single", float{})},   {"float32", nodes_as("float32", float{})},
        {"double", nodes_as("double", double{})},  {"float64", nodes_as("float64", double{})},
        {"int8", nodes_as("int8", int8_t{})},      {"uint8", nodes_as("uint8", uint8_t{})},
        {"logical", nodes_as("logical", uint8_t{})}, {"int16", nodes_as("int16", int16_t{})},
        {"uint16", nodes_as("uint16", uint16_t{})}, {"int32", nodes_as("int32", int32_t{})},
        {"uint32", nodes_as("uint32", uint32_t{})}, {"int64", nodes_as("int64", int64_t{})},
        {"uint64", nodes_as("uint64", uint64_t{})},
    };
    size_t compared = 0;
    for (const auto& [type, node_array] : cases) {
        SCOPED_TRACE(type);
        const json doc = {{"MeshNode", node_array}};
        EXPECT_EQ(read_text(dir, "t.jmsh", doc.dump()).nodes, xyz);
        ++compared;
    }
    // Keeps the table from losing a type name unnoticed.
    EXPECT_EQ(compared, 13u);
    // Two bytes per element is the right width for a half-precision number, so the refusal must
    // come from the name and not from a size mismatch.
    json bad = nodes_as("float16", uint16_t{});
    EXPECT_NE(read_error(dir, "t.jmsh", json{{"MeshNode", bad}}.dump()).find("unsupported _ArrayType_ float16"),
              std::string::npos);
}

}  // namespace
