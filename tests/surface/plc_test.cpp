// The TetGen PLC reader: the sample PLCs through korvane (summary lines,
// closed surfaces, seeds meshed by --mode cdt), their facets against exact
// fraction areas and planes (python) and their counts against tetgen -pV;
// inline files for every refusal and the reading and refinement rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "meshio/kor_meshio.h"
#include "surface/kor_plc.h"
#include "surface/kor_selfx.h"
#include "support/kor_test_support.h"

namespace {

namespace fs = std::filesystem;
using kor_test::ScratchDir;

bool has_line(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The message read_poly throws on the file, or "" when it reads.
std::string read_error(const fs::path& path, double h = 0) {
    try {
        tn::read_poly(path.string(), nullptr, h);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

tn::Mesh read_text(const ScratchDir& dir, const std::string& name, const std::string& text, tn::PlcStats& stats,
                   double h = 0) {
    kor_test::write_file(dir / name, text);
    return tn::read_poly((dir / name).string(), &stats, h);
}

std::vector<fs::path> sample_plcs() {
    std::vector<fs::path> out;
    const fs::path any = kor_test::shared_data("plc/tetgen-example.poly");
    if (any.empty()) return out;
    for (const auto& e : fs::directory_iterator(any.parent_path()))
        if (e.path().extension() == ".smesh" || e.path().extension() == ".poly") out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// Largest side of the nodes' bounding box.
double largest_side(const std::vector<double>& nodes) {
    double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    for (size_t i = 0; i < nodes.size(); ++i) lo[i % 3] = std::min(lo[i % 3], nodes[i]), hi[i % 3] = std::max(hi[i % 3], nodes[i]);
    return std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
}

// ------------------------------------------------------------ samples

TEST(PlcSamples, ConvertAndCheckClosed) {
    const fs::path example = kor_test::shared_data("plc/tetgen-example.poly");
    KOR_REQUIRE_FILE(example);
    ScratchDir dir;
    const auto convert = kor_test::run_korvane({"--mode", "convert", "-i", example.string(), "-o", "e.jmsh"}, dir.path());
    ASSERT_EQ(convert.exit_code, 0) << convert.err;
    EXPECT_EQ(convert.err.rfind("[plc]   " + example.string() +
                                    ": 28 points, 23 facets (24 polygons, 1 facet holes) -> 52 triangles; 2 volume "
                                    "holes, 2 regions\n",
                                0),
              0u)
        << convert.err;
    const auto check = kor_test::run_korvane({"--mode", "check", "-i", "e.jmsh"}, dir.path());
    EXPECT_TRUE(has_line(check.err, "[check] surface: 0 open edges, 8 junction edges, ")) << check.err;

    for (const auto& [name, line] : std::map<std::string, std::string>{
             {"drafts-stanfordbunny.smesh",
              "1520 points, 3036 facets (3036 polygons, 0 facet holes) -> 3036 triangles; 0 volume holes, 1 regions"},
             {"drafts-wedge-1.smesh",
              "6 points, 5 facets (5 polygons, 0 facet holes) -> 8 triangles; 0 volume holes, 0 regions"}}) {
        const fs::path p = example.parent_path() / name;
        const auto r = kor_test::run_korvane({"--mode", "check", "-i", p.string()}, dir.path());
        EXPECT_TRUE(has_line(r.err, "[plc]   " + p.string() + ": " + line + "\n")) << r.err;
        EXPECT_TRUE(has_line(r.err, "[check] surface: 0 open edges, ")) << r.err;
    }
}

// Per undirected edge the number of triangles using it.
std::map<std::pair<int32_t, int32_t>, int> edge_uses(const tn::Mesh& m) {
    std::map<std::pair<int32_t, int32_t>, int> uses;
    for (size_t t = 0; t < m.tris.size(); t += 3)
        for (size_t k = 0; k < 3; ++k) {
            const int32_t a = m.tris[t + k], b = m.tris[t + (k + 1) % 3];
            ++uses[{std::min(a, b), std::max(a, b)}];
        }
    return uses;
}

// Edges used by one triangle only.
size_t open_edges(const tn::Mesh& m) {
    size_t open = 0;
    for (const auto& [edge, n] : edge_uses(m)) open += n == 1;
    return open;
}

// Every sample, as given and with the size cap at a fifth of its bounding
// box: closed (split edges conform across facets) and free of crossings.
TEST(PlcSamples, ClosedWithAndWithoutSizeCap) {
    const auto samples = sample_plcs();
    KOR_SKIP_UNLESS(!samples.empty(), "the sample PLCs");
    size_t checked = 0;
    for (const fs::path& p : samples) {
        SCOPED_TRACE(p.filename().string());
        const tn::Mesh given = tn::read_poly(p.string(), nullptr, 0);
        const double h = largest_side(given.nodes) / 5;
        const tn::Mesh capped = tn::read_poly(p.string(), nullptr, h);
        for (const tn::Mesh* m : {&given, &capped}) {
            EXPECT_EQ(open_edges(*m), 0u);
            EXPECT_EQ(tn::self_intersections(m->nodes, m->tris, nullptr, 20), 0u);
        }
        EXPECT_GE(capped.tris.size(), given.tris.size());  // the bunny's edges are all below the cap
        ++checked;
    }
    EXPECT_EQ(checked, 14u);
}

// With a size cap, a facet in an axis plane gains lattice nodes inside it; a
// tilted one gets nodes only along its edges.
TEST(PlcSamples, LatticeOnlyInAxisPlanes) {
    const fs::path example = kor_test::shared_data("plc/tetgen-example.poly");
    KOR_REQUIRE_FILE(example);
    tn::PlcStats st;
    const tn::Mesh m = tn::read_poly(example.string(), &st, 1.0);  // a fifth of the 5 mm height
    size_t bottom = 0, tilted = 0;
    for (size_t i = 28; i < m.nodes.size() / 3; ++i) {
        const double x = m.nodes[3 * i], y = m.nodes[3 * i + 1], z = m.nodes[3 * i + 2];
        const bool inner = x > 0 && x < 2 && y > 0 && y < 2;
        if (inner && z == 0) ++bottom;
        if (inner && z > 3 && z < 4) ++tilted;  // the top facet from z 4 (y 0) down to z 3 (y 2)
    }
    EXPECT_GT(bottom, 0u);
    EXPECT_EQ(tilted, 0u);
    EXPECT_GT(st.triangles, 52u);
}

// Hexadecimal nodes and the triangles, for the python reference.
void write_triangles(const fs::path& p, const tn::Mesh& m) {
    std::string text = std::to_string(m.nodes.size() / 3) + " " + std::to_string(m.tris.size() / 3) + "\n";
    char buf[128];
    for (size_t i = 0; i < m.nodes.size(); i += 3) {
        std::snprintf(buf, sizeof buf, "%a %a %a\n", m.nodes[i], m.nodes[i + 1], m.nodes[i + 2]);
        text += buf;
    }
    for (size_t i = 0; i < m.tris.size(); i += 3)
        text += std::to_string(m.tris[i]) + " " + std::to_string(m.tris[i + 1]) + " " + std::to_string(m.tris[i + 2]) + "\n";
    kor_test::write_file(p, text);
}

TEST(PlcSamples, FacetAreasAndPlanesExact) {
    const auto samples = sample_plcs();
    KOR_SKIP_UNLESS(!samples.empty(), "the sample PLCs");
    ScratchDir dir;
    std::vector<std::string> args;
    uint64_t facets = 0, triangles = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        tn::PlcStats st;
        const tn::Mesh m = tn::read_poly(samples[i].string(), &st, 0);
        const fs::path tri = dir / ("t" + std::to_string(i) + ".txt");
        write_triangles(tri, m);
        args.push_back(samples[i].string());
        args.push_back(tri.string());
        facets += st.facets - st.dropped;
        triangles += st.triangles;
    }
    const auto r = kor_test::run_python(kor_test::read_file(kor_test::tests_dir() / "surface/plc_reference.py"), args);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    uint64_t f = 0, t = 0, files = 0;
    const std::regex line("compared (\\d+) facets, (\\d+) triangles");
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), line); it != std::sregex_iterator(); ++it) {
        f += std::stoull((*it)[1]), t += std::stoull((*it)[2]);
        ++files;
    }
    EXPECT_EQ(files, samples.size());
    EXPECT_EQ(f, facets);
    EXPECT_EQ(t, triangles);
}

TEST(PlcSamples, CountsMatchTetgen) {
    const auto samples = sample_plcs();
    const fs::path tetgen = kor_test::system_file("/usr/bin/tetgen");
    KOR_SKIP_UNLESS(!samples.empty() && !tetgen.empty(), "the sample PLCs and tetgen");
    size_t compared = 0;
    for (const fs::path& p : samples) {
        SCOPED_TRACE(p.filename().string());
        ScratchDir dir;
        fs::copy_file(p, dir / p.filename().string());
        const auto r = kor_test::run_command({tetgen.string(), "-pV", p.filename().string()}, dir.path());
        std::map<std::string, uint64_t> input;
        const std::regex line("Input (points|facets|holes|regions): (\\d+)");
        for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), line); it != std::sregex_iterator(); ++it)
            input[(*it)[1]] = std::stoull((*it)[2]);
        ASSERT_EQ(input.size(), 4u) << r.out;
        tn::PlcStats st;
        tn::read_poly(p.string(), &st, 0);
        EXPECT_EQ(st.points, input["points"]);
        EXPECT_EQ(st.facets, input["facets"]);
        EXPECT_EQ(st.holes, input["holes"]);
        EXPECT_EQ(st.regions, input["regions"]);
        ++compared;
    }
    EXPECT_EQ(compared, 14u);
}

// Region seeds label the compartments of --mode cdt; the example's volumes
// per region attribute are those of tetgen -pQAA on the same file.
TEST(PlcSamples, CdtModeUsesTheSeeds) {
    const fs::path bunny = kor_test::shared_data("plc/drafts-stanfordbunny.smesh");
    const fs::path example = kor_test::shared_data("plc/tetgen-example.poly");
    KOR_REQUIRE_FILE(bunny);
    KOR_REQUIRE_FILE(example);
    ScratchDir dir;
    const auto b = kor_test::run_korvane({"--mode", "cdt", "-i", bunny.string(), "-o", "b.jmsh"}, dir.path());
    ASSERT_EQ(b.exit_code, 0) << b.err;
    EXPECT_TRUE(has_line(b.err, "[cdt]   PLC seeds: 1 of 1 regions, 0 of 0 holes in a compartment\n")) << b.err;
    const tn::Mesh out = tn::read_mesh((dir / "b.jmsh").string());
    ASSERT_FALSE(out.tet_labels.empty());
    EXPECT_EQ(std::set<int32_t>(out.tet_labels.begin(), out.tet_labels.end()), std::set<int32_t>{3});

    const auto e = kor_test::run_korvane({"--mode", "cdt", "-i", example.string(), "-o", "e.jmsh"}, dir.path());
    ASSERT_EQ(e.exit_code, 0) << e.err;
    const auto check = kor_test::run_korvane({"--mode", "check", "-i", "e.jmsh"}, dir.path());
    EXPECT_TRUE(has_line(check.err, "[check] volume per label: 10:11.9375 20:6\n")) << check.err;
}

// ------------------------------------------------------------ refusals

TEST(PlcReader, RefusesBadInput) {
    ScratchDir dir;
    fs::create_directories(dir / "sub");
    kor_test::write_file(dir / "sub" / "x.node", "3\n1 0 0 0\n2 1 0 0\n3 0 1 0\n");
    const std::string tri = "3 3\n1 0 0 0\n2 1 0 0\n3 0 1 0\n";
    const struct {
        std::string name, text, message;  // message after the path (or "NAME" for another prefix)
    } cases[] = {
        {"a.poly", "", ": ends before the node list"},
        {"a.poly", "# only a comment\n\n   \n", ": ends before the node list"},
        {"a.poly", "3 3\n1 0 0 0\n", ": ends before the points"},
        {"a.poly", tri, ": ends before the facet list"},
        {"a.poly", tri + "1\n", ": ends before the facets"},
        {"a.poly", tri + "1\n2\n3 1 2 3\n", ": ends before a facet's polygons"},
        {"a.poly", tri + "1\n1 1\n3 1 2 3\n", ": ends before a facet's holes"},
        {"a.smesh", tri + "1\n4 1 2 3\n", ": ends before the facets"},
        {"a.poly", tri + "1\n1\n3 1 2 3\n2\n1 0 0 0\n", ": ends before the holes"},
        {"a.poly", tri + "1\n1\n3 1 2 3\n0\n1\n", ": ends before the regions"},
        {"a.poly", "3 2\n", ": only 3-D points (dimension 3)"},
        {"a.poly", "3 3\n1 0 0\n", ": a point line needs an index and x y z"},
        {"a.poly", "1.5 3\n", ": not an integer: 1.5"},
        {"a.poly", "3 3\n0x1 0 0 0\n", ": not an integer: 0x1"},
        {"a.poly", "3 3\n4294967297 0 0 0\n", ": not an integer: 4294967297"},
        {"a.poly", "3 3\n1 x 0 0\n", ": not a number: x"},
        {"a.poly", "3 3\n1 " + std::string(80, '1') + "x 0 0\n", ": not a number: " + std::string(80, '1') + "x"},
        {"a.poly", "3 3\n1 inf 0 0\n", ": not a finite number: inf"},
        {"a.poly", "3 3\n1 0 nan 0\n", ": not a finite number: nan"},
        {"a.poly", "3 3\n1 0 0 1e999\n", ": not a finite number: 1e999"},
        {"a.poly", tri + "1\n1\n3 1 2 99\n", ": a facet refers to a point not listed: 99"},
        // Finite, but too far apart for the planar triangulation's frame.
        {"a.poly", "4 3\n1 0 0 0\n2 1e308 0 0\n3 0 1e308 0\n4 -1e308 -1e308 0\n1\n1\n4 1 2 3 4\n",
         "NAME: facet 1: delaunay2d: the points span too wide a range for the frame triangle"},
        {"a.poly", tri + "1\n1 1\n3 1 2 3\n1 0 0\n", "NAME: facet 1: a hole line needs an index and x y z"},
        {"a.poly", tri + "1\n1\n3 1 2 3\n1\n1 0 0\n", ": a hole line needs an index and x y z"},
        {"a.poly", tri + "1\n1\n3 1 2 3\n0\n1\n1 0 0 0\n",
         ": a region line needs an index, x y z and a region number"},
        {"a.poly", "0\n", ": it lists no points (0 in its node section): they belong in DIR/a.node, which is not there"},
        {"a.poly", "0 # see mesh.node\n",
         ": it lists no points (0 in its node section): they belong in DIR/a.node (or DIR/mesh.node), which is not "
         "there"},
        // A node file named in a comment stays in the PLC's folder.
        {"a.poly", "0 # ../sub/x.node sub/x.node\n",
         ": it lists no points (0 in its node section): they belong in DIR/a.node, which is not there"},
        // Facet 3 (points numbered from 1): its two loops cross.
        {"a.poly",
         "6 3\n1 0 0 0\n2 1 0 0\n3 0 1 0\n4 2 0 0\n5 0 2 0\n6 3 3 0\n3\n1\n3 1 2 3\n1\n3 1 2 3\n2\n3 1 4 5\n"
         "4 2 6 3 1\n",
         "NAME: facet 3: two polygon edges cross"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const fs::path p = dir / c.name;
        kor_test::write_file(p, c.text);
        std::string want = c.message.rfind("NAME", 0) == 0 ? p.string() + c.message.substr(4) : p.string() + c.message;
        want = std::regex_replace(want, std::regex("DIR/"), (dir.path() / "").string());
        EXPECT_EQ(read_error(p), want);
    }
    EXPECT_EQ(read_error(dir / "missing.poly"), (dir / "missing.poly").string() + ": cannot open");

    // Through korvane: one line, exit 1, no output file.
    kor_test::write_file(dir / "bad.poly", "3 3\n1 0 0 0\n");
    const auto r = kor_test::run_korvane({"--mode", "convert", "-i", "bad.poly", "-o", "out.jmsh"}, dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "korvane: fatal: bad.poly: ends before the points\n");
    EXPECT_FALSE(fs::exists(dir / "out.jmsh"));
}

// A size cap that asks for more nodes than ids can number fails before the
// nodes are made.
TEST(PlcReader, RefusesSizeBeyondNodeIds) {
    ScratchDir dir;
    const std::string text = "3 3\n0 0 0 0\n1 1000 0 0\n2 0 1000 0\n1\n1\n3 0 1 2\n";
    kor_test::write_file(dir / "a.poly", text);
    EXPECT_EQ(read_error(dir / "a.poly", 1e-6),
              (dir / "a.poly").string() + ": --size is too small for this PLC (more than 2^31 nodes)");
}

// ------------------------------------------------------------ reading rules

TEST(PlcReader, ReadingRules) {
    ScratchDir dir;
    tn::PlcStats st;
    // Points from the node file beside the .poly; errors inside it name it.
    kor_test::write_file(dir / "n.node", "3 3 0 0\n1 0 0 0\n2 1 0 0\n3 0 1 0\n");
    tn::Mesh m = read_text(dir, "n.poly", "0 3 0 0\n1 0\n1\n3 1 2 3\n", st);
    EXPECT_EQ(m.nodes, (std::vector<double>{0, 0, 0, 1, 0, 0, 0, 1, 0}));
    EXPECT_EQ(m.tris, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(st.points, 3u);
    kor_test::write_file(dir / "n.node", "3 3\n1 0 0\n");
    EXPECT_EQ(read_error(dir / "n.poly"), (dir / "n.node").string() + ": a point line needs an index and x y z");
    // ... or from the node file its comment names, in the same folder.
    kor_test::write_file(dir / "mesh.node", "3\n7 0 0 0\n8 1 0 0\n9 0 1 0\n");
    m = read_text(dir, "o.poly", "0 # points in mesh.node\n1\n1\n3 9 8 7\n", st);
    EXPECT_EQ(m.tris, (std::vector<int32_t>{2, 1, 0}));

    // Continuation lines of a .smesh facet; the marker after the ids is not read.
    m = read_text(dir, "c.smesh", "4 3\n1 0 0 0\n2 1 0 0\n3 1 1 0\n4 0 1 0\n1 0\n4 1 2\n3 4 77\n", st);
    EXPECT_EQ(st.polygons, 1u);
    EXPECT_EQ(st.triangles, 2u);
    // A .poly facet line "1 0 5": one polygon, no holes, marker 5 not read;
    // a header of one token; points repeated by id map to the later one.
    m = read_text(dir, "r.poly", "4\n1 5 5 5\n1 0 0 0\n2 1 0 0\n3 0 1 0\n1 0\n1 0 5\n3 1 2 3\n", st);
    EXPECT_EQ(m.tris, (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(st.points, 4u);
    EXPECT_TRUE(m.holes.empty() && m.regions.empty());
    // Region seeds: index, x y z, attribute; the volume constraint is not read.
    m = read_text(dir, "s.poly", "3 3\n1 0 0 0\n2 1 0 0\n3 0 1 0\n1\n1\n3 1 2 3\n1\n1 4 5 6\n1\n1 0 0 0 2 0.5\n", st);
    EXPECT_EQ(m.holes, (std::vector<double>{4, 5, 6}));
    EXPECT_EQ(m.regions, (std::vector<double>{0, 0, 0, 2}));
    EXPECT_EQ(st.holes, 1u);
    EXPECT_EQ(st.regions, 1u);
    // Facets without area are dropped and counted: a segment and a point,
    // no polygons at all, a triangle with a repeated corner.
    m = read_text(dir, "d.poly",
                  "3 3\n1 0 0 0\n2 1 0 0\n3 0 1 0\n4\n2\n2 1 2\n1 3\n0\n1\n3 1 1 2\n1\n3 1 2 3\n", st);
    EXPECT_EQ(st.facets, 4u);
    EXPECT_EQ(st.dropped, 3u);
    EXPECT_EQ(st.triangles, 1u);
    EXPECT_EQ(st.polygons, 4u);
    // Upper-case extension: still a .smesh; anything else is read as .poly.
    m = read_text(dir, "u.SMESH", "3 3\n1 0 0 0\n2 1 0 0\n3 0 1 0\n1\n3 1 2 3\n", st);
    EXPECT_EQ(st.triangles, 1u);
    // Reals of any length (0.5 padded with zeros to 62, 64 and 200
    // characters), CR LF line ends, tabs, and a last line without its end.
    const auto padded = [](size_t length) { return "0.5" + std::string(length - 3, '0'); };
    m = read_text(dir, "l.smesh",
                  "3\t3\r\n1 " + padded(62) + " 0 0\r\n2 1 " + padded(64) + " 0\r\n3 0 1 " + padded(200) +
                      "\r\n1\r\n3 1 2 3",
                  st);
    EXPECT_EQ(m.nodes, (std::vector<double>{0.5, 0, 0, 1, 0.5, 0, 0, 1, 0.5}));
    EXPECT_EQ(st.triangles, 1u);
}

// Every real the reader accepts is the double strtod makes of its token, bit
// for bit: signs, hexadecimal, subnormals, underflow to zero, the largest
// doubles, halfway cases and long mantissas, then random doubles printed
// three ways and random digit strings over the whole exponent range.
TEST(PlcReader, RealsReadAsStrtodReadsThem) {
    std::vector<std::string> tokens = {"+1.5", "-0", "0", "-0.0e5", "0x1p3", "0X1.8P-1", "-0x.8p1", ".5", "5.",
                                       "1E5", "-1e+05", "00012", "1e-320", "4.9e-324", "2.4703282292062327e-324",
                                       "2.4703282292062328e-324", "1e-400", "2.2250738585072011e-308",
                                       "1.7976931348623157e308", "1.7976931348623158e308", "9007199254740993",
                                       "0.1", "0." + std::string(120, '3'), "1" + std::string(300, '0')};
    std::mt19937_64 random(20261218);
    char text[64];
    for (int i = 0; i < 1000; ++i) {
        double x;
        do {
            const uint64_t bits = random();
            std::memcpy(&x, &bits, sizeof x);
        } while (!std::isfinite(x));
        for (const char* format : {"%.17g", "%.15g", "%.3e"}) {
            std::snprintf(text, sizeof text, format, x);
            tokens.emplace_back(text);
        }
        std::string digits = random() % 2 ? "-" : "";
        const int length = 1 + int(random() % 40);
        for (int k = 0; k < length; ++k) digits += char('0' + random() % 10);
        if (random() % 2) digits.insert(digits.size() - size_t(random() % length), ".");
        digits += "e" + std::to_string(int(random() % 630) - 340 - length);  // below 1e290
        tokens.push_back(digits);
    }
    std::string file = std::to_string(tokens.size() + 3) + " 3\n1 0 0 0\n2 1 0 0\n3 0 1 0\n";
    for (size_t i = 0; i < tokens.size(); ++i)
        file += std::to_string(i + 4) + " " + tokens[i] + " 0 " + tokens[i] + "\n";
    file += "1\n3 1 2 3\n";
    ScratchDir dir;
    tn::PlcStats st;
    const tn::Mesh m = read_text(dir, "reals.smesh", file, st);
    ASSERT_EQ(m.nodes.size(), 3 * (tokens.size() + 3));
    size_t compared = 0;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const double want = std::strtod(tokens[i].c_str(), nullptr);
        const double got = m.nodes[3 * (i + 3)];
        EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << tokens[i] << ": " << got << " against " << want;
        compared += std::memcmp(&m.nodes[3 * (i + 3) + 2], &want, sizeof want) == 0;
    }
    EXPECT_EQ(compared, 4024u);
    EXPECT_EQ(tokens.size(), 4024u);
}

// ------------------------------------------------------------ facets

// Triangle ids of the result as sets of corner positions (order free).
std::multiset<std::vector<double>> corners_of(const tn::Mesh& m, size_t t) {
    std::multiset<std::vector<double>> out;
    for (size_t k = 0; k < 3; ++k) {
        const size_t j = size_t(m.tris[3 * t + k]);
        out.insert({m.nodes[3 * j], m.nodes[3 * j + 1], m.nodes[3 * j + 2]});
    }
    return out;
}

TEST(PlcFacets, TriangulationRules) {
    ScratchDir dir;
    tn::PlcStats st;
    const std::string tilted = "3 3\n1 0 0 0\n2 1 0 0.2\n3 0 1 0.1\n1\n1\n3 1 3 2\n";
    // h <= 0: the given order; h above every edge: projected, counter-clockwise in z.
    tn::Mesh m = read_text(dir, "t.poly", tilted, st, 0);
    EXPECT_EQ(m.tris, (std::vector<int32_t>{0, 2, 1}));
    m = read_text(dir, "t.poly", tilted, st, 10);
    ASSERT_EQ(m.tris.size(), 3u);
    EXPECT_EQ(m.nodes.size(), 9u);
    const auto at = [&](int k, int c) { return m.nodes[3 * size_t(m.tris[size_t(k)]) + size_t(c)]; };
    EXPECT_GT((at(1, 0) - at(0, 0)) * (at(2, 1) - at(0, 1)) - (at(1, 1) - at(0, 1)) * (at(2, 0) - at(0, 0)), 0);

    // Two facets sharing an edge of 2.5 h: two nodes on it, made once.
    m = read_text(dir, "s.poly", "4 3\n1 0 0 0\n2 2.5 0 0\n3 0 1 1\n4 0 -1 1\n2\n1\n3 1 2 3\n1\n3 2 1 4\n", st, 1);
    size_t on_edge = 0;
    for (size_t i = 0; i < m.nodes.size(); i += 3)
        if (m.nodes[i + 1] == 0 && m.nodes[i + 2] == 0 && m.nodes[i] > 0 && m.nodes[i] < 2.5) ++on_edge;
    EXPECT_EQ(on_edge, 2u);
    size_t shared = 0;
    for (const auto& [e, n] : edge_uses(m)) {
        EXPECT_LE(n, 2);
        shared += n == 2;
    }
    EXPECT_GE(shared, 3u);  // the three pieces of the common edge

    // A node within 1e-9 of another facet's edge splits that edge.
    m = read_text(dir, "n.poly",
                  "5 3\n1 0 0 0\n2 2 0 0\n3 0 2 0\n4 1 1e-10 0\n5 1 0 1\n2\n1\n3 1 2 3\n1\n3 1 4 5\n", st);
    EXPECT_EQ(st.triangles, 3u);  // 1 + the first facet split in two at node 4
    // A facet hole: the inner loop stays meshed without a hole point, goes with
    // one; a hole point outside the facet changes nothing.
    const std::string ring =
        "8 3\n1 0 0 0\n2 4 0 0\n3 4 4 0\n4 0 4 0\n5 1 1 0\n6 3 1 0\n7 3 3 0\n8 1 3 0\n1\n";
    const double outer = 16, inner = 4;
    for (const auto& [holes, area] : std::vector<std::pair<std::string, double>>{
             {"2 0\n", outer}, {"2 1\n", outer - inner}, {"2 1\n", outer}}) {
        const bool inside = area < outer;
        const std::string hole_line = holes == "2 0\n" ? "" : inside ? "1 2 2 0\n" : "1 9 9 0\n";
        m = read_text(dir, "h.poly", ring + holes + "4 1 2 3 4\n4 5 6 7 8\n" + hole_line, st);
        double sum = 0;
        for (size_t t = 0; t < m.tris.size() / 3; ++t) {
            const auto c = corners_of(m, t);
            std::vector<std::vector<double>> p(c.begin(), c.end());
            sum += std::fabs((p[1][0] - p[0][0]) * (p[2][1] - p[0][1]) - (p[1][1] - p[0][1]) * (p[2][0] - p[0][0])) / 2;
        }
        EXPECT_EQ(sum, area) << holes << hole_line;
    }
    // Two nodes with one projection share a local point: the first one is used.
    m = read_text(dir, "p.poly", "4 3\n1 0 0 0\n2 1 0 0\n3 0 1 0\n4 0 0 0\n1\n1\n4 1 2 3 4\n", st);
    EXPECT_EQ(m.tris.size(), 3u);
    EXPECT_EQ(std::count(m.tris.begin(), m.tris.end(), 3), 0);
    // A facet narrower than the spacing gets no lattice.
    m = read_text(dir, "w.poly", "4 3\n1 0 0 0\n2 10 0 0\n3 10 0.5 0\n4 0 0.5 0\n1\n1\n4 1 2 3 4\n", st, 1);
    for (size_t i = 0; i < m.nodes.size(); i += 3) EXPECT_TRUE(m.nodes[i + 1] == 0 || m.nodes[i + 1] == 0.5);
}

// A long diagonal edge whose cell box is far beyond the bins' cell cap still
// finds the node lying on it, whether the bins are walked along the edge
// (many nodes) or every node is looked at (few).
TEST(PlcFacets, LongEdgesFindTheirNodes) {
    ScratchDir dir;
    for (const auto& [small, side] : {std::pair<int, double>{300, 0.01}, {5000, 1.0}}) {
        SCOPED_TRACE(small);
        std::string points = "1 0 0 0\n2 100 100 100\n3 100 0 0\n4 50 50 50\n5 51 50 50\n6 50 51 50\n";
        std::string facets = "1\n3 1 2 3\n1\n3 4 5 6\n";
        int id = 7;
        for (int i = 0; i < small; ++i) {  // small triangles along the floor keep the mean edge short
            const double x = (i % 100) * 2.0, y = 200 + (i / 100) * 2.0;
            for (const auto& [dx, dy] : {std::pair<double, double>{0, 0}, {side, 0}, {0, side}})
                points += std::to_string(id++) + " " + std::to_string(x + dx) + " " + std::to_string(y + dy) + " 0\n";
            facets += "1\n3 " + std::to_string(id - 3) + " " + std::to_string(id - 2) + " " + std::to_string(id - 1) + "\n";
        }
        tn::PlcStats st;
        read_text(dir, "l.poly", std::to_string(id - 1) + " 3\n" + points + std::to_string(small + 2) + "\n" + facets, st);
        EXPECT_EQ(st.triangles, uint64_t(small) + 3);  // the big facet split at node 4
    }
}

}  // namespace

namespace {

// Hole points in a facet with many corners: without interior points the
// triangles are long and thin across the polygon; with the lattice (an
// axis-plane facet at a size cap) they are small. Both keep the polygon's
// area minus the two hole loops that hold a hole point (the third point
// lies outside the facet).
TEST(PlcFacets, HolePointsInLargeFacets) {
    ScratchDir dir;
    const int corners = 400;
    const double pi = 3.14159265358979323846;
    std::string points, outer = std::to_string(corners);
    double area = 0;
    std::vector<std::array<double, 2>> ring;
    for (int i = 0; i < corners; ++i) ring.push_back({10 * std::cos(2 * pi * i / corners), 10 * std::sin(2 * pi * i / corners)});
    for (int i = 0; i < corners; ++i) {
        char line[96];
        std::snprintf(line, sizeof line, "%d %.17g %.17g 0\n", i + 1, ring[size_t(i)][0], ring[size_t(i)][1]);
        points += line;
        outer += " " + std::to_string(i + 1);
        const auto& p = ring[size_t(i)];
        const auto& q = ring[size_t(i + 1) % ring.size()];
        area += (p[0] * q[1] - q[0] * p[1]) / 2;
    }
    const int n = corners;
    points += std::to_string(n + 1) + " -4 -1 0\n" + std::to_string(n + 2) + " -2 -1 0\n" + std::to_string(n + 3) +
              " -2 1 0\n" + std::to_string(n + 4) + " -4 1 0\n";
    points += std::to_string(n + 5) + " 2 -1 0\n" + std::to_string(n + 6) + " 4 -1 0\n" + std::to_string(n + 7) +
              " 4 1 0\n" + std::to_string(n + 8) + " 2 1 0\n";
    const std::string text = std::to_string(n + 8) + " 3\n" + points + "1\n3 3\n" + outer + "\n4 " +
                             std::to_string(n + 1) + " " + std::to_string(n + 2) + " " + std::to_string(n + 3) + " " +
                             std::to_string(n + 4) + "\n4 " + std::to_string(n + 5) + " " + std::to_string(n + 6) + " " +
                             std::to_string(n + 7) + " " + std::to_string(n + 8) + "\n1 -3 0 0\n2 3 0 0\n3 50 50 0\n";
    for (const double h : {0.0, 0.25}) {
        SCOPED_TRACE(h);
        tn::PlcStats st;
        const tn::Mesh m = read_text(dir, "c.poly", text, st, h);
        double sum = 0;
        for (size_t t = 0; t < m.tris.size(); t += 3) {
            const double* a = &m.nodes[3 * size_t(m.tris[t])];
            const double* b = &m.nodes[3 * size_t(m.tris[t + 1])];
            const double* c = &m.nodes[3 * size_t(m.tris[t + 2])];
            const double twice = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
            EXPECT_GT(twice, 0);  // counter-clockwise in (x, y)
            sum += twice / 2;
        }
        EXPECT_NEAR(sum, area - 8, 1e-9 * area);
        if (h > 0) EXPECT_GT(m.nodes.size() / 3, size_t(n + 8) * 3);  // the lattice is there
    }
}

}  // namespace
