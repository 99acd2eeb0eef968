// korvane --mode cdt end to end: the "[cdt]" lines, the report and exit
// codes on the sample surfaces, the refusals, the interior spacing, nested
// spheres beside tetgen -pQAA's regions, the region surfaces of a label
// atlas against the volumes their faces enclose, and the --faces surfaces of
// the clean samples under CGAL's Polygon_mesh_processing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "meshio/kor_meshio.h"
#include "surface/kor_cells.h"
#include "surface/kor_surflabel.h"
#include "support/kor_test_support.h"
#include "kit/support/recovery_cases.h"
#include "surface_fixtures.h"
#include "surface_peer.h"

namespace {

namespace fs = std::filesystem;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using surface_fixtures::det;
using surface_fixtures::tet_volumes;
using surface_fixtures::append_mesh;
using surface_fixtures::write_off;

double total(const std::map<int32_t, double>& v) {
    double s = 0;
    for (const auto& [label, volume] : v) s += volume;
    return s;
}

using surface_peer::Bounded;

std::vector<std::array<size_t, 3>> all_faces(const tn::Mesh& m) {
    std::vector<std::array<size_t, 3>> f;
    for (size_t i = 0; i + 2 < m.tris.size(); i += 3) f.push_back({size_t(m.tris[i]), size_t(m.tris[i + 1]), size_t(m.tris[i + 2])});
    return f;
}

TEST(CdtMode, CubeAndTetrahedronLines) {
    const auto cube = kor_test::shared_data("surfaces/cube.off");
    const auto tet = kor_test::shared_data("surfaces/tetrahedron.off");
    KOR_REQUIRE_FILE(cube);
    KOR_REQUIRE_FILE(tet);
    kor_test::ScratchDir dir;
    const auto run = kor_test::run_korvane({"--mode", "cdt", "-i", cube.string(), "-o", "c.jmsh", "--opt", "0"}, dir.path());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(has(run.err, "[cdt]   8 vertices, 12 triangles (0 junction edges) + 0 interior points (spacing 3.414) -> 6 tets "
                             "in 1 of 1 compartments; 0 recovery Steiner points, 0 welded, 0 degenerate dropped  ("))
        << run.err;
    EXPECT_TRUE(has(run.err, "[cdt]   surfaces: unlabelled, 12 faces -> 1 enclosed cells, by the faces' orientation: "
                             "inner/outer labels from the cells\n"))
        << run.err;
    EXPECT_TRUE(has(run.err, "[check] cdt: ")) << run.err;
    EXPECT_EQ(run.err.substr(run.err.find("[check] OK")).find("[output] c.jmsh written: 8 nodes, 6 tets"), 11u) << run.err;
    EXPECT_FALSE(has(run.err, "[opt]")) << run.err;
    const auto check = kor_test::run_korvane({"--mode", "check", "-i", "c.jmsh"}, dir.path());
    EXPECT_EQ(check.exit_code, 0);
    EXPECT_TRUE(has(check.err, "volume 8,")) << check.err;

    const auto t = kor_test::run_korvane({"--mode", "cdt", "-i", tet.string(), "--opt", "0"}, dir.path());
    EXPECT_EQ(t.exit_code, 0) << t.err;
    EXPECT_TRUE(has(t.err, "[cdt]   4 vertices, 4 triangles (0 junction edges) + 0 interior points (spacing 1.811) -> 1 tets "
                           "in 1 of 1 compartments"))
        << t.err;
    // Faces inward: the same line, and the one tet is labelled 1.
    EXPECT_TRUE(has(t.err, "[cdt]   surfaces: unlabelled, 4 faces -> 1 enclosed cells, by the faces' orientation: "
                           "inner/outer labels from the cells\n"))
        << t.err;
    EXPECT_TRUE(has(t.err, "[check] volume per label: 1:")) << t.err;
    EXPECT_FALSE(fs::exists(dir / "t.jmsh"));
}

TEST(CdtMode, RefusalsAndSpacing) {
    const auto cube = kor_test::shared_data("surfaces/cube.off");
    KOR_REQUIRE_FILE(cube);
    struct Case {
        std::string input;  // shared data path
        std::vector<std::string> extra;
        int exit_code;
        std::string text;  // in stderr
    } cases[] = {
        {"surfaces/mushroom.off", {}, 1, "korvane: fatal: cdt: the surface is not closed (64 open edges); --mode repair closes it\n"},
        {"surfaces/pig.stl", {}, 1,
         "korvane: fatal: cdt: 70 pairs of triangles cross; the CDT needs a clean surface (repair it first: --mode repair, or "
         "korvane.repair)\n"},
        {"surfaces/bones.off", {}, 1, "korvane: fatal: cdt: 366 pairs of triangles cross; the CDT needs a clean surface"},
        {"points/oneK.xyz", {}, 1, "korvane: fatal: cdt: the input has no triangles\n"},
        {"surfaces/cube.off", {"--cdt-fill", "1e-6"}, 1,
         "korvane: fatal: cdt: the interior fill would be too large; use a larger --cdt-fill\n"},
        {"surfaces/cube.off", {"--cdt-fill", "0"}, 0, "+ 0 interior points (spacing 0) ->"},
        {"surfaces/cube.off", {"--size", "2"}, 0, " interior points (spacing 2) ->"},
        {"surfaces/cube.off", {"--cdt-fill", "0.5"}, 0, "+ 91 interior points (spacing 0.5) ->"},
    };
    size_t compared = 0;
    for (const Case& c : cases) {
        const auto path = kor_test::shared_data(c.input);
        if (path.empty()) {
            kor_test::missing_case(c.input);
            continue;
        }
        kor_test::ScratchDir dir;
        std::vector<std::string> args = {"--mode", "cdt", "-i", path.string(), "-o", "out.jmsh", "--opt", "0"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto run = kor_test::run_korvane(args, dir.path());
        EXPECT_EQ(run.exit_code, c.exit_code) << c.input << run.err;
        EXPECT_TRUE(has(run.err, c.text)) << c.input << "\n" << run.err;
        EXPECT_EQ(fs::exists(dir / "out.jmsh"), c.exit_code == 0) << c.input;
        ++compared;
    }
    EXPECT_EQ(compared, std::size(cases));
}

TEST(CdtMode, CoincidentDegenerateTrianglesAreDroppedNotRefused) {
    // A cube with a node at the middle of one edge and the flat triangle
    // (corner, corner, middle) given twice: the crossing test leaves it to
    // the constraint input, which drops both copies with its notice.
    tn::Mesh m;
    for (int v = 0; v < 8; ++v) m.nodes.insert(m.nodes.end(), {double(v & 1), double((v >> 1) & 1), double((v >> 2) & 1)});
    m.nodes.insert(m.nodes.end(), {0.5, 0, 0});
    const int q[6][4] = {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};
    for (const auto& f : q) m.tris.insert(m.tris.end(), {f[0], f[1], f[2], f[0], f[2], f[3]});
    m.tris.insert(m.tris.end(), {0, 8, 1, 0, 8, 1});
    kor_test::ScratchDir dir;
    write_off(dir / "flat.off", m);
    const auto run = kor_test::run_korvane({"--mode", "cdt", "-i", "flat.off", "-o", "o.jmsh", "--opt", "0"}, dir.path());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(has(run.out, "[cdt] dropped 2 degenerate constraint triangle(s)\n")) << run.out;
    EXPECT_TRUE(has(run.err, "[cdt]   9 vertices, 12 triangles (1 junction edges)")) << run.err;
    EXPECT_NEAR(total(tet_volumes(tn::read_mesh((dir / "o.jmsh").string()))), 1, 1e-12);
}

TEST(CdtMode, ThinWedgesKeepTheirVolumeThroughTheOptimiser) {
    // A wedge of unit length and width rising to h at x = 1: every tet is a
    // sliver with faces on the surface, yet the body is the input's and the
    // optimiser must leave all of it (volume h / 2).
    for (const double degrees : {1.0, 5.0, 10.0}) {
        const double h = std::sin(degrees * M_PI / 180);
        SCOPED_TRACE(degrees);
        tn::Mesh m;
        m.nodes = {0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 1, 0, 1, 0, h, 1, 1, h};
        m.tris = {0, 1, 3, 0, 3, 2, 0, 4, 5, 0, 5, 1, 2, 3, 5, 2, 5, 4, 0, 2, 4, 1, 5, 3};
        kor_test::ScratchDir dir;
        write_off(dir / "wedge.off", m);
        const auto run = kor_test::run_korvane({"--mode", "cdt", "-i", "wedge.off", "-o", "w.jmsh"}, dir.path());
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_TRUE(has(run.err, "[check] OK")) << run.err;
        EXPECT_NEAR(total(tet_volumes(tn::read_mesh((dir / "w.jmsh").string()))), h / 2, 1e-12);
    }
}

TEST(CdtMode, NestedSpheresBesideTetgen) {
    const auto inner = kor_test::shared_data("surfaces/sphere.off");
    const auto outer = kor_test::shared_data("surfaces/larger_sphere.off");
    KOR_REQUIRE_FILE(inner);
    KOR_REQUIRE_FILE(outer);
    KOR_SKIP_UNLESS(!kor_test::system_file("/usr/bin/tetgen").empty(), "tetgen not on this machine");
    tn::Mesh both = tn::read_mesh(inner.string());
    append_mesh(both, tn::read_mesh(outer.string()));
    kor_test::ScratchDir dir;
    write_off(dir / "two.off", both);
    const auto run = kor_test::run_korvane({"--mode", "cdt", "-i", "two.off", "-o", "two.jmsh", "--opt", "0"}, dir.path());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(has(run.err, "[check] volume per label: 1:3.65457 2:0.505952\n")) << run.err;
    EXPECT_TRUE(has(run.err, "[cdt]   surfaces: unlabelled, 1940 faces -> 2 enclosed cells, by the faces' orientation: "
                             "inner/outer labels from the cells\n"))
        << run.err;
    kor_test::Plc plc;
    plc.xyz = both.nodes;
    plc.tri.assign(both.tris.begin(), both.tris.end());
    const auto theirs = kor_test::tetgen_regions(plc, "-pQAA", dir.path().string());
    ASSERT_EQ(theirs.exit_code, 0);
    ASSERT_EQ(theirs.volumes.size(), 2u);  // ascending: the inner ball, then the shell
    const auto ours = tet_volumes(tn::read_mesh((dir / "two.jmsh").string()));
    ASSERT_EQ(ours.size(), 2u);
    EXPECT_NEAR(ours.at(2), theirs.volumes[0], 1e-9 * theirs.volumes[0]);
    EXPECT_NEAR(ours.at(1), theirs.volumes[1], 1e-9 * theirs.volumes[1]);

    // The cells: the ball and the shell as tetgen's regions and CGAL's
    // volumes of their bounding surfaces; the outside cell the convex
    // hull's volume less theirs.
    tn::SurfCells cells;
    tn::cdt_cells(both, cells);
    ASSERT_EQ(cells.count, 3);
    // By depth the same labels as the run's: the outer sphere's faces
    // have 1 behind and 0 in front, the inner one's 2 and 1.
    {
        tn::SurfLabelStats stats;
        const std::vector<std::vector<int>> none(both.tris.size() / 3);
        const auto labels = tn::solve_cell_labels(cells.count, cells.sides, none, cells.volumes, {"nest", "depth"}, stats);
        EXPECT_TRUE(stats.by_orientation);
        const size_t inner_faces = tn::read_mesh(inner.string()).tris.size() / 3;
        for (size_t t = 0; t < both.tris.size() / 3; ++t) {
            const bool outer_face = t >= inner_faces;
            ASSERT_EQ(labels[size_t(cells.sides[2 * t])], outer_face ? 1 : 2) << t;
            ASSERT_EQ(labels[size_t(cells.sides[2 * t + 1])], outer_face ? 0 : 1) << t;
        }
    }
    std::vector<double> enclosed(cells.volumes.begin() + 1, cells.volumes.end());
    std::sort(enclosed.begin(), enclosed.end());
    const tn::Mesh ball = tn::read_mesh(inner.string());
    const double ball_volume = surface_peer::bounded(ball.nodes, all_faces(ball)).volume;
    const tn::Mesh outer_mesh = tn::read_mesh(outer.string());
    const double outer_volume = surface_peer::bounded(outer_mesh.nodes, all_faces(outer_mesh)).volume;
    EXPECT_NEAR(enclosed[0], theirs.volumes[0], 1e-9 * theirs.volumes[0]);
    EXPECT_NEAR(enclosed[1], theirs.volumes[1], 1e-9 * theirs.volumes[1]);
    EXPECT_NEAR(enclosed[0], ball_volume, 1e-9 * ball_volume);
    EXPECT_NEAR(enclosed[1], outer_volume - ball_volume, 1e-9 * outer_volume);
    const double hull_volume = surface_peer::hull_volume(outer_mesh.nodes);
    EXPECT_NEAR(cells.volumes[0], hull_volume - outer_volume, 1e-9 * hull_volume);
}

// Nesting and orientation of the cells beside CGAL's
// Polygon_mesh_processing on the small closed samples (tetrahedron.off and
// meshlab-casting.off face inward): by depth, a face points out of the
// cell with the larger label exactly when CGAL's orient_to_bound_a_volume
// keeps it as given, and the enclosed cells are CGAL's volume components.
TEST(SurfaceLabels, OrientationAndNestingAsCgal) {
    std::vector<std::string> names = {"tetrahedron", "cube", "double-torus-example", "sphere"};
#ifndef KOR_CHECKED  // CGAL's checks take long in the sanitizer build
    for (const char* more : {"joint", "anchor", "rotor", "larger_sphere", "meshlab-casting"}) names.push_back(more);
#endif
    size_t compared = 0;
    for (const std::string& name : names) {
        const auto path = kor_test::shared_data("surfaces/" + name + ".off");
        if (path.empty()) {
            kor_test::missing_case(name);
            continue;
        }
        SCOPED_TRACE(name);
        const tn::Mesh m = tn::read_mesh(path.string());
        const surface_peer::Orientation cgal = surface_peer::orientation(m.nodes, all_faces(m));
        ASSERT_TRUE(cgal.polygon_mesh);
        ASSERT_EQ(cgal.faces, m.tris.size() / 3);
        ASSERT_TRUE(cgal.closed);
        ASSERT_FALSE(cgal.self_intersecting);
        tn::Mesh labelled = m;
        tn::SurfLabelStats stats;
        ASSERT_TRUE(tn::normalize_surface_labels(labelled, {"nest", "depth"}, stats)) << tn::describe(stats);
        EXPECT_TRUE(stats.by_orientation);
        EXPECT_EQ(size_t(stats.cells - 1), cgal.volumes);
        ASSERT_EQ(labelled.tris, m.tris);
        for (size_t t = 0; t < cgal.kept.size(); ++t) {
            const bool outward = labelled.tri_labels[2 * t] > labelled.tri_labels[2 * t + 1];
            ASSERT_EQ(outward, cgal.kept[t]) << t;
        }
        ++compared;
    }
    EXPECT_GE(compared, 4u);
}

// The region surfaces of the JHU white-matter atlas (2 mm), written once
// per test program by --mode surface. The whole atlas takes six minutes
// under the sanitizers (the surface extraction included); the checked
// builds take a block from its middle, where 19 labels still meet along
// junction edges.
const fs::path& atlas_regions() {
    static kor_test::ScratchDir dir;
    static fs::path path;
    if (path.empty()) {
        const auto atlas = kor_test::shared_data("labels/JHU-WhiteMatter-labels-2mm.nii.gz");
        if (atlas.empty()) return path;
        std::string input = atlas.string();
#ifdef KOR_CHECKED
        const auto crop = kor_test::run_python("import nibabel as nib, numpy as np, sys\n"
                                               "img = nib.load(sys.argv[1])\n"
                                               "a = np.asarray(img.dataobj)[35:56, 45:70, 32:52]\n"
                                               "nib.save(nib.Nifti1Image(a, img.affine), 'block.nii.gz')\n",
                                               {input}, dir.path());
        EXPECT_EQ(crop.exit_code, 0) << crop.err;
        if (crop.exit_code != 0) return path;
        input = "block.nii.gz";
#endif
        const auto surf = kor_test::run_korvane({"--mode", "surface", "-i", input, "-o", "regions.jmsh"}, dir.path());
        EXPECT_EQ(surf.exit_code, 0) << surf.err;
        if (surf.exit_code == 0) path = dir / "regions.jmsh";
    }
    return path;
}

TEST(CdtMode, AtlasRegionSurfacesKeepTheirVolumes) {
    const fs::path regions = atlas_regions();
    KOR_REQUIRE_FILE(regions);
    kor_test::ScratchDir dir;
    fs::copy_file(regions, dir / "regions.jmsh");
    const auto run = kor_test::run_korvane({"--mode", "cdt", "-i", "regions.jmsh", "-o", "cdt.jmsh", "--opt", "0"}, dir.path());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The face and junction-edge counts of the file that --mode surface
    // wrote (31,840 and 2,760 when this test was written).
    const tn::Mesh faces = tn::read_mesh((dir / "regions.jmsh").string());
    std::map<std::pair<int32_t, int32_t>, int> uses;
    for (size_t t = 0; 3 * t + 2 < faces.tris.size(); ++t)
        for (size_t k = 0; k < 3; ++k) {
            const int32_t a = faces.tris[3 * t + k], b = faces.tris[3 * t + (k + 1) % 3];
            ++uses[{std::min(a, b), std::max(a, b)}];
        }
    size_t junctions = 0;
    for (const auto& [edge, count] : uses) junctions += count > 2;
    EXPECT_GT(junctions, 0u);
    EXPECT_TRUE(has(run.err, "[cdt]   surfaces: inner/outer labels, " + std::to_string(faces.tris.size() / 3) +
                                 " faces: as given\n"))
        << run.err;
    EXPECT_TRUE(has(run.err, "triangles (" + std::to_string(junctions) + " junction edges)")) << run.err;
    // Divergence theorem: a label's volume from the faces bounding it (the
    // signs fixed by the first label, whatever the faces' orientation).
    std::map<int32_t, double> enclosed;
    const double origin[3] = {0, 0, 0};
    for (size_t t = 0; 3 * t + 2 < faces.tris.size(); ++t) {
        const double* p[3];
        for (size_t k = 0; k < 3; ++k) p[k] = &faces.nodes[3 * size_t(faces.tris[3 * t + k])];
        const double v = det(origin, p[0], p[1], p[2]) / 6;
        enclosed[faces.tri_labels[2 * t]] += v;
        enclosed[faces.tri_labels[2 * t + 1]] -= v;
    }
    enclosed.erase(0);
    const auto ours = tet_volumes(tn::read_mesh((dir / "cdt.jmsh").string()));
    ASSERT_EQ(ours.size(), enclosed.size());
    const double sign = enclosed.begin()->second < 0 ? -1 : 1;
    for (const auto& [label, volume] : enclosed) EXPECT_NEAR(ours.at(label), sign * volume, 1e-9 * std::fabs(volume)) << label;
}

// The atlas' region surfaces given again as one closed surface per label
// (one label per face, shared faces twice): the normalisation merges the
// copies and gives every face back its pair, up to orientation, by the
// shells as by the tetrahedralization.
TEST(SurfaceLabels, AtlasRegionsRoundTrip) {
    const fs::path regions = atlas_regions();
    KOR_REQUIRE_FILE(regions);
    const tn::Mesh pairs = tn::read_mesh(regions.string());
    tn::Mesh per_label;
    per_label.nodes = pairs.nodes;
    std::map<int32_t, std::vector<size_t>> faces_of;
    for (size_t t = 0; 2 * t + 1 < pairs.tri_labels.size(); ++t)
        for (int k = 0; k < 2; ++k)
            if (pairs.tri_labels[2 * t + size_t(k)] > 0) faces_of[pairs.tri_labels[2 * t + size_t(k)]].push_back(t);
    size_t shared = 0;
    for (const auto& [label, faces] : faces_of)
        for (size_t t : faces) {
            const bool outer = pairs.tri_labels[2 * t + 1] == label;
            shared += outer && pairs.tri_labels[2 * t] > 0;
            const int32_t* c = &pairs.tris[3 * t];
            per_label.tris.insert(per_label.tris.end(), {c[0], outer ? c[2] : c[1], outer ? c[1] : c[2]});
            per_label.tri_labels.insert(per_label.tri_labels.end(), {label, 0});
        }
    ASSERT_GT(shared, 0u);
    // The cells from the tetrahedralization give the same faces, labels
    // and summary as the shells (the default), which decide here.
    tn::Mesh by_tets = per_label;
    tn::SurfLabelStats tet_stats;
    ASSERT_TRUE(tn::normalize_surface_labels(by_tets, {}, tet_stats, [](const tn::Mesh& d, tn::SurfCells& c) {
        tn::SurfCells shells;
        EXPECT_TRUE(tn::shell_cells(d, shells));
        tn::cdt_cells(d, c);
    }));
    tn::SurfLabelStats stats;
    ASSERT_TRUE(tn::normalize_surface_labels(per_label, {}, stats)) << tn::describe(stats);
    EXPECT_EQ(tn::describe(stats), tn::describe(tet_stats));
    EXPECT_EQ(per_label.tris, by_tets.tris);
    EXPECT_EQ(per_label.tri_labels, by_tets.tri_labels);
    const std::string line = tn::describe(stats);
    EXPECT_EQ(line.rfind("surfaces: one label per face, " + std::to_string(pairs.tris.size() / 3 + shared) + " faces (" +
                             std::to_string(shared) + " repeated) -> ",
                         0),
              0u)
        << line;
    EXPECT_EQ(line.substr(line.size() - 35), ": inner/outer labels from the cells") << line;
    // Pockets of background that regions enclose come back as cavities
    // (label 0); the pair check below covers them.
    EXPECT_EQ(stats.conflicts, 0u);
    auto key = [](const int32_t* c) {
        std::array<int32_t, 3> k = {c[0], c[1], c[2]};
        std::sort(k.begin(), k.end());
        return k;
    };
    std::map<std::array<int32_t, 3>, std::pair<int32_t, int32_t>> given;
    for (size_t t = 0; 3 * t + 2 < pairs.tris.size(); ++t)
        given[key(&pairs.tris[3 * t])] = {std::min(pairs.tri_labels[2 * t], pairs.tri_labels[2 * t + 1]),
                                          std::max(pairs.tri_labels[2 * t], pairs.tri_labels[2 * t + 1])};
    ASSERT_EQ(per_label.tris.size(), pairs.tris.size());
    size_t compared = 0;
    for (size_t t = 0; 3 * t + 2 < per_label.tris.size(); ++t) {
        const auto it = given.find(key(&per_label.tris[3 * t]));
        ASSERT_NE(it, given.end()) << t;
        const int32_t a = per_label.tri_labels[2 * t], b = per_label.tri_labels[2 * t + 1];
        EXPECT_EQ(it->second, std::make_pair(std::min(a, b), std::max(a, b))) << t;
        ++compared;
    }
    EXPECT_EQ(compared, pairs.tris.size() / 3);
}

// Each clean closed sample: report OK with the optimiser; with --opt 0 the
// tets fill exactly the input's volume and the --faces region surfaces are
// closed, free of crossings and bound the same volume (CGAL PMP).
void expect_samples_keep_their_surfaces(const std::vector<std::string>& samples) {
    size_t compared = 0;
    for (const std::string& s : samples) {
        const auto path = kor_test::shared_data(s);
        if (path.empty()) {
            kor_test::missing_case(s);
            continue;
        }
        SCOPED_TRACE(s);
        kor_test::ScratchDir dir;
        const auto in = kor_test::run_korvane({"--mode", "convert", "-i", path.string(), "-o", "in.jmsh"}, dir.path());
        ASSERT_EQ(in.exit_code, 0) << in.err;
        const tn::Mesh surface = tn::read_mesh((dir / "in.jmsh").string());
        const Bounded input = surface_peer::bounded(surface.nodes, all_faces(surface));
        ASSERT_TRUE(input.valid);

        const auto opt = kor_test::run_korvane({"--mode", "cdt", "-i", path.string()}, dir.path());
        EXPECT_EQ(opt.exit_code, 0) << opt.err;
        EXPECT_TRUE(has(opt.err, "[opt]   ")) << opt.err;
        EXPECT_TRUE(has(opt.err, "\n[check] OK\n")) << opt.err;

        const auto run = kor_test::run_korvane({"--mode", "cdt", "-i", path.string(), "-o", "out.jmsh", "--opt", "0", "--faces"},
                                               dir.path());
        EXPECT_TRUE(run.exit_code == 0 || run.exit_code == 3) << run.err;
        const tn::Mesh out = tn::read_mesh((dir / "out.jmsh").string());
        const auto volumes = tet_volumes(out);
        EXPECT_NEAR(total(volumes), input.volume, 1e-9 * input.volume);
        ASSERT_EQ(out.tri_labels.size(), out.tris.size() / 3 * 2);
        for (const auto& [label, volume] : volumes) {
            std::vector<std::array<size_t, 3>> region;
            for (size_t t = 0; 3 * t + 2 < out.tris.size(); ++t)
                if (out.tri_labels[2 * t] == label || out.tri_labels[2 * t + 1] == label)
                    region.push_back({size_t(out.tris[3 * t]), size_t(out.tris[3 * t + 1]), size_t(out.tris[3 * t + 2])});
            const Bounded b = surface_peer::bounded(out.nodes, region);
            EXPECT_TRUE(b.closed) << label;
            EXPECT_FALSE(b.self_intersecting) << label;
            EXPECT_NEAR(b.volume, input.volume, 1e-9 * input.volume) << label;
        }
        ++compared;
    }
    EXPECT_EQ(compared, samples.size());
}

// One sample of each kind the mode meets: the three readers (OFF, STL,
// STEP with a label per face), one compartment and many, no interior points
// and thousands, no recovery Steiner points and over a hundred, a run whose
// check finds problems at --opt 0 (exit 3). Under the sanitizers the small
// ones only (minutes otherwise).
TEST(CdtMode, CleanSamplesKeepTheirSurfaces) {
    std::vector<std::string> samples = {"surfaces/cube.off",        "surfaces/tetrahedron.off",   "surfaces/sphere.off",
                                        "surfaces/3torus.off",      "surfaces/freecad-Cube.stl", "surfaces/netgen-part1.stl",
                                        "step/gmsh-t20_data.step"};
#ifndef KOR_CHECKED
    for (const char* s :
         {"surfaces/double-torus-example.off", "surfaces/joint.off", "surfaces/larger_sphere.off", "surfaces/gmsh-lever.stl",
          "surfaces/gmsh-sphere-surf.stl", "surfaces/sphere.stl", "surfaces/anchor.off", "surfaces/blobby.off",
          "surfaces/knot1.off", "surfaces/rotor.off", "surfaces/gmsh-t13_data.stl",
          "surfaces/meshlab-knot_max_simplified.stl", "surfaces/netgen-hinge.stl", "step/netgen-screw.step"})
        samples.push_back(s);
#endif
    expect_samples_keep_their_surfaces(samples);
}

// The larger samples, of kinds the test above meets on smaller ones (over a
// thousand recovery Steiner points, a large STEP assembly, thousands of
// interior points in many compartments): half a minute, in the slow runs.
TEST(CdtModeSlow, LargerSamplesKeepTheirSurfaces) {
    expect_samples_keep_their_surfaces({"surfaces/cheese.off", "step/occt-linkrods.step", "surfaces/femur.off",
                                        "surfaces/fandisk.off", "surfaces/meshlab-casting.off", "surfaces/elephant.off"});
}

}  // namespace
