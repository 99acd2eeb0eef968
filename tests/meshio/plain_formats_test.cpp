#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

#include "meshio_fixtures.h"
#include "support/kor_regex.h"

namespace {

using kor_test::ScratchDir;
using meshio_test::read_error;
using meshio_test::read_text;

TEST(MeshDispatch, ExtensionChoosesTheReader) {
    ScratchDir dir;
    const std::string off = "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n";
    EXPECT_EQ(read_text(dir, "MODEL.OFF", off).tris.size(), 3u);
    for (const char* name : {"run.d/model", "noext", "a.obj"}) {
        const auto p = dir / name;
        std::filesystem::create_directories(p.parent_path());
        kor_test::write_file(p, off);
        try {
            tn::read_mesh(p.string());
            ADD_FAILURE() << name;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      p.string() + ": unknown mesh format (.jmsh .bmsh .off .stl .xyz .poly .smesh .step .stp)");
        }
    }
    // A .json that is no shapes file is JMesh text.
    EXPECT_EQ(read_text(dir, "m.json", R"({"MeshNode":[[1,2,3]]})").nodes, (std::vector<double>{1, 2, 3}));
    const std::string missing = (dir / "missing.off").string();
    EXPECT_THROW(tn::read_mesh(missing), std::runtime_error);
}

TEST(OffReader, FormsAsATable) {
    const std::string coords = "0 0 0 1 0 0 0 1 0 0 0 1";
    const struct { const char* what; std::string text; std::vector<int32_t> tris; size_t nodes; } cases[] = {
        {"header and lines", "OFF\n4 2 0\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n3 0 1 2\n3 0 1 3\n", {0, 1, 2, 0, 1, 3}, 4},
        {"all on one line", "OFF 4 2 0 " + coords + " 3 0 1 2 3 0 1 3", {0, 1, 2, 0, 1, 3}, 4},
        {"no header", "4 2 0 " + coords + " 3 0 1 2 3 0 1 3", {0, 1, 2, 0, 1, 3}, 4},
        {"comments", "# made by hand\nOFF # header\n4 1 0\n" + coords + " # coordinates\n3 0 1 2#face\n", {0, 1, 2}, 4},
        {"polygon as a fan", "OFF 4 1 0 " + coords + " 4 0 1 2 3", {0, 1, 2, 0, 2, 3}, 4},
        {"faces of 2 and 0 corners add nothing", "OFF 4 3 0 " + coords + " 2 0 1 0 3 1 2 3", {1, 2, 3}, 4},
        {"negative face count", "OFF 4 -1 0 " + coords, {}, 4},
        {"anything after the last face", "OFF 3 1 0 0 0 0 1 0 0 0 1 0 3 0 1 2 junk junk", {0, 1, 2}, 3},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const tn::Mesh m = read_text(dir, "t.off", c.text);
        EXPECT_EQ(m.tris, c.tris);
        EXPECT_EQ(m.nodes.size(), 3 * c.nodes);
        EXPECT_TRUE(m.tri_labels.empty());
    }
    // Numbers in every form std::strtod reads the same way: plain and
    // long decimals, exponents, signs, signed zero, hexadecimal, infinity.
    const char* numbers[] = {"1.5", "-0.25", "1e-3", "-2.5E+7", "3.141592653589793238462643383279", "0.1",
                             "+2", "-0", "0", ".5", "-.5", "5.", "0x1p3", "-inf", "2.2250738585072014e-308",
                             "123456789012345678901234567890", "1.7976931348623157e308"};
    for (const char* x : numbers) {
        SCOPED_TRACE(x);
        const tn::Mesh m = read_text(dir, "n.off", std::string("OFF 1 0 0 ") + x + " 007 -0");
        ASSERT_EQ(m.nodes.size(), 3u);
        const double want = std::strtod(x, nullptr);
        EXPECT_EQ(std::memcmp(&m.nodes[0], &want, sizeof want), 0) << m.nodes[0];
        EXPECT_EQ(m.nodes[1], 7.0);
        EXPECT_TRUE(m.nodes[2] == 0.0 && std::signbit(m.nodes[2]));
    }
    // Index tokens: leading zeros, a plus sign, eleven digits.
    const tn::Mesh idx = read_text(dir, "i.off", "OFF +3 1 0 " + coords.substr(0, 17) + " 3 00 +1 00000000002");
    EXPECT_EQ(idx.tris, (std::vector<int32_t>{0, 1, 2}));
    // COFF colours are read as coordinates, shifting every later value.
    const tn::Mesh coff = read_text(dir, "c.off", "COFF 2 0 0 1 2 3 255 0 0 4 5 6 0 255 0");
    EXPECT_EQ(coff.nodes, (std::vector<double>{1, 2, 3, 255, 0, 0}));
}

TEST(OffReader, ErrorsAsATable) {
    const std::vector<meshio_test::ErrorCase> cases = {
        {"empty", "  # nothing\n", "not an OFF file"},
        {"too few counts", "OFF 3 1", "not an OFF file"},
        {"face out of range", "OFF 3 1 0 0 0 0 1 0 0 0 1 0 3 0 1 5", "a triangle refers to a node out of range"},
        {"negative corner index", "OFF 3 1 0 0 0 0 1 0 0 0 1 0 3 0 -1 2", "a triangle refers to a node out of range"},
        {"coordinates run out", "OFF 2 0 0 0 0 0 1 0", "truncated vertex list"},
        {"faces run out", "OFF 3 2 0 0 0 0 1 0 0 0 1 0 3 0 1 2", "truncated face list"},
        {"face indices run out", "OFF 3 1 0 0 0 0 1 0 0 0 1 0 3 0 1", "truncated face"},
        {"count without digits", "OFF x 1 0", "'x' is not a 32-bit integer"},
        {"count beyond 32 bits", "OFF 4294967296 1 0", "'4294967296' is not a 32-bit integer"},
        // A fraction is no count or index: cutting 1.7 to 1 would join other corners.
        {"fractional count", "OFF 4.9 1 0", "'4.9' is not a 32-bit integer"},
        {"fractional index", "OFF 3 1 0 0 0 0 1 0 0 0 1 0 3 0 1.7 2", "'1.7' is not a 32-bit integer"},
        {"coordinate that is no number", "OFF 1 0 0 0 zero 0", "'zero' is not a number"},
        {"coordinate beyond the doubles", "OFF 1 0 0 0 1e999 0", "'1e999' is not a number"},
        // Counts are checked against the tokens the file holds before
        // anything is reserved for them.
        {"vertex count far beyond the file", "OFF 2000000000 0 0 1 2 3", "truncated vertex list"},
        {"negative vertex count", "OFF -5 0 0", "negative vertex count"},
        {"negative corner count", "OFF 3 1 0 0 0 0 1 0 0 0 1 0 -3 0 1 2", "a face with a negative corner count"},
        {"corner count far beyond the file", "OFF 3 1 0 0 0 0 1 0 0 0 1 0 2000000000 0 1 2", "truncated face"},
    };
    meshio_test::expect_errors("t.off", cases);
}

// A binary STL of the given facets (9 floats each), with `header` at the
// start of its 80-byte header and `extra` bytes after the records.
std::string binary_stl(const std::vector<std::array<float, 9>>& facets, const std::string& header = "",
                       size_t extra = 0, uint32_t count_override = UINT32_MAX) {
    std::string s(80, ' ');
    s.replace(0, header.size(), header);
    const uint32_t n = count_override != UINT32_MAX ? count_override : static_cast<uint32_t>(facets.size());
    s.append(reinterpret_cast<const char*>(&n), 4);
    for (const auto& f : facets) {
        s.append(12, '\0');
        s.append(reinterpret_cast<const char*>(f.data()), 36);
        s.append(2, '\0');
    }
    s.append(extra, '\n');
    return s;
}

TEST(StlReader, BinaryAndAsciiDetection) {
    const std::vector<std::array<float, 9>> two = {{0, 0, 0, 1, 0, 0, 0, 1, 0}, {1, 0, 0, 0, 1, 0, -0.0f, 0, 0}};
    ScratchDir dir;
    // Two facets sharing an edge; -0 joins 0.
    tn::Mesh m = read_text(dir, "a.stl", binary_stl(two));
    EXPECT_EQ(m.nodes.size(), 9u);
    EXPECT_EQ(m.tris, (std::vector<int32_t>{0, 1, 2, 1, 2, 0}));
    // A header beginning "solid" with the exact binary size is binary.
    EXPECT_EQ(read_text(dir, "b.stl", binary_stl(two, "solid fooled")).tris.size(), 6u);
    // One byte more makes it ASCII, which holds no "vertex" here.
    EXPECT_TRUE(read_text(dir, "c.stl", binary_stl(two, "solid fooled", 1)).tris.empty());
    // Without "solid", bytes after the records are ignored.
    EXPECT_EQ(read_text(dir, "d.stl", binary_stl(two, "", 7)).tris.size(), 6u);
    EXPECT_TRUE(read_text(dir, "e.stl", binary_stl({})).nodes.empty());

    const std::string ascii =
        "solid cube\n facet normal 0 0 1\n  outer loop\n   vertex 0 0 0\n   vertex 1 0 0\n   vertex 0 1 0\n"
        "  endloop\n endfacet\n facet normal 0 0 1\n outer loop\n vertex 1 0 0\n vertex 0 1 0\n vertex 1 1 -0.0\n"
        " endloop\n endfacet\nendsolid cube\n";
    m = read_text(dir, "f.stl", ascii);
    EXPECT_EQ(m.nodes, (std::vector<double>{0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0}));
    EXPECT_EQ(m.tris, (std::vector<int32_t>{0, 1, 2, 1, 2, 3}));
    // Reading ends at a vertex without three numbers; the rest is not read.
    m = read_text(dir, "g.stl", "solid x\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nvertex 1 nan 0\nvertex 5 5 5\n");
    EXPECT_EQ(m.tris.size(), 3u);
}

TEST(StlReader, ErrorsAsATable) {
    const std::array<float, 9> f = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    const std::vector<meshio_test::ErrorCase> cases = {
        {"four bytes", "soli", "not an STL file"},
        {"83 bytes, not solid", std::string(83, 'x'), "not an STL file"},
        {"count of 1 in 84 bytes", binary_stl({}, "", 0, 1), "truncated binary STL"},
        {"count past the file in 64-bit arithmetic", binary_stl({f}, "", 0, 0xFFFFFFFEu), "truncated binary STL"},
        {"ASCII with 4 vertices", "solid x vertex 0 0 0 vertex 1 0 0 vertex 0 1 0 vertex 1 1 1 endsolid",
         "a triangle with fewer than 3 vertices"},
    };
    meshio_test::expect_errors("t.stl", cases);
}

TEST(PointListReader, SeparatorsHeadersAndLabels) {
    const struct { const char* what; std::string text; std::vector<double> nodes; std::vector<int32_t> labels; } cases[] = {
        {"comma and semicolon with labels", "1,2,3,7\n4;5;6;8\n", {1, 2, 3, 4, 5, 6}, {7, 8}},
        {"one point without a label", "1,2,3,7\n4 5 6\n", {1, 2, 3, 4, 5, 6}, {}},
        {"tabs, header and comment lines", "x\ty\tz\tlabel\n# a comment\n1\t2\t3\t4\n\n", {1, 2, 3}, {4}},
        {"a remark after a point turns labels off", "1 2 3 # remark\n4 5 6 9\n", {1, 2, 3, 4, 5, 6}, {}},
        {"no points", "x y z\n", {}, {}},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const tn::Mesh m = read_text(dir, "p.csv", c.text);
        EXPECT_EQ(m.nodes, c.nodes);
        EXPECT_EQ(m.node_labels, c.labels);
        EXPECT_TRUE(m.tris.empty());
    }
    EXPECT_EQ(read_text(dir, "p.XYZ", "0 0 0\n").nodes.size(), 3u);
    // A label that is no whole number 0..65534 would be clamped or truncated
    // into another label: refused, naming the line.
    for (const char* bad : {"-4.8", "1.5", "65535", "99999999999", "-1"})
        EXPECT_THROW(read_text(dir, "p.csv", std::string("0 0 0 1\n1 2 3 ") + bad + "\n"), std::runtime_error) << bad;
}

// Files that no one here wrote, where the machine has them.
TEST(RealFiles, OcctStlFilesRead) {
    size_t seen = 0;
    const std::filesystem::path folder = "/usr/share/opencascade/data/stl";
    if (!std::filesystem::is_directory(folder)) KOR_SKIP_MISSING("occt-misc not installed");
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        if (e.path().extension() != ".stl") continue;
        SCOPED_TRACE(e.path().string());
        const tn::Mesh m = tn::read_mesh(e.path().string());
        EXPECT_GT(m.tris.size(), 0u);
        EXPECT_EQ(m.tris.size() % 3, 0u);
        // Shared vertices are merged: a closed surface has about half as
        // many nodes as triangles.
        EXPECT_LT(m.nodes.size() / 3, m.tris.size() / 3);
        ++seen;
    }
    EXPECT_GT(seen, 0u);
}

// True when the OFF text has the header and counts on lines of their own
// and every face line holds exactly its corners (no face colours, which a
// token-stream reader cannot tell from the next face).
bool plain_off(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    std::vector<std::vector<std::string>> rows;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream ls(line);
        std::vector<std::string> t;
        for (std::string w; ls >> w;) t.push_back(w);
        if (!t.empty()) rows.push_back(t);
    }
    if (rows.size() < 2 || rows[0] != std::vector<std::string>{"OFF"} || rows[1].size() != 3) return false;
    const size_t nv = std::stoul(rows[1][0]), nf = std::stoul(rows[1][1]);
    if (rows.size() < 2 + nv + nf) return false;
    for (size_t i = 2 + nv; i < 2 + nv + nf; ++i)
        if (rows[i].size() != std::stoul(rows[i][0]) + 1) return false;
    return true;
}

// CGAL ships its sample meshes in a tarball; the plain OFF files among them
// must read cleanly, with every face present.
TEST(RealFiles, CgalDataOffMeshesRead) {
    const auto tarball = kor_test::system_file("/usr/share/doc/libcgal-dev/data.tar.gz");
    KOR_REQUIRE_FILE(tarball);
    ScratchDir dir;
    const auto r = kor_test::run_command(
        {"tar", "-xzf", tarball.string(), "-C", dir.path().string(), "--wildcards", "data/meshes/*.off"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    size_t seen = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir / "data/meshes")) {
        if (e.file_size() > 400000) continue;  // the small ones cover the forms; keeps sanitizer runs short
        const std::string text = kor_test::read_file(e.path());
        if (!plain_off(text)) continue;
        SCOPED_TRACE(e.path().filename().string());
        try {
            const tn::Mesh m = tn::read_mesh(e.path().string());
            EXPECT_EQ(m.tris.size() % 3, 0u);
            EXPECT_GT(m.nodes.size(), 0u);
            ++seen;
        } catch (const std::exception& ex) {
            ADD_FAILURE() << ex.what();
        }
    }
    EXPECT_GT(seen, 50u);
}

// Every sample surface reads, with the vertex and face counts its
// SOURCES.md records (written when the samples were gathered, by other
// tools): "N v / M f" (or "M triangles"), or "M f" alone. STL vertices are
// counted after equal ones are merged, as the reader does. A JMesh sample
// must give the counts its own "_ArraySize_" entries declare.
TEST(RealFiles, SharedSurfacesRead) {
    const auto folder = kor_test::shared_data("surfaces");
    KOR_REQUIRE_FILE(folder);
    struct Counts {
        long nodes = -1;  // -1: not recorded
        long faces = -1;
    };
    std::map<std::string, Counts> recorded;
    std::istringstream sources(kor_test::read_file(folder / "SOURCES.md"));
    const std::string name_re(R"(^- `([^`]+)` -- )"), both_re(R"((\d+) v / (\d+) (f|triangles)\b)"),
        faces_re(R"(\b(\d+) f\.)");
    for (std::string line; std::getline(sources, line);) {
        std::vector<std::string> m, c;
        if ((m = kor_test::re_search_groups(line, name_re)).empty()) continue;
        Counts& r = recorded[m[1]];
        if (!(c = kor_test::re_search_groups(line, both_re)).empty()) {
            r.nodes = std::stol(c[1]);
            r.faces = std::stol(c[2]);
        } else if (!(c = kor_test::re_search_groups(line, faces_re)).empty()) {
            r.faces = std::stol(c[1]);
        }
    }
    size_t files = 0, nodes_checked = 0, faces_checked = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const std::string ext = e.path().extension().string();
        if (ext != ".off" && ext != ".stl" && ext != ".jmsh" && ext != ".bmsh") continue;
        SCOPED_TRACE(e.path().string());
        ++files;
        tn::Mesh m;
        ASSERT_NO_THROW(m = tn::read_mesh(e.path().string()));
        if (ext == ".jmsh" || ext == ".bmsh") {
            const std::string bytes = kor_test::read_file(e.path());
            const nlohmann::json doc = ext == ".bmsh" ? nlohmann::json::from_bjdata(bytes) : nlohmann::json::parse(bytes);
            EXPECT_EQ(doc["MeshNode"]["_ArraySize_"][0].get<size_t>(), m.nodes.size() / 3);
            if (doc.contains("MeshTri")) EXPECT_EQ(doc["MeshTri"]["_ArraySize_"][0].get<size_t>(), m.tris.size() / 3);
            if (doc.contains("MeshElem")) EXPECT_EQ(doc["MeshElem"]["_ArraySize_"][0].get<size_t>(), m.tets.size() / 4);
            ++nodes_checked;
            continue;
        }
        const auto it = recorded.find(e.path().filename().string());
        ASSERT_NE(it, recorded.end()) << "not in SOURCES.md";
        if (it->second.nodes >= 0) {
            EXPECT_EQ(long(m.nodes.size() / 3), it->second.nodes);
            ++nodes_checked;
        }
        if (it->second.faces >= 0) {
            EXPECT_EQ(long(m.tris.size() / 3), it->second.faces);
            ++faces_checked;
        }
    }
    ASSERT_GT(files, 0u) << "no mesh files in shared/data/surfaces";
    // Most samples record their counts; the few that do not still read.
    EXPECT_GE(faces_checked, files * 3 / 4) << files << " files";
    EXPECT_GE(nodes_checked, files / 2) << files << " files";
}

}  // namespace
