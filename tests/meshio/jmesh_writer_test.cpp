/*
 * Checks what the JMesh writer puts into a file and how it behaves when it cannot write one.
 * Content tests write a mesh, parse the text with an order-keeping JSON type and compare keys,
 * shapes and values, in one case through Python so that the reader is not the only judge. The
 * others cover compression settings, refused label lists, output paths, failed writes and replaced
 * files. The command flags and the environment belong to the whole process, so each test that
 * changes them has to put them back.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "meshio/kor_jmesh.h"
#include "meshio_fixtures.h"

namespace {

using kor_test::ScratchDir;
using nlohmann::ordered_json;

// Writes the mesh as text and parses it without the project's reader. The ordered type keeps keys
// as they stand in the file, which the key-order checks rely on. The file stays in the folder as
// m.jmsh, where a test may read it again, and the next call replaces it.
ordered_json written(const ScratchDir& dir, const tn::Mesh& m) {
    const auto p = dir / "m.jmsh";
    tn::write_jmesh(p.string(), m, false);
    return ordered_json::parse(kor_test::read_file(p));
}

// Lists the keys in file order, so comparing the result checks order and completeness at once.
std::vector<std::string> keys_of(const ordered_json& o) {
    std::vector<std::string> k;
    for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
    return k;
}

// Sets an environment variable for one scope and restores the earlier state on leaving it, also
// when an exception ends the scope. The change is visible to the whole process meanwhile.
class ScopedEnv {
public:
    // A null value removes the variable for the scope. The name is kept as a pointer, so it must
    // outlive the object; string literals do.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old text is copied before the change, since setenv may invalidate the pointer that
        // getenv returned.
        if (const char* old = std::getenv(name)) old_ = old, had_ = true;
        if (value) setenv(name, value, 1); else unsetenv(name);
    }
    ~ScopedEnv() {
        // A variable that was not set before is removed again, not left behind as an empty string.
        if (had_) setenv(name_, old_.c_str(), 1); else unsetenv(name_);
    }
private:
    const char* name_;
    std::string old_;
    // Tells a variable that was unset from one that was set to an empty text.
    bool had_ = false;
};

// Tets take precedence over quads, and quads are written when there are neither tets nor
// triangles. A per-node list appears only if its length fits the node count. That is why the empty
// mesh, with 0 nodes and 0 labels, still gets NodeLabel, NodeType and NodePartner, while four
// unlabelled nodes get none of them.
TEST(JmeshWriter, KeysAndShapesFollowTheMeshContents) {
    struct Case {
        const char* what;
        tn::Mesh mesh;
        std::vector<std::pair<std::string, std::vector<int64_t>>> arrays;  // key and _ArraySize_ in order
    };
    // Has no tet labels, yet MeshElem is expected with five columns: the label column is always
    // present for tets and filled with a default.
    tn::Mesh tets_only;
    tets_only.nodes = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    tets_only.tets = {0, 1, 2, 3};
    tn::Mesh surface = meshio_test::two_tets();
    surface.tets.clear();
    surface.tet_labels.clear();
    surface.node_labels.clear();
    surface.node_types.clear();
    surface.node_partners.clear();
    // The tet and triangle labels stay in place although their elements are gone. Leftover lists
    // of this kind are neither written nor refused.
    tn::Mesh points = meshio_test::two_tets();
    points.tets.clear();
    points.tris.clear();
    // Four labels for five nodes: a node list that does not fit is left out, in contrast to
    // element labels, where a wrong length is an error.
    tn::Mesh short_labels = points;
    short_labels.node_labels.pop_back();
    tn::Mesh tets_and_quads = tets_only;
    tets_and_quads.quads = {{0, 1, 2, 3}};
    tn::Mesh quads = tets_only;
    quads.tets.clear();
    quads.quads = {{0, 1, 2, 3}, {3, 2, 1, 0}};
    tn::Mesh labelled_quads = quads;
    labelled_quads.quad_labels = {{1, 0}, {2, 1}};
    // With named surfaces and no nodes of its own, the mesh gets no node keys at all, not even an
    // empty MeshNode.
    tn::Mesh gifti_only;
    gifti_only.tets = {0, 1, 2, 3};
    gifti_only.surfaces.push_back({"s", {0, 0, 0}, {}, {}, {}, ""});

    std::vector<Case> cases = {
        {"tets without labels", tets_only, {{"MeshNode", {4, 3}}, {"MeshElem", {1, 5}}}},
        {"labelled surface", surface, {{"MeshNode", {5, 3}}, {"MeshTri", {3, 5}}}},
        {"node set", points,
         {{"MeshNode", {5, 3}}, {"NodeLabel", {5}}, {"NodeType", {5}}, {"NodePartner", {5, 3}}}},
        {"one node label short", short_labels,
         {{"MeshNode", {5, 3}}, {"NodeType", {5}}, {"NodePartner", {5, 3}}}},
        {"tets and quads", tets_and_quads, {{"MeshNode", {4, 3}}, {"MeshElem", {1, 5}}}},
        {"quads", quads, {{"MeshNode", {4, 3}}, {"MeshSurf", {2, 4}}}},
        {"labelled quads", labelled_quads, {{"MeshNode", {4, 3}}, {"MeshSurf", {2, 6}}}},
        {"named surfaces, no nodes", gifti_only, {{"MeshElem", {1, 5}}}},
        {"empty", tn::Mesh{},
         {{"MeshNode", {0, 3}}, {"NodeLabel", {0}}, {"NodeType", {0}}, {"NodePartner", {0, 3}}}},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ordered_json doc = written(dir, c.mesh);
        // The header comes first and the two GIFTI keys come last, with the mesh arrays between
        // them in a fixed order.
        std::vector<std::string> want = {"_DataInfo_"};
        for (const auto& [key, dims] : c.arrays) want.push_back(key);
        if (!c.mesh.surfaces.empty()) want.insert(want.end(), {"GIFTIHeader", "GIFTIData"});
        EXPECT_EQ(keys_of(doc), want);
        for (const auto& [key, dims] : c.arrays) {
            const ordered_json& a = doc[key];
            EXPECT_EQ(keys_of(a), (std::vector<std::string>{"_ArrayType_", "_ArraySize_", "_ArrayZipType_",
                                                            "_ArrayZipSize_", "_ArrayZipData_"}));
            EXPECT_EQ(a["_ArraySize_"].get<std::vector<int64_t>>(), dims) << key;
            // _ArrayZipSize_ holds the element count as a single row, so a 5 x 3 array is expected
            // to give [1, 15].
            int64_t n = 1;
            for (int64_t d : dims) n *= d;
            EXPECT_EQ(a["_ArrayZipSize_"], ordered_json({1, n})) << key;
            EXPECT_EQ(a["_ArrayZipType_"], "zlib");
            // Coordinates are the only doubles among the top-level arrays; indices, labels, types
            // and partners are int32.
            EXPECT_EQ(a["_ArrayType_"], key == "MeshNode" ? "double" : "int32");
        }
    }
}

TEST(JmeshWriter, HeaderAndNamedSurfacesAreWrittenAsJgifti) {
    tn::Mesh m = meshio_test::two_tets();
    // The members follow in the order name, vertices, faces, properties, metadata, link.
    tn::Mesh::NamedSurface white{"white", {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2},
                                 {{"SulcalDepth", {1, 2, 3}}, {"Curvature", {0, 0.5, 1}}},
                                 {{"Hemisphere", "left"}}, ""};
    // Shares the triangles of the first surface: the face list is empty and a link path stands in
    // for it. The metadata is cleared as well, to see what an empty set looks like.
    tn::Mesh::NamedSurface inflated = white;
    inflated.name = "white_inflated";
    inflated.faces.clear();
    inflated.metadata.clear();
    inflated.link = "$.GIFTIData.white.MeshTri3.Data";
    m.surfaces = {white, inflated};
    ScratchDir dir;

    // The flags are kept between writes, so they are cleared first; the expected header has no
    // CommandFlags key at all.
    tn::set_jmesh_flags({});
    ordered_json doc = written(dir, m);
    EXPECT_EQ(doc["_DataInfo_"], ordered_json::parse(R"({"JMeshVersion":"0.5","Comment":"generated by korvane"})"));
    EXPECT_EQ(doc["GIFTIHeader"], ordered_json::parse(R"({"Version":"1.0","MetaData":{"LengthUnit":"mm"}})"));
    const ordered_json& g = doc["GIFTIData"];
    EXPECT_EQ(keys_of(g), (std::vector<std::string>{"white", "white_inflated"}));
    EXPECT_EQ(keys_of(g["white"]["MeshVertex3"]), (std::vector<std::string>{"_DataInfo_", "Data", "Properties"}));
    EXPECT_EQ(g["white"]["MeshVertex3"]["_DataInfo_"], ordered_json::parse(R"({"MetaData":{"Hemisphere":"left"}})"));
    // Empty metadata is still written, as an empty object.
    EXPECT_EQ(g["white_inflated"]["MeshVertex3"]["_DataInfo_"], ordered_json::parse(R"({"MetaData":{}})"));
    // Properties keep the order in which the mesh lists them; sorting would put Curvature first.
    EXPECT_EQ(keys_of(g["white"]["MeshVertex3"]["Properties"]),
              (std::vector<std::string>{"SulcalDepth", "Curvature"}));
    // A property is a one-dimensional array with one value per vertex, here 3.
    EXPECT_EQ(g["white"]["MeshVertex3"]["Properties"]["Curvature"]["_ArraySize_"], ordered_json({3}));
    EXPECT_EQ(g["white"]["MeshTri3"]["Data"]["_ArraySize_"], ordered_json({1, 3}));
    // The link takes the place of the array, so the shared faces are stored once.
    EXPECT_EQ(g["white_inflated"]["MeshTri3"],
              ordered_json::parse(R"({"Data":{"_DataLink_":"$.GIFTIData.white.MeshTri3.Data"}})"));

    tn::set_jmesh_flags({"--mode", "mesh", "--size", "2"});
    doc = written(dir, m);
    EXPECT_EQ(doc["_DataInfo_"]["CommandFlags"], ordered_json({"--mode", "mesh", "--size", "2"}));
    // Without this, the flags would show up in the header of files written by later tests.
    tn::set_jmesh_flags({});
}

// python3's json, base64 and zlib decode every array to the mesh's values,
// with node indices 1-based and labels as stored.
TEST(JmeshWriter, ArraysDecodeIndependentlyWithPython) {
    tn::Mesh m = meshio_test::two_tets();
    // Two vertices and the degenerate face 0 1 1 are enough here, because only the stored numbers
    // matter.
    m.surfaces.push_back({"s", {0, 0, 0, 1, 2, 3}, {0, 1, 1}, {{"Curvature", {0.25, -4}}}, {}, ""});
    ScratchDir dir;
    tn::write_jmesh((dir / "m.jmsh").string(), m, false);
    // With validate=True Python refuses characters outside the Base64 alphabet, so a line break in
    // the payload would fail the script. The < in the format fixes little-endian order without
    // padding, and the length check ties the unpacked bytes to _ArraySize_.
    const std::string script = R"PY(
import base64, json, struct, sys, zlib
doc = json.load(open(sys.argv[1]))
def arr(a):
    raw = zlib.decompress(base64.b64decode(a["_ArrayZipData_"], validate=True))
    fmt = {"double": "d", "int32": "i"}[a["_ArrayType_"]]
    n = 1
    for d in a["_ArraySize_"]: n *= d
    assert a["_ArrayZipSize_"] == [1, n]
    assert len(raw) == n * struct.calcsize(fmt)
    return list(struct.unpack("<%d%s" % (n, fmt), raw))
out = {k: arr(doc[k]) for k in ["MeshNode", "MeshElem", "MeshTri", "NodeLabel", "NodeType", "NodePartner"]}
s = doc["GIFTIData"]["s"]
out["s.vertices"] = arr(s["MeshVertex3"]["Data"])
out["s.faces"] = arr(s["MeshTri3"]["Data"])
out["s.curv"] = arr(s["MeshVertex3"]["Properties"]["Curvature"])
print(json.dumps(out))
)PY";
    const auto r = kor_test::run_python(script, {(dir / "m.jmsh").string()});
    // Stops here on failure, since parsing the output of a failed script would only hide the error
    // text printed with this check.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const nlohmann::json got = nlohmann::json::parse(r.out);
    EXPECT_EQ(got["MeshNode"].get<std::vector<double>>(), m.nodes);
    // Two rows of four 1-based indices and a label: 1 2 3 4 with label 3, and 2 3 4 5 with label
    // 7.
    EXPECT_EQ(got["MeshElem"].get<std::vector<int>>(), (std::vector<int>{1, 2, 3, 4, 3, 2, 3, 4, 5, 7}));
    // Rows of three indices and a label pair, so 1 3 2 3 0 is the triangle 0 2 1 with labels 3 and
    // 0.
    EXPECT_EQ(got["MeshTri"].get<std::vector<int>>(),
              (std::vector<int>{1, 3, 2, 3, 0, 1, 2, 4, 3, 0, 2, 5, 3, 7, 0}));
    EXPECT_EQ(got["NodeLabel"].get<std::vector<int>>(), m.node_labels);
    EXPECT_EQ(got["NodeType"].get<std::vector<int>>(), m.node_types);
    // Partners are compared without an offset: the 1-based shift applies to element indices only.
    EXPECT_EQ(got["NodePartner"].get<std::vector<int>>(), m.node_partners);
    EXPECT_EQ(got["s.vertices"].get<std::vector<double>>(), m.surfaces[0].vertices);
    EXPECT_EQ(got["s.faces"].get<std::vector<int>>(), (std::vector<int>{1, 2, 2}));
    EXPECT_EQ(got["s.curv"].get<std::vector<double>>(), (std::vector<double>{0.25, -4}));
}

TEST(JmeshWriter, Base64PaddingFollowsTheStreamLength) {
    // One byte left over gives two characters and two equals signs, two bytes give three
    // characters and one, and a full group of three gives no padding. The last input needs its
    // explicit length because it ends in a zero byte.
    const struct { std::string in, out; } cases[] = {
        {"", ""}, {"M", "TQ=="}, {"Ma", "TWE="}, {"Man", "TWFu"}, {"Many", "TWFueQ=="},
        {std::string("\xff\xfe\x00", 3), "//4A"}};
    for (const auto& c : cases) {
        EXPECT_EQ(orbasu::zlib::detail::base64_encode(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size()), c.out);
        // The encoder and the decoder are separate implementations, so the round trip checks that
        // they agree.
        const auto back = parflate::detail::base64_decode(c.out);
        EXPECT_EQ(std::string(back.begin(), back.end()), c.in);
    }
}

TEST(JmeshWriter, BinaryOutputOnlyForALowerCaseBmshEnding) {
    const tn::Mesh m = meshio_test::two_tets();
    ScratchDir dir;
    for (const char* name : {"a.bmsh", "a.BMSH", "a.jmsh", "a"}) {
        const auto p = dir / name;
        tn::write_jmesh_auto(p.string(), m);
        const std::string bytes = kor_test::read_file(p);
        // The ending is matched exactly; a.BMSH gets JSON text.
        const bool binary = std::string(name) == "a.bmsh";
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. A BJData object opens with its count marker, JSON text with the first key.
        EXPECT_EQ(bytes.rfind(binary ? "{#" : "{\"_DataInfo_\"", 0), 0u) << name;
        if (binary) {
            // In BJData the compressed bytes follow the key as a typed uint8 array, without
            // Base64.
            EXPECT_NE(bytes.find("_ArrayZipData_[$U#"), std::string::npos);
        } else {
            // The text is a single line with no line break at the end either.
            EXPECT_EQ(bytes.find('\n'), std::string::npos);
        }
    }
}

// The compressed bytes depend on the level, never on the thread count; level
// 0 (also from a text that is no number) stores.
TEST(JmeshWriter, CompressionSettingsComeFromTheEnvironment) {
    tn::Mesh big;
    big.nodes.resize(3 * 400000);
    // 1.2 million doubles, 9.6 MB, in a pattern that repeats every 977 values, so compressed and
    // stored output differ widely in size.
    for (size_t i = 0; i < big.nodes.size(); ++i) big.nodes[i] = static_cast<double>(i % 977) * 0.5;
    ScratchDir dir;
    auto write = [&](const char* level, const char* threads) {
        // Both settings last until the lambda returns, which covers the write; a null argument
        // removes the variable so that the default applies.
        ScopedEnv l("PARFLATE_LEVEL", level), t("PARFLATE_THREADS", threads);
        tn::write_jmesh((dir / "big.bmsh").string(), big, true);
        return kor_test::read_file(dir / "big.bmsh");
    };
    const std::string one = write(nullptr, "1"), many = write(nullptr, "4");
    EXPECT_EQ(one, many);
    const std::string stored = write("abc", nullptr);
    // Stored data cannot be smaller than the raw 8 bytes per value, and the document around it
    // adds a little more.
    EXPECT_GT(stored.size(), big.nodes.size() * 8);
    EXPECT_LT(one.size(), stored.size() / 4);
    EXPECT_EQ(write("0", "3"), stored);
    // The file left by the last write is the stored one, so this also shows that the reader takes
    // uncompressed zlib streams.
    const tn::Mesh back = tn::read_mesh((dir / "big.bmsh").string());
    EXPECT_EQ(back.nodes, big.nodes);
}

TEST(JmeshWriter, WriteFailuresNameThePath) {
    ScratchDir dir;
    const std::string bad = (dir / "no-such-folder" / "m.jmsh").string();
    try {
        tn::write_jmesh_auto(bad, meshio_test::two_tets());
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        // The message carries the path as given and the system's reason, so a user can tell a
        // missing folder from missing permission.
        EXPECT_EQ(std::string(e.what()), "cannot open for writing: " + bad + " (No such file or directory)");
    }
    // A full device: the system's reason, not a bare "write failed".
    if (std::filesystem::exists("/dev/full")) {
        // This device accepts opening but fails each write for lack of space, which reaches the
        // error path after the file is open.
        try {
            tn::write_jmesh_auto("/dev/full", meshio_test::two_tets());
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "write failed: /dev/full (No space left on device)");
        }
    }
    // Invalid UTF-8 cannot go into JSON text; BJData carries it unchanged.
    tn::set_jmesh_flags({"caf\xe9"});
    // The flags end up in the document header, so a single Latin-1 byte there is enough to make
    // the JSON library refuse the whole text.
    EXPECT_THROW(tn::write_jmesh((dir / "u.jmsh").string(), tn::Mesh{}, false), nlohmann::json::type_error);
    tn::write_jmesh((dir / "u.bmsh").string(), tn::Mesh{}, true);
    EXPECT_NE(kor_test::read_file(dir / "u.bmsh").find("caf\xe9"), std::string::npos);
    // A flag left in place would make later text writes in this process throw as well.
    tn::set_jmesh_flags({});
}

// A label or property list of the wrong length is the caller's bug: it is
// refused before anything is written, naming the list and both lengths,
// instead of a file whose labels silently turn into 1 or vanish.
TEST(JmeshWriter, ListsOfTheWrongLengthAreRefused) {
    const tn::Mesh base = meshio_test::two_tets();  // 2 tets, 3 triangles
    tn::Mesh short_tets = base;
    short_tets.tet_labels.pop_back();
    // Triangles carry two labels each, so three of them need 6 entries and 5 cannot be split into
    // pairs.
    tn::Mesh odd_tris = base;
    odd_tris.tri_labels.pop_back();
    // Eight entries form whole pairs and pass a test for evenness; only the comparison with the
    // triangle count finds the extra one.
    tn::Mesh long_tris = base;
    long_tris.tri_labels.insert(long_tris.tri_labels.end(), {1, 0});
    tn::Mesh quads;
    quads.nodes = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
    quads.quads = {{0, 1, 2, 3}, {3, 2, 1, 0}};
    quads.quad_labels = {{1, 0}};
    tn::Mesh property = base;
    property.surfaces.push_back({"white", {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}, {{"SulcalDepth", {1, 2}}}, {}, ""});
    tn::Mesh empty_property = property;
    // An empty property is an error, while an empty label list means unlabelled: a property has a
    // name and no default to fall back on.
    empty_property.surfaces[0].properties[0].second.clear();
    const struct {
        const char* what;
        const tn::Mesh* mesh;
        std::string message;
    } cases[] = {
        {"one tet label short", &short_tets, "JMesh writer: MeshElem: tet_labels holds 1 entries, not 2"},
        {"odd triangle labels", &odd_tris, "JMesh writer: MeshTri: tri_labels holds 5 entries, not 6"},
        {"labels of a fourth triangle", &long_tris, "JMesh writer: MeshTri: tri_labels holds 8 entries, not 6"},
        {"one quad label short", &quads, "JMesh writer: MeshSurf: quad_labels holds 1 entries, not 2"},
        {"a property short of the vertices", &property,
         "JMesh writer: GIFTIData.white property SulcalDepth holds 2 entries, not 3"},
        {"an empty property", &empty_property,
         "JMesh writer: GIFTIData.white property SulcalDepth holds 0 entries, not 3"},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* name : {"m.jmsh", "m.bmsh"}) {
            try {
                tn::write_jmesh_auto((dir / name).string(), *c.mesh);
                ADD_FAILURE() << "written";
            } catch (const std::logic_error& e) {
                // These are logic errors, set apart from the runtime errors thrown when the system
                // cannot write.
                EXPECT_EQ(std::string(e.what()), c.message);
            }
        }
        // Neither the target nor a temporary file may exist after a refusal.
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
    // Empty lists keep their defaults: tets labelled 1, faces unlabelled.
    tn::Mesh bare = base;
    bare.tet_labels.clear();
    bare.tri_labels.clear();
    const ordered_json doc = written(dir, bare);
    // Tets get their fifth column even without labels, whereas triangles shrink to three columns.
    EXPECT_EQ(doc["MeshElem"]["_ArraySize_"], ordered_json({2, 5}));
    EXPECT_EQ(doc["MeshTri"]["_ArraySize_"], ordered_json({3, 3}));
    // Reads the m.jmsh that the helper has just left in the folder.
    EXPECT_EQ(tn::read_mesh((dir / "m.jmsh").string()).tet_labels, (std::vector<int32_t>{1, 1}));
}

// The run's early check of an output path: a temporary file can be made
// beside it (and is gone again), or an existing device is writable.
TEST(JmeshWriter, OutputTargetIsTriedWithoutAFileLeft) {
    ScratchDir dir;
    // The result is an errno value, with 0 for a usable target.
    EXPECT_EQ(tn::output_target_error((dir / "new.jmsh").string()), 0);
    EXPECT_EQ(tn::output_target_error("/dev/null"), 0);
    EXPECT_EQ(tn::output_target_error((dir / "nodir" / "m.jmsh").string()), ENOENT);
    // A folder exists and may be writable, but it cannot be replaced by a file.
    EXPECT_EQ(tn::output_target_error(dir.path().string()), EISDIR);
    EXPECT_EQ(tn::output_target_error(""), ENOENT);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    // The throwing form of the same check.
    EXPECT_THROW(tn::check_output_target((dir / "nodir" / "m.jmsh").string()), std::runtime_error);
}

// A write that fails half-way (here: the file-size limit) leaves the file
// that stood there before untouched and no temporary file behind.
TEST(JmeshWriter, FailedWriteKeepsThePreviousFile) {
    ScratchDir dir;
    const auto target = dir / "m.jmsh";
    kor_test::write_file(target, "previous contents");
    tn::Mesh big;
    big.nodes.resize(3 * 100000);
    // Sine values hardly compress, so the 2.4 MB of coordinates stay far above the 64 KiB limit
    // set below.
    for (size_t i = 0; i < big.nodes.size(); ++i) big.nodes[i] = std::sin(static_cast<double>(i));
    // The limit cannot be raised again by an ordinary process once its hard value is lowered, so
    // it is set in a child and the test process keeps its own.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default this signal ends the process at the limit. Ignored, it lets the write return
        // an error that the writer can report.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{64 * 1024, 64 * 1024};
        setrlimit(RLIMIT_FSIZE, &lim);
        try {
            tn::write_jmesh(target.string(), big, false);
        } catch (const std::runtime_error& e) {
            // _exit skips destructors and exit handlers, so the child does not clean up objects it
            // shares with the test. Status 0 is the expected message, 3 another message and 4 a
            // write that raised no runtime error.
            _exit(std::string(e.what()) == "write failed: " + target.string() + " (File too large)" ? 0 : 3);
        }
        _exit(4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status to compare, so that case fails here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(kor_test::read_file(target), "previous contents");
    // One regular file means the target alone is left.
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
}

// Replacing a file keeps its permission bits, and writing through a
// symbolic link replaces the file it points to, not the link.
TEST(JmeshWriter, ReplacedFileKeepsModeAndLinks) {
    ScratchDir dir;
    const auto target = dir / "real.jmsh", link = dir / "link.jmsh";
    kor_test::write_file(target, "old");
    // Mode 0600 is narrower than what a new file usually gets, so a replacement that did not take
    // over the old bits would be noticed.
    std::filesystem::permissions(target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::create_symlink(target, link);
    tn::write_jmesh_auto(link.string(), meshio_test::two_tets());
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(tn::read_mesh(target.string()).tets, meshio_test::two_tets().tets);
    // The mask leaves out the file type and compares permission bits only.
    EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(JmeshWriter, ShellsDocumentHoldsOneObjectPerName) {
    tn::Mesh a = meshio_test::two_tets(), b;
    b.nodes = {1, 2, 3};
    ScratchDir dir;
    // The name outer comes twice. The later mesh replaces the earlier one but keeps its place in
    // the order, so the document holds outer and then inner, and outer has the single node of b.
    tn::write_jmesh_shells_auto((dir / "s.jmsh").string(), {{"outer", a}, {"inner", b}, {"outer", b}});
    const ordered_json doc = ordered_json::parse(kor_test::read_file(dir / "s.jmsh"));
    EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"_DataInfo_", "outer", "inner"}));
    EXPECT_EQ(keys_of(doc["outer"]), (std::vector<std::string>{"MeshNode"}));
    EXPECT_EQ(doc["outer"]["MeshNode"]["_ArraySize_"], ordered_json({1, 3}));
    // The reader finds the first mesh object in key order.
    EXPECT_EQ(tn::read_mesh((dir / "s.jmsh").string()).nodes, b.nodes);
}

}  // namespace
