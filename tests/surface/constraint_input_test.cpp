// The constraint input preparation: a table of small inline fixtures
// (merges, dropped and repeated triangles, refusals, the median order), and
// every surface and PLC sample against an independent Python script that
// decides collinearity and repeats exactly with fractions.Fraction.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kit/kit_error.h"
#include "kit/predicates.h"
#include "meshio/kor_meshio.h"
#include "pool/parallel_for.h"
#include "support/kor_test_support.h"
#include "surface/kor_constraint_input.h"

namespace {

using Vertex = std::array<double, 3>;
using Tri = std::array<double, 9>;

Vertex zero_signed(Vertex v) {
    for (double& c : v) c += 0.0;  // -0.0 becomes 0.0
    return v;
}

// The triangles of a prepared input as corner coordinates, sorted.
std::vector<Tri> triangle_points(const std::vector<double>& xyz, const std::vector<uint32_t>& tris) {
    std::vector<Tri> out;
    for (size_t t = 0; t < tris.size(); t += 3) {
        Tri c;
        for (int k = 0; k < 3; ++k)
            for (int a = 0; a < 3; ++a) c[3 * k + a] = xyz[3 * size_t(tris[t + k]) + a] + 0.0;
        out.push_back(c);
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct Outcome {
    tn::inputPLC plc;
    std::string out;    // standard output
    std::string error;  // the exception's text, or ""
    tn::KitRefusal refusal = tn::KitRefusal::Internal;
};

Outcome prepare(const std::vector<double>& xyz, const std::vector<uint32_t>& tris, uint64_t vertex_count,
                uint64_t triangle_count, bool verbose = false) {
    Outcome r;
    testing::internal::CaptureStdout();
    try {
        r.plc.postProcess(xyz.data(), vertex_count, tris.data(), triangle_count, verbose);
    } catch (const tn::KitError& e) {
        r.error = e.what();
        r.refusal = e.refusal();
    }
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

Outcome prepare(const std::vector<double>& xyz, const std::vector<uint32_t>& tris, bool verbose = false) {
    return prepare(xyz, tris, xyz.size() / 3, tris.size() / 3, verbose);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(ConstraintInput, EdgeCaseTable) {
    struct Case {
        const char* name;
        std::vector<double> xyz;
        std::vector<uint32_t> tris;
        size_t vertices;               // unique vertices kept
        std::vector<Tri> kept;         // kept triangles as corner coordinates
        const char* out;               // standard output
        const char* error;             // exception text, "" for none
    };
    const char* kDropped1 = "[cdt] dropped 1 degenerate constraint triangle(s)\n";
    const Case cases[] = {
        {"two equal nodes merged; an unused node kept",
         {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 5, 5, 5},
         {0, 1, 2, 0, 3, 4},
         5,
         {{0, 0, 0, 1, 0, 0, 0, 0, 1}, {0, 0, 0, 1, 0, 0, 0, 1, 0}},
         "",
         ""},
        {"(0, 0, 0) and (-0.0, 0, 0) merged",
         {0, 0, 0, 1, 0, 0, 0, 1, 0, -0.0, 0, 0},
         {0, 1, 2, 3, 2, 1},
         3,
         {{0, 0, 0, 0, 1, 0, 1, 0, 0}, {0, 0, 0, 1, 0, 0, 0, 1, 0}},
         "",
         ""},
        {"(a, a, b) after merging dropped",
         {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0},
         {0, 3, 1, 0, 1, 2},
         3,
         {{0, 0, 0, 1, 0, 0, 0, 1, 0}},
         kDropped1,
         ""},
        {"three collinear corners dropped",
         {0, 0, 0, 1, 1, 1, 2, 2, 2, 0, 1, 0},
         {0, 1, 2, 0, 1, 3},
         4,
         {{0, 0, 0, 1, 1, 1, 0, 1, 0}},
         kDropped1,
         ""},
        {"(1, 2, 3) twice kept once; (2, 3, 1) and (1, 3, 2) kept",
         {9, 9, 9, 0, 0, 0, 1, 0, 0, 0, 1, 0},
         {1, 2, 3, 1, 2, 3, 2, 3, 1, 1, 3, 2},
         4,
         {{0, 0, 0, 0, 1, 0, 1, 0, 0}, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {1, 0, 0, 0, 1, 0, 0, 0, 0}},
         "",
         ""},
        {"all degenerate: the notice, then the failure",
         {0, 0, 0, 1, 1, 1, 2, 2, 2},
         {0, 1, 2},
         0,
         {},
         kDropped1,
         "cdt: Input file has no valid triangles"},
        {"a single node with triangles on it",
         {3, 4, 5},
         {0, 0, 0, 0, 0, 0},
         0,
         {},
         "[cdt] dropped 2 degenerate constraint triangle(s)\n",
         "cdt: Input file has no valid triangles"},
        {"no triangle given", {0, 0, 0, 1, 0, 0, 0, 1, 0}, {}, 0, {}, "", "cdt: Input file has no valid triangles"},
        {"no node", {}, {0, 1, 2}, 0, {}, "", "cdt: Input file has no valid vertices"},
        {"NaN coordinate", {0, 0, 0, 1, kNaN, 0, 0, 1, 0}, {0, 1, 2}, 0, {}, "",
         "cdt: Input file has a non-finite vertex coordinate"},
        {"infinite coordinate", {0, 0, 0, 1, 0, 0, 0, 1, -kInf}, {0, 1, 2}, 0, {}, "",
         "cdt: Input file has a non-finite vertex coordinate"},
        {"index past the nodes", {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 3}, 0, {}, "",
         "cdt: Input file has a triangle with a vertex index out of range"},
        {"index 4294967295", {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 4294967295u, 1}, 0, {}, "",
         "cdt: Input file has a triangle with a vertex index out of range"},
    };
    for (const Case& c : cases) {
        const Outcome r = prepare(c.xyz, c.tris);
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
        if (*c.error != '\0') continue;
        EXPECT_EQ(r.plc.coordinates.size(), 3 * c.vertices) << c.name;
        std::vector<Tri> want = c.kept;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(triangle_points(r.plc.coordinates, r.plc.triangles), want) << c.name;
    }
}

TEST(ConstraintInput, RefusalKindsAndCounts) {
    const std::vector<double> xyz{0, 0, 0, 1, 0, 0, 0, 1, 0};
    const std::vector<uint32_t> tris{0, 1, 2};
    // Counts the 32-bit ids cannot hold are refused before any array is read.
    Outcome r = prepare(xyz, tris, 4294967295ull, 1);
    EXPECT_EQ(r.error, "cdt: Input file has too many vertices");
    EXPECT_EQ(r.refusal, tn::KitRefusal::InvalidInput);
    r = prepare(xyz, tris, 3, 4294967295ull);
    EXPECT_EQ(r.error, "cdt: Input file has too many triangles");
    r = prepare({0, 0, 0, 1, 1, 1, 2, 2, 2}, {0, 1, 2});
    EXPECT_EQ(r.refusal, tn::KitRefusal::NoValidTriangles);
    r = prepare({}, {});
    EXPECT_EQ(r.refusal, tn::KitRefusal::NoValidVertices);
    // Verbose progress lines.
    r = prepare({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}, {0, 1, 2, 0, 1, 3}, true);
    EXPECT_EQ(r.out,
              "Using 3 unique vertices\n[cdt] dropped 1 degenerate constraint triangle(s)\n"
              "Using 1 non-degenerate constraints\nValid input built\n");
}

TEST(ConstraintInput, Comparators) {
    const tn::input_vertex_t a{1, 0, 0, 0}, b{0, 5, 5, 1}, c{1, 0, -0.0, 2}, d{1, 0, 1, 3};
    EXPECT_GT(tn::vertex_compare(&a, &b), 0);  // x decides although y and z say otherwise
    EXPECT_LT(tn::vertex_compare(&b, &a), 0);
    EXPECT_EQ(tn::vertex_compare(&a, &c), 0);  // -0.0 == 0.0; the index plays no part
    EXPECT_LT(tn::vertex_compare(&c, &d), 0);
    const uint32_t t1[3] = {1, 2, 3}, t2[3] = {1, 3, 2}, t3[3] = {4294967295u, 0, 0};
    EXPECT_LT(tn::triOrder(t1, t2), 0);
    EXPECT_GT(tn::triOrder(t2, t1), 0);
    EXPECT_EQ(tn::triOrder(t1, t1), 0);
    EXPECT_LT(tn::triOrder(t2, t3), 0);  // unsigned
    const double p[3] = {0, 0, 0}, q[3] = {1, 1, 1}, r[3] = {2, 2, 2}, s[3] = {2, 2, 2.0000000000000004};
    EXPECT_FALSE(tn::misAlignment(p, q, r));
    EXPECT_TRUE(tn::misAlignment(p, q, s));  // collinear in (x, y) only
}

// The cube's eight corners in a shuffled order: after the median split the
// first four vertices are those with the smallest x, and the first two of
// them have the smaller y; the triangles name the same points.
TEST(ConstraintInput, CubeMedianOrder) {
    const std::vector<double> xyz{1, 1, 1, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1};
    auto id = [&](double x, double y, double z) {
        for (uint32_t i = 0; i < 8; ++i)
            if (xyz[3 * i] == x && xyz[3 * i + 1] == y && xyz[3 * i + 2] == z) return i;
        return 99u;
    };
    std::vector<uint32_t> tris;
    auto quad = [&](std::array<double, 3> a, std::array<double, 3> b, std::array<double, 3> c, std::array<double, 3> d) {
        const uint32_t ia = id(a[0], a[1], a[2]), ib = id(b[0], b[1], b[2]), ic = id(c[0], c[1], c[2]),
                       idd = id(d[0], d[1], d[2]);
        tris.insert(tris.end(), {ia, ib, ic, ia, ic, idd});
    };
    quad({0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0});
    quad({0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1});
    quad({0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1});
    quad({0, 1, 0}, {0, 1, 1}, {1, 1, 1}, {1, 1, 0});
    quad({0, 0, 0}, {0, 0, 1}, {0, 1, 1}, {0, 1, 0});
    quad({1, 0, 0}, {1, 1, 0}, {1, 1, 1}, {1, 0, 1});
    const Outcome r = prepare(xyz, tris);
    ASSERT_EQ(r.error, "");
    const std::vector<double>& c = r.plc.coordinates;
    ASSERT_EQ(c.size(), 24u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(c[3 * i], 0.0) << "vertex " << i;
    EXPECT_EQ(c[1], 0.0);
    EXPECT_EQ(c[4], 0.0);
    EXPECT_EQ(c[7], 1.0);
    EXPECT_EQ(c[10], 1.0);
    std::vector<uint32_t> same(tris);
    EXPECT_EQ(triangle_points(c, r.plc.triangles), triangle_points(xyz, same));
}

// ---- sample files against the Python reference

struct InputSoup {
    std::vector<double> xyz;
    std::vector<uint32_t> tris;
};

// The nodes and facets of a TetGen .smesh or .poly file, each facet polygon
// fanned from its first corner (holes and regions ignored).
InputSoup read_tetgen_facets(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::vector<double>> rows;
    for (std::string line; std::getline(in, line);) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::vector<double> row;
        for (double w; words >> w;) row.push_back(w);
        if (!row.empty()) rows.push_back(row);
    }
    InputSoup s;
    size_t at = 0;
    const size_t nodes = size_t(rows[at][0]);
    const size_t attrs = size_t(rows[at][2]), marker = size_t(rows[at][3]);
    ++at;
    long base = nodes > 0 ? long(rows[at][0]) : 0;
    for (size_t i = 0; i < nodes; ++i, ++at) s.xyz.insert(s.xyz.end(), rows[at].begin() + 1, rows[at].begin() + 4);
    (void)attrs;
    (void)marker;
    const size_t facets = size_t(rows[at][0]);
    const bool poly = path.size() > 5 && path.substr(path.size() - 5) == ".poly";
    ++at;
    auto fan = [&](const std::vector<double>& row) {
        const size_t k = size_t(row[0]);
        for (size_t j = 2; j < k; ++j)
            for (size_t c : {size_t(1), j, j + 1}) s.tris.push_back(uint32_t(long(row[c]) - base));
    };
    for (size_t f = 0; f < facets; ++f) {
        if (!poly) {
            fan(rows[at++]);
            continue;
        }
        const size_t polygons = size_t(rows[at][0]);
        const size_t holes = rows[at].size() > 1 ? size_t(rows[at][1]) : 0;
        ++at;
        for (size_t p = 0; p < polygons; ++p) fan(rows[at++]);
        at += holes;
    }
    return s;
}

InputSoup read_soup(const std::filesystem::path& path) {
    const std::string ext = path.extension().string();
    if (ext == ".smesh" || ext == ".poly") return read_tetgen_facets(path.string());
    const tn::Mesh m = tn::read_mesh(path.string());
    InputSoup s;
    s.xyz = m.nodes;
    s.tris.assign(m.tris.begin(), m.tris.end());
    return s;
}

std::string hex_lines(const InputSoup& s) {
    std::string text = "V " + std::to_string(s.xyz.size() / 3) + "\n";
    char buf[128];
    for (size_t i = 0; i < s.xyz.size(); i += 3) {
        std::snprintf(buf, sizeof buf, "%a %a %a\n", s.xyz[i], s.xyz[i + 1], s.xyz[i + 2]);
        text += buf;
    }
    text += "T " + std::to_string(s.tris.size() / 3) + "\n";
    for (size_t i = 0; i < s.tris.size(); i += 3)
        text += std::to_string(s.tris[i]) + " " + std::to_string(s.tris[i + 1]) + " " + std::to_string(s.tris[i + 2]) + "\n";
    return text;
}

// The surface and PLC samples of shared/data, sorted.
std::vector<std::filesystem::path> sample_files() {
    std::vector<std::filesystem::path> files;
    for (const char* folder : {"surfaces", "plc"}) {
        const auto dir = kor_test::shared_data(folder);
        if (dir.empty()) continue;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            const std::string ext = e.path().extension().string();
            if (ext == ".off" || ext == ".stl" || ext == ".smesh" || ext == ".poly") files.push_back(e.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(ConstraintInput, SamplesAgreeWithExactPythonReference) {
    const std::vector<std::filesystem::path> files = sample_files();
    if (files.empty()) KOR_SKIP_MISSING("shared/data/surfaces and shared/data/plc not on this machine");
    const std::string script = kor_test::read_file(kor_test::tests_dir() / "surface/constraint_input_reference.py");
    kor_test::ScratchDir dir;
    size_t compared = 0;
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        const InputSoup soup = read_soup(path);
        ASSERT_FALSE(soup.tris.empty());
        kor_test::write_file(dir / "in.txt", hex_lines(soup));
        const kor_test::RunResult ref = kor_test::run_python(script, {(dir / "in.txt").string()});
        ASSERT_EQ(ref.exit_code, 0) << ref.err;
        std::set<Vertex> want_v;
        std::vector<Tri> want_t;
        std::istringstream lines(ref.out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream w(line.substr(2));
            std::vector<double> v;
            for (std::string h; w >> h;) v.push_back(std::strtod(h.c_str(), nullptr));
            if (line[0] == 'v') want_v.insert({v[0], v[1], v[2]});
            else want_t.push_back({v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]});
        }
        std::sort(want_t.begin(), want_t.end());

        const Outcome r = prepare(soup.xyz, soup.tris);
        ASSERT_EQ(r.error, "");
        std::set<Vertex> got_v;
        for (size_t i = 0; i < r.plc.coordinates.size(); i += 3)
            got_v.insert(zero_signed({r.plc.coordinates[i], r.plc.coordinates[i + 1], r.plc.coordinates[i + 2]}));
        EXPECT_EQ(r.plc.coordinates.size() / 3, want_v.size());
        EXPECT_EQ(got_v, want_v);
        const std::vector<Tri> got_t = triangle_points(r.plc.coordinates, r.plc.triangles);
        EXPECT_EQ(got_t.size(), want_t.size());
        EXPECT_EQ(got_t, want_t);
        const size_t dropped = soup.tris.size() / 3 - got_t.size();
        (void)dropped;
        ++compared;
    }
    EXPECT_EQ(compared, files.size());
    EXPECT_GE(compared, 40u) << "the surfaces and PLC samples";
}

// ---- the same vertices, order and triangles as the steps read plainly

struct Prepared {
    std::vector<double> xyz;
    std::vector<uint32_t> tris;
};

bool collinear(const double* p, const double* q, const double* r) {
    return tn::orient2d_exact(p[0], p[1], q[0], q[1], r[0], r[1]) == 0 &&
           tn::orient2d_exact(p[1], p[2], q[1], q[2], r[1], r[2]) == 0 &&
           tn::orient2d_exact(p[0], p[2], q[0], q[2], r[0], r[2]) == 0;
}

// The unique nodes in (x, y, z) order, each with the coordinates and index
// of its first node in input order, and the triangles renamed to them,
// collinear ones dropped, sorted and cut to one of each.
struct PlainlyCleaned {
    std::vector<std::array<double, 3>> unique;
    std::vector<uint32_t> first;  // per unique node, its first node
    std::vector<std::array<uint32_t, 3>> tris;
};

PlainlyCleaned clean_plainly(const InputSoup& s) {
    const size_t n = s.xyz.size() / 3;
    auto at = [&](size_t i) { return std::array<double, 3>{s.xyz[3 * i], s.xyz[3 * i + 1], s.xyz[3 * i + 2]}; };
    std::vector<uint32_t> order(n);
    for (uint32_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return at(a) < at(b); });
    std::vector<uint32_t> id(n);
    PlainlyCleaned c;
    for (size_t k = 0; k < n; ++k) {
        if (k == 0 || at(order[k - 1]) != at(order[k])) {
            c.unique.push_back(at(order[k]));
            c.first.push_back(order[k]);
        }
        id[order[k]] = uint32_t(c.unique.size() - 1);
    }
    for (size_t t = 0; t < s.tris.size(); t += 3) {
        const std::array<uint32_t, 3> tri{id[s.tris[t]], id[s.tris[t + 1]], id[s.tris[t + 2]]};
        if (!collinear(c.unique[tri[0]].data(), c.unique[tri[1]].data(), c.unique[tri[2]].data()))
            c.tris.push_back(tri);
    }
    std::sort(c.tris.begin(), c.tris.end());
    c.tris.erase(std::unique(c.tris.begin(), c.tris.end()), c.tris.end());
    return c;
}

// The median split by std::nth_element (libstdc++'s) on x, y, z in turn,
// ranges taken in list order as the steps are written. Changes: v.
void split_plainly(std::vector<tn::reVertex>& v) {
    std::vector<std::array<size_t, 3>> ranges{{0, v.size(), 0}};
    for (size_t r = 0; r < ranges.size(); ++r) {
        const auto [begin, end, axis] = ranges[r];
        const size_t mid = (begin + end) / 2;
        if (mid == begin || mid == end) continue;
        std::nth_element(v.begin() + long(begin), v.begin() + long(mid), v.begin() + long(end),
                         [axis = axis](const tn::reVertex& a, const tn::reVertex& b) {
                             return axis == 0 ? a.x < b.x : axis == 1 ? a.y < b.y : a.z < b.z;
                         });
        ranges.push_back({begin, mid, (axis + 1) % 3});
        ranges.push_back({mid, end, (axis + 1) % 3});
    }
}

// clean_plainly, then split_plainly.
Prepared prepare_plainly(const InputSoup& s) {
    const PlainlyCleaned c = clean_plainly(s);
    const auto& unique = c.unique;
    const auto& tris = c.tris;
    std::vector<tn::reVertex> v;
    for (uint32_t i = 0; i < unique.size(); ++i) v.push_back({unique[i][0], unique[i][1], unique[i][2], i});
    split_plainly(v);
    Prepared p;
    std::vector<uint32_t> place(v.size());
    for (uint32_t j = 0; j < v.size(); ++j) {
        place[v[j].index] = j;
        p.xyz.insert(p.xyz.end(), {v[j].x, v[j].y, v[j].z});
    }
    for (const auto& t : tris)
        for (uint32_t c : t) p.tris.push_back(place[c]);
    return p;
}

// Cheese's triangles as a soup (each with its own three corners), in a
// shuffled order, a quarter of them given twice, zeros of every other
// triangle's corners negated, and collinear ones added.
InputSoup soup_of(const InputSoup& mesh) {
    InputSoup s;
    std::mt19937 rng(5);
    const size_t tris = mesh.tris.size() / 3;
    std::vector<size_t> order;
    for (size_t t = 0; t < tris; ++t) order.insert(order.end(), t % 4 == 0 ? 2 : 1, t);
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t k = 0; k < order.size(); ++k)
        for (int c = 0; c < 3; ++c) {
            s.tris.push_back(uint32_t(s.xyz.size() / 3));
            for (int a = 0; a < 3; ++a) {
                const double x = mesh.xyz[3 * size_t(mesh.tris[3 * order[k] + c]) + a];
                s.xyz.push_back(k % 2 == 1 && x == 0 ? -x : x);
            }
        }
    const std::vector<double> line{0, 0, 0, 1e-3, 2e-3, 3e-3, 2e-3, 4e-3, 6e-3};
    for (int k = 0; k < 3; ++k) s.tris.push_back(uint32_t(s.xyz.size() / 3 + size_t(k)));
    s.xyz.insert(s.xyz.end(), line.begin(), line.end());
    return s;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Each soup also through the grouping alone with the equal-node table
// started small, so that it grows many times (the path that only soups of
// more than 2^21 distinct nodes take by default): every node still finds its
// group, the groups keep their first node.
TEST(ConstraintInput, SameOrderAsThePlainSteps) {
    const auto cheese = kor_test::shared_data("surfaces/cheese.off");
    if (cheese.empty()) KOR_SKIP_MISSING("shared/data/surfaces/cheese.off not on this machine");
    const InputSoup mesh = read_soup(cheese);
    const InputSoup small{{-0.0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, -0.0}, {0, 1, 2, 3, 1, 2, 0, 1, 4, 0, 1, 2}};
    const struct {
        const char* name;
        InputSoup in;
        size_t table_slots;  // the grouping's start
    } cases[] = {{"cheese as read", mesh, 1}, {"cheese as a soup", soup_of(mesh), 64}, {"signed zeros", small, 2}};
    for (const auto& c : cases) {
        const Prepared want = prepare_plainly(c.in);
        const Outcome r = prepare(c.in.xyz, c.in.tris);
        ASSERT_EQ(r.error, "") << c.name;
        EXPECT_TRUE(same_bits(r.plc.coordinates, want.xyz)) << c.name;
        EXPECT_EQ(r.plc.triangles, want.tris) << c.name;

        const PlainlyCleaned groups = clean_plainly(c.in);
        std::vector<tn::input_vertex_t> unique;
        std::vector<uint32_t> kept;
        testing::internal::CaptureStdout();
        tn::read_nodes_and_constraints(c.in.xyz.data(), c.in.xyz.size() / 3, c.in.tris.data(), c.in.tris.size() / 3,
                                       unique, kept, false, c.table_slots);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(unique.size(), groups.unique.size()) << c.name;
        for (size_t i = 0; i < unique.size(); ++i) {
            const std::vector<double> got{unique[i].x, unique[i].y, unique[i].z};
            ASSERT_TRUE(same_bits(got, {groups.unique[i].begin(), groups.unique[i].end()})) << c.name << ", node " << i;
            ASSERT_EQ(unique[i].index, groups.first[i]) << c.name << ", node " << i;
        }
        std::vector<uint32_t> want_kept;
        for (const auto& t : groups.tris) want_kept.insert(want_kept.end(), t.begin(), t.end());
        EXPECT_EQ(kept, want_kept) << c.name;
    }
}

// Every sample surface and PLC as read, on one thread and on four: the same
// vertex bits, order and triangles as the plain steps (libstdc++'s
// nth_element for the split). Most
// have equal coordinates at some median (cheese at 2017 of its 8628 splits),
// where the arrangement decides the output.
TEST(ConstraintInput, SamplesInThePlainStepsOrder) {
    const std::vector<std::filesystem::path> files = sample_files();
    if (files.empty()) KOR_SKIP_MISSING("shared/data/surfaces and shared/data/plc not on this machine");
    size_t compared = 0;
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        const InputSoup soup = read_soup(path);
        const Prepared want = prepare_plainly(soup);
        for (int threads : {1, 4}) {
            tn::pool::set_default_threads(threads);
            const Outcome r = prepare(soup.xyz, soup.tris);
            tn::pool::set_default_threads(0);
            ASSERT_EQ(r.error, "") << threads << " threads";
            EXPECT_TRUE(same_bits(r.plc.coordinates, want.xyz)) << threads << " threads";
            EXPECT_EQ(r.plc.triangles, want.tris) << threads << " threads";
        }
        ++compared;
    }
    EXPECT_EQ(compared, files.size());
    EXPECT_GE(compared, 40u) << "the surfaces and PLC samples";
}

// Large inputs are prepared on every core, small ones on the calling
// thread: with one thread and with four, cheese copied eight times side by
// side (over 65,536 vertices: its median split goes through the cores) and that
// as a soup with a degenerate triangle in every 700 (the filter's blocks
// each drop some and are moved together), the
// same vertex bits, order, triangles and notice as the plain steps; indices
// out of range all along are refused either way, through the hook once.
TEST(ConstraintInput, EveryCoreAsOne) {
    const auto cheese = kor_test::shared_data("surfaces/cheese.off");
    if (cheese.empty()) KOR_SKIP_MISSING("shared/data/surfaces/cheese.off not on this machine");
    const InputSoup one = read_soup(cheese);
    InputSoup mesh;
    for (int copy = 0; copy < 8; ++copy) {
        const uint32_t first = uint32_t(mesh.xyz.size() / 3);
        for (size_t i = 0; i < one.xyz.size(); ++i) mesh.xyz.push_back(one.xyz[i] + (i % 3 == 0 ? double(copy) : 0.0));
        for (uint32_t id : one.tris) mesh.tris.push_back(first + id);
    }
    InputSoup soup = soup_of(mesh);
    for (size_t t = 0; t < soup.tris.size(); t += 3 * 700) soup.tris[t + 1] = soup.tris[t];  // (a, a, b)
    InputSoup bad = soup;  // an index out of range in every 100 triangles, from the 99th
    for (size_t t = 3 * 99; t < bad.tris.size(); t += 3 * 100) bad.tris[t + 1] = uint32_t(bad.xyz.size() / 3);
    const struct {
        const char* name;
        const InputSoup& in;
    } cases[] = {{"cheese eight times", mesh}, {"cheese eight times as a soup, degenerate ones", soup}};
    for (int threads : {1, 4}) {
        tn::pool::set_default_threads(threads);
        for (const auto& c : cases) {
            size_t degenerate = 0;
            for (size_t t = 0; t < c.in.tris.size(); t += 3)
                degenerate += collinear(&c.in.xyz[3 * size_t(c.in.tris[t])], &c.in.xyz[3 * size_t(c.in.tris[t + 1])],
                                        &c.in.xyz[3 * size_t(c.in.tris[t + 2])]);
            const Prepared want = prepare_plainly(c.in);
            const Outcome r = prepare(c.in.xyz, c.in.tris);
            ASSERT_EQ(r.error, "") << c.name << ", " << threads << " threads";
            EXPECT_GE(r.plc.coordinates.size() / 3, size_t(1) << 16) << c.name << ": too small for the cores";
            EXPECT_TRUE(same_bits(r.plc.coordinates, want.xyz)) << c.name << ", " << threads << " threads";
            EXPECT_EQ(r.plc.triangles, want.tris) << c.name << ", " << threads << " threads";
            EXPECT_EQ(r.out, degenerate == 0 ? std::string()
                                             : "[cdt] dropped " + std::to_string(degenerate) +
                                                   " degenerate constraint triangle(s)\n")
                << c.name << ", " << threads << " threads";
        }
        // The kit's hook sees the failure once, as from one thread.
        static std::atomic<int> hook_calls;
        hook_calls = 0;
        const tn::KitErrorHook old_hook = tn::set_kit_error_hook([](const std::string&) { ++hook_calls; });
        EXPECT_EQ(prepare(bad.xyz, bad.tris).error, "cdt: Input file has a triangle with a vertex index out of range")
            << threads << " threads";
        tn::set_kit_error_hook(old_hook);
        EXPECT_EQ(hook_calls.load(), 1) << threads << " threads";
    }
    tn::pool::set_default_threads(0);
}

// reorderVertices against split_plainly on point sets full of ties (few
// distinct values per axis, all equal, sorted, reversed), every size up to
// 70 and some larger: the same coordinates and the same place for every
// record, read back through "triangles" naming each vertex once.
TEST(ConstraintInput, SplitArrangesAsTheLibrarySelection) {
    std::mt19937_64 rng(11);
    struct Shape {
        const char* name;
        int distinct;  // values per axis (0: all different)
        int order;     // 0 shuffled, 1 ascending x, 2 descending x
    };
    const Shape shapes[] = {{"two values", 2, 0}, {"three values", 3, 0}, {"seven values", 7, 0},
                            {"all equal", 1, 0},  {"distinct", 0, 0},     {"ascending, four values", 4, 1},
                            {"descending, five values", 5, 2}};
    std::vector<uint32_t> sizes;
    for (uint32_t n = 1; n <= 70; ++n) sizes.push_back(n);
    for (uint32_t n : {127u, 256u, 1001u, 4099u}) sizes.push_back(n);
    size_t compared = 0;
    for (const Shape& shape : shapes)
        for (uint32_t n : sizes)
            for (int round = 0; round < (n <= 70 ? 4 : 1); ++round) {
                std::vector<double> xyz(3 * size_t(n));
                std::uniform_int_distribution<int> value(0, std::max(shape.distinct, 1) - 1);
                std::uniform_real_distribution<double> real(-1, 1);
                for (double& c : xyz) c = shape.distinct == 0 ? real(rng) : value(rng) * 0.25;
                if (shape.order != 0) {
                    std::vector<std::array<double, 3>> p(n);
                    std::memcpy(p.data(), xyz.data(), xyz.size() * sizeof(double));
                    std::sort(p.begin(), p.end(), [&](const auto& a, const auto& b) {
                        return shape.order == 1 ? a[0] < b[0] : a[0] > b[0];
                    });
                    std::memcpy(xyz.data(), p.data(), xyz.size() * sizeof(double));
                }
                std::vector<tn::reVertex> want;
                for (uint32_t i = 0; i < n; ++i) want.push_back({xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2], i});
                split_plainly(want);
                std::vector<uint32_t> ids((n + 2) / 3 * 3);
                for (size_t i = 0; i < ids.size(); ++i) ids[i] = uint32_t(i % n);
                tn::reorderVertices(xyz.data(), n, ids.data(), ids.size() / 3);
                bool same = true;
                for (uint32_t j = 0; j < n; ++j) {
                    const tn::reVertex& w = want[j];
                    same = same && ids[w.index] == j && xyz[3 * j] == w.x && xyz[3 * j + 1] == w.y && xyz[3 * j + 2] == w.z;
                }
                ASSERT_TRUE(same) << shape.name << ", " << n << " points, round " << round;
                ++compared;
            }
    EXPECT_EQ(compared, std::size(shapes) * (70 * 4 + 4));
}

}  // namespace
