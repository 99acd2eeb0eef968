// The mesh check on real meshes that no one here wrote (the OFF meshes that
// Debian's CGAL demo package ships, the STL parts of OCCT, the shared sample
// surfaces), with CGAL's Polygon_mesh_processing::self_intersections as the
// control for the crossing-pair count.
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <CGAL/Polygon_mesh_processing/self_intersections.h>
#include <CGAL/Polygon_mesh_processing/shape_predicates.h>
#include <CGAL/Surface_mesh.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "driver/kor_check.h"
#include "surface/kor_selfx.h"
#include "support/kor_regex.h"
#include "support/kor_test_support.h"
#include "meshio/kor_meshio.h"

namespace {

namespace fs = std::filesystem;
namespace PMP = CGAL::Polygon_mesh_processing;
using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using SurfaceMesh = CGAL::Surface_mesh<K::Point_3>;

struct PeerResult {
    bool defined = false;  // a polygon mesh without degenerate faces
    bool closed = false;
    uint64_t crossings = 0;
};

// CGAL's count on the same vertices and triangles; undefined when the soup
// is no polygon mesh or has faces CGAL treats as degenerate.
PeerResult cgal_crossings(const tn::Mesh& m) {
    PeerResult r;
    std::vector<K::Point_3> points;
    for (size_t i = 0; i + 3 <= m.nodes.size(); i += 3)
        points.emplace_back(m.nodes[i], m.nodes[i + 1], m.nodes[i + 2]);
    // Unstitched copies of one point: CGAL counts coplanar faces that touch
    // along such a seam, the check only overlaps of positive area.
    std::vector<K::Point_3> sorted = points;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return r;
    std::vector<std::array<size_t, 3>> faces;
    for (size_t i = 0; i + 3 <= m.tris.size(); i += 3) {
        const std::array<size_t, 3> f = {size_t(m.tris[i]), size_t(m.tris[i + 1]), size_t(m.tris[i + 2])};
        if (f[0] == f[1] || f[1] == f[2] || f[0] == f[2]) return r;
        faces.push_back(f);
    }
    if (!PMP::is_polygon_soup_a_polygon_mesh(faces)) return r;
    SurfaceMesh sm;
    PMP::polygon_soup_to_polygon_mesh(points, faces, sm);
    for (auto f : sm.faces())
        if (PMP::is_degenerate_triangle_face(f, sm)) return r;
    std::vector<std::pair<SurfaceMesh::Face_index, SurfaceMesh::Face_index>> pairs;
    PMP::self_intersections(sm, std::back_inserter(pairs));
    r.defined = true;
    r.closed = CGAL::is_closed(sm);
    r.crossings = pairs.size();
    return r;
}

// Sanitizer and debug builds take the smaller files only.
#ifdef KOR_CHECKED
constexpr uintmax_t kSizeScale = 8;
#else
constexpr uintmax_t kSizeScale = 1;
#endif

std::vector<fs::path> files_in(const fs::path& dir, std::initializer_list<const char*> exts,
                               uintmax_t max_bytes) {
    std::vector<fs::path> out;
    if (dir.empty() || !fs::is_directory(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string ext = e.path().extension().string();
        if (std::find(exts.begin(), exts.end(), ext) != exts.end() && e.file_size() <= max_bytes / kSizeScale)
            out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct Compared {
    size_t read = 0;  // files our readers took
    int compared = 0;  // of those, the ones CGAL could decide as well
};

// Checks every readable surface among files against CGAL.
Compared compare_with_cgal(const std::vector<fs::path>& files) {
    Compared n;
    for (const fs::path& path : files) {
        SCOPED_TRACE(path.string());
        tn::Mesh m;
        try {
            m = tn::read_mesh(path.string());
        } catch (const std::exception&) {
            continue;  // not a mesh our readers take (quads only, colours, ...)
        }
        ++n.read;
        if (m.tris.size() < 6) continue;
        const tn::MeshReport report = tn::check_mesh(m);
        const PeerResult peer = cgal_crossings(m);
        if (!peer.defined) continue;
        ++n.compared;
        EXPECT_EQ(report.self_intersections, peer.crossings);
        if (peer.closed) {
            EXPECT_EQ(report.open_edges, 0u);
        }
    }
    return n;
}

TEST(CheckPeer, SharedSampleSurfacesAgreeWithCgal) {
    const fs::path dir = kor_test::shared_data("surfaces");
    KOR_REQUIRE_FILE(dir);
    EXPECT_GT(compare_with_cgal(files_in(dir, {".off", ".stl"}, 1u << 20)).compared, 5);
}

TEST(CheckPeer, OcctStlPartsAgreeWithCgal) {
    const fs::path dir = kor_test::system_file("/usr/share/opencascade/data/stl");
    KOR_REQUIRE_FILE(dir);
    // The parts above 4 MB add only time. Every part is a plain STL our
    // reader takes; CGAL decides five of the eight (shape.stl among them,
    // the one small enough for the sanitizer build).
    const auto files = files_in(dir, {".stl"}, 4u << 20);
    const Compared n = compare_with_cgal(files);
    EXPECT_EQ(n.read, files.size());
    EXPECT_GE(n.compared, kSizeScale == 1 ? 5 : 1) << files.size() << " files";
}

TEST(CheckPeer, CgalDemoMeshesAgreeWithCgal) {
    const fs::path tarball = kor_test::system_file("/usr/share/doc/libcgal-dev/data.tar.gz");
    KOR_REQUIRE_FILE(tarball);
    kor_test::ScratchDir dir;
    const auto untar = kor_test::run_command(
        {"tar", "xzf", tarball.string(), "-C", dir.path().string(), "--wildcards", "data/meshes/*.off"});
    ASSERT_EQ(untar.exit_code, 0) << untar.err;
    EXPECT_GT(compare_with_cgal(files_in(dir / "data/meshes", {".off"}, 250u << 10)).compared, 20);
}

TEST(CheckPeer, ModeCheckReportsTheSameCountAsCgal) {
    const fs::path stl = kor_test::system_file("/usr/share/opencascade/data/stl/bearing.stl");
    const fs::path off = kor_test::shared_data("surfaces/knot1.off");
    KOR_REQUIRE_FILE(stl);
    KOR_REQUIRE_FILE(off);
    for (const fs::path& path : {stl, off}) {
        SCOPED_TRACE(path.string());
        const auto run = kor_test::run_korvane({"--mode", "check", "-i", path.string()});
        const std::vector<std::string> m = kor_test::re_search_groups(run.err, R"(, (\d+) self-intersections\n)");
        ASSERT_FALSE(m.empty()) << run.err;
        const uint64_t printed = std::stoull(m[1]);
        const tn::Mesh mesh = tn::read_mesh(path.string());
        const tn::MeshReport report = tn::check_mesh(mesh);
        EXPECT_EQ(printed, report.self_intersections);
        EXPECT_EQ(run.exit_code, tn::has_problems(report) ? 3 : 0);
        // With its collapsed facets left out, CGAL sees the same surface.
        tn::Mesh proper = mesh;
        proper.tris.clear();
        for (size_t i = 0; i + 3 <= mesh.tris.size(); i += 3) {
            const int32_t* v = &mesh.tris[i];
            if (v[0] != v[1] && v[1] != v[2] && v[0] != v[2]) proper.tris.insert(proper.tris.end(), v, v + 3);
        }
        const PeerResult peer = cgal_crossings(proper);
        if (peer.defined) { EXPECT_EQ(printed, peer.crossings); }
    }
}

}  // namespace
