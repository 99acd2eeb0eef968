// Manifold repair: hand-made voxel meshes with known pinches (each voxel a
// unit cube split into six tets around its main diagonal), and korvane runs
// on atlases whose written meshes are checked by an independent numpy count.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "meshio/kor_jmesh.h"
#include "meshio/kor_mesh.h"
#include "meshio/kor_meshio.h"
#include "opt/kor_manifold.h"
#include "opt_fixtures.h"
#include "support/kor_regex.h"

namespace {

using kor_test::run_korvane;
using kor_test::run_python;
using kor_test::ScratchDir;

constexpr int32_t kNoVoxel = -99;  // a voxel without tets

struct VoxelMesh {
    std::vector<int32_t> tets, labels;
    std::vector<double> xyz;
};

// nx x ny x nz voxels, x fastest, each split into six tets 000 -> e_i ->
// e_i + e_j -> 111 with the axis orders xyz, xzy, yxz, yzx, zxy, zyx.
VoxelMesh voxel_mesh(int nx, int ny, int nz, const std::vector<int32_t>& voxel_labels) {
    VoxelMesh m;
    const auto node = [&](int i, int j, int k) { return int32_t((k * (ny + 1) + j) * (nx + 1) + i); };
    for (int k = 0; k <= nz; ++k)
        for (int j = 0; j <= ny; ++j)
            for (int i = 0; i <= nx; ++i) m.xyz.insert(m.xyz.end(), {double(i), double(j), double(k)});
    const int orders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (int k = 0; k < nz; ++k)
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i) {
                const int32_t label = voxel_labels[size_t((k * ny + j) * nx + i)];
                if (label == kNoVoxel) continue;
                for (const auto& order : orders) {
                    int c[3] = {i, j, k};
                    m.tets.push_back(node(c[0], c[1], c[2]));
                    for (int step : order) {
                        ++c[step];
                        m.tets.push_back(node(c[0], c[1], c[2]));
                    }
                    m.labels.push_back(label);
                }
            }
    return m;
}

VoxelMesh voxel_mesh(int nx, int ny, const std::vector<int32_t>& voxel_labels) {
    return voxel_mesh(nx, ny, 1, voxel_labels);
}

struct RepairCase {
    const char* name;
    int nx, ny;
    std::vector<int32_t> voxels;
    std::vector<int32_t> nest;
    // expected after the repair
    std::vector<int32_t> labels;  // every kept tet, in order
    uint64_t found, left, relabelled, removed;
    int rounds = 1;                       // rounds with changes when found > 0
    VoxelMesh (*hand_built)() = nullptr;  // the mesh, in place of voxels
};

std::vector<int32_t> repeat(int32_t label, size_t n) { return std::vector<int32_t>(n, label); }

std::vector<int32_t> concat(std::initializer_list<std::vector<int32_t>> parts) {
    std::vector<int32_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Labels of one voxel's six tets with some tets given another label.
std::vector<int32_t> voxel(int32_t label, std::initializer_list<std::pair<int, int32_t>> changed = {}) {
    auto v = repeat(label, 6);
    for (const auto& [tet, to] : changed) v[size_t(tet)] = to;
    return v;
}

// Two rings of tets that share one tet t* (tet 0): four tets around the
// edge e2 = (0, 1) and four around e1 = (2, 3), t*'s opposite edge. The
// other faces lie on the boundary, where no edge has more than two, so only
// e1 and e2 can pinch. Six times the volumes: t* 1; around e2 (tets 1-3)
// 2, 6, 3; around e1 (tets 4-6) 11, 4, 2. At entry e1 is crosswise
// A(t*), B, A, B and e2 holds A(t*), A, B, A, no pinch. Round 1 gives t*, the
// smallest wedge at e1, to B, which makes e2 crosswise B(t*), A, B, A. In
// round 2 t*'s wedge is still the smallest but holds a changed tet: the next
// one, tet 1 (A), becomes B, and t* keeps the B of round 1.
VoxelMesh two_rings_sharing_a_tet() {
    VoxelMesh m;
    m.xyz = {0, 0, 0, 0, 0, 1,                         // 0, 1: e2
             1, 0, 0, 0, 1, 0, -2, 0, 0, 0, -3, 0,     // 2..5: ring of e2
             5, 5, 2, -5, -5, -2};                     // 6, 7: ring of e1
    m.tets = {0, 1, 2, 3,  0, 1, 3, 4,  0, 1, 4, 5,  0, 1, 5, 2,  // t*, ring of e2
              2, 3, 1, 6,  2, 3, 6, 7,  2, 3, 7, 0};              // ring of e1
    m.labels = {1, 1, 2, 1, 2, 1, 2};
    return m;
}

// The tets holding the centre edge (1,1,0)-(1,1,1) of a 2 x 2 block:
// voxel (0,0): orders xyz, yxz (tets 0, 2); voxel (1,0): yzx (3);
// voxel (0,1): xzy (1); voxel (1,1): zxy, zyx (4, 5). The wedges of (0,0)
// and (1,1) hold a third of a cube each, those of (1,0) and (0,1) a sixth.
std::vector<RepairCase> repair_cases() {
    return {
        {"no pinch, unlabelled tets dropped", 3, 1, {1, 0, 2}, {}, concat({voxel(1), voxel(2)}), 0, 0, 0, 0},
        {"label below 0 dropped", 2, 1, {-1, 4}, {}, voxel(4), 0, 0, 0, 0},
        // Two cubes of one label meeting along the centre edge: equal
        // wedges, the one with the lower tet is removed.
        {"edge pinch against the exterior", 2, 2, {1, kNoVoxel, kNoVoxel, 1}, {},
         concat({{1, 1, 1, 1}, voxel(1)}), 1, 0, 0, 2},
        // A, B, A, B around the edge: B's wedges are the smallest, the one
        // with the lower tet (voxel (1,0)) becomes A.
        {"crosswise", 2, 2, {1, 2, 2, 1}, {},
         concat({voxel(1), voxel(2, {{3, 1}}), voxel(2), voxel(1)}), 1, 0, 1, 0},
        // The same with 3 outer to 4: 3's wedge goes, although 4's are smaller.
        {"nest takes from the outer label", 2, 2, {3, 4, 4, 3}, {3, 4, 5},
         concat({voxel(3, {{0, 4}, {2, 4}}), voxel(4), voxel(4), voxel(3)}), 1, 0, 2, 0},
        // Listed in the other order, 4 is outer and its smaller wedge goes.
        {"nest order decides", 2, 2, {3, 4, 4, 3}, {5, 4, 3},
         concat({voxel(3), voxel(4, {{3, 3}}), voxel(4), voxel(3)}), 1, 0, 1, 0},
        {"a wedge holding a changed tet is never chosen", 0, 0, {}, {}, {2, 2, 2, 1, 2, 1, 2}, 1, 0, 2, 0, 2,
         two_rings_sharing_a_tet},
    };
}

VoxelMesh case_mesh(const RepairCase& c) { return c.hand_built ? c.hand_built() : voxel_mesh(c.nx, c.ny, c.voxels); }

template <class T>
void run_case(const RepairCase& c, std::vector<int32_t>& labels, tn::ManifoldStats& stats) {
    const VoxelMesh m = case_mesh(c);
    std::vector<int32_t> tets = m.tets;
    labels = m.labels;
    const std::vector<T> xyz(m.xyz.begin(), m.xyz.end());
    tn::make_manifold<T>(tets, labels, xyz, c.nest, stats);
    ASSERT_EQ(tets.size(), 4 * labels.size());
    EXPECT_EQ(tn::count_pinched_edges(tets, labels), stats.pinched_left);
}

TEST(ManifoldRepair, EdgeCases) {
    for (const RepairCase& c : repair_cases()) {
        SCOPED_TRACE(c.name);
        const VoxelMesh m = case_mesh(c);
        EXPECT_EQ(tn::count_pinched_edges(m.tets, m.labels), c.found);
        std::vector<int32_t> labels, labels_f;
        tn::ManifoldStats s, sf;
        run_case<double>(c, labels, s);
        run_case<float>(c, labels_f, sf);
        EXPECT_EQ(labels, c.labels);
        EXPECT_EQ(s.pinched_found, c.found);
        EXPECT_EQ(s.pinched_left, c.left);
        EXPECT_EQ(s.relabelled, c.relabelled);
        EXPECT_EQ(s.removed, c.removed);
        EXPECT_EQ(s.rounds, c.found > 0 ? c.rounds : 0);
        EXPECT_EQ(s.pockets, 0u);
        // lattice coordinates are exact in float: both instances agree
        EXPECT_EQ(labels_f, labels);
        EXPECT_EQ(sf.relabelled, s.relabelled);
        EXPECT_EQ(sf.removed, s.removed);
    }
}

// Pockets. A 2 x 2 x 2 block, lower layer 3 4 / 4 4, upper layer 3 4 / 4 3
// (x fastest), with nest 3 before 4: the upper layer is crosswise at its
// centre edge, the two wedges of 3 are equal, so the one of the lower tet
// (upper voxel (0,0): its tets xyz and yxz, which own its whole bottom
// face) becomes 4. The rest of that voxel (tets xzy, yzx, zxy, zyx) was
// joined to the 3 below only through that face: a piece cut off by the
// repair. Across its faces it sees 4 four times (voxels (1,0) and (0,1),
// two inner faces) and six times what lies around the block (its faces on
// x = 0, y = 0 and the top). No other edge pinches, before or after.
// The block stands alone or in a layer of padding voxels of one label.
constexpr int kUpperLeft = 4;  // the block's upper voxel (0,0)

struct PocketCase {
    const char* name;
    int32_t padding;  // kNoVoxel: the exterior around the block
    std::vector<int32_t> nest;
    int32_t merged_into;  // 0: the piece keeps label 3
};

VoxelMesh pocket_block(int32_t padding, size_t& upper_left_tet) {
    const int32_t block[8] = {3, 4, 4, 4, 3, 4, 4, 3};
    const int pad = padding == kNoVoxel ? 0 : 1, n = 2 + 2 * pad;
    std::vector<int32_t> voxels(size_t(n * n * n), padding);
    for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 2; ++i)
                voxels[size_t(((k + pad) * n + j + pad) * n + i + pad)] = block[(k * 2 + j) * 2 + i];
    const int k = kUpperLeft / 4;
    upper_left_tet = 6 * size_t(((k + pad) * n + pad) * n + pad);
    return voxel_mesh(n, n, n, voxels);
}

TEST(ManifoldRepair, CutOffPockets) {
    const std::vector<PocketCase> cases = {
        {"touches the exterior: kept", kNoVoxel, {3, 4}, 0},
        {"touches a label outside the nest: kept", 7, {3, 4, 5}, 0},
        {"touches an outer label: kept", 2, {2, 3, 4}, 0},
        {"touches only inner labels: merged into the one of most faces", 5, {3, 4, 5}, 5},
    };
    for (const PocketCase& c : cases) {
        SCOPED_TRACE(c.name);
        size_t ul = 0;
        const VoxelMesh m = pocket_block(c.padding, ul);
        std::vector<int32_t> expected = m.labels;
        for (const size_t k : {0, 2}) expected[ul + k] = 4;  // xyz, yxz
        if (c.merged_into)
            for (const size_t k : {1, 3, 4, 5}) expected[ul + k] = c.merged_into;
        for (const bool as_float : {false, true}) {
            std::vector<int32_t> tets = m.tets, labels = m.labels;
            tn::ManifoldStats s;
            if (as_float) tn::make_manifold<float>(tets, labels, std::vector<float>(m.xyz.begin(), m.xyz.end()), c.nest, s);
            else tn::make_manifold<double>(tets, labels, m.xyz, c.nest, s);
            EXPECT_EQ(labels, expected);
            EXPECT_EQ(s.pinched_found, 1u);
            EXPECT_EQ(s.pinched_left, 0u);
            EXPECT_EQ(s.relabelled, 2u);
            EXPECT_EQ(s.removed, 0u);
            EXPECT_EQ(s.pockets, c.merged_into ? 1u : 0u);
            EXPECT_EQ(s.pocket_tets, c.merged_into ? 4u : 0u);
            EXPECT_EQ(s.rounds, 1);
        }
    }
}

// The two-cube pinch through korvane's optimize mode: the repair runs after
// the optimiser, prints its line before "[opt]", and the written mesh has
// lost the two tets of the removed wedge.
TEST(ManifoldRepair, OptimizeModeTwoCubes) {
    ScratchDir dir;
    const VoxelMesh m = voxel_mesh(2, 2, {1, kNoVoxel, kNoVoxel, 1});
    tn::Mesh in;
    in.nodes = m.xyz;
    in.tets = m.tets;
    in.tet_labels = m.labels;
    tn::compact_nodes(in);
    tn::write_jmesh_auto((dir / "pinch.jmsh").string(), in);
    const auto r = run_korvane({"--mode", "optimize", "-i", "pinch.jmsh", "-o", "o.jmsh", "--manifold"},
                               dir.path());
    const std::string manif = "[manif] 1 pinched edges -> 0: 0 tets relabelled, 2 removed, 0 pockets merged\n";
    const auto at = r.err.find(manif);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[opt]", at), std::string::npos) << r.err;
    const tn::Mesh out = tn::read_mesh((dir / "o.jmsh").string());
    EXPECT_EQ(out.tets.size(), 4 * 10u);
}

uint64_t numpy_pinched(const std::filesystem::path& mesh) {
    const auto r = run_python(kor_test::read_file(kor_test::tests_dir() / "opt/manifold_check.py"),
                              {"pinched", mesh.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return std::stoull(r.out);
}

std::vector<std::string> manif_line(const std::string& log) {
    return kor_test::re_search_groups(
        log, "\\[manif\\] (\\d+) pinched edges -> (\\d+): (\\d+) tets relabelled, (\\d+) removed, (\\d+) "
             "cut-off pockets \\((\\d+) tets\\) merged; (\\d+) rounds  \\(\\d+ ms\\)\n");
}

size_t written_tets(const std::filesystem::path& mesh) { return tn::read_mesh(mesh.string()).tets.size() / 4; }

// The atlas with and without the repair: numpy finds as many pinched edges
// in the plain mesh as the line's first figure and as many in the repaired
// one as its second; the repaired mesh lacks exactly the removed tets.
TEST(ManifoldRepair, JhuAtlasPinchesCountedByNumpy) {
    const auto atlas = kor_test::shared_data("labels/JHU-WhiteMatter-labels-2mm.nii.gz");
    KOR_REQUIRE_FILE(atlas);
    ScratchDir dir;
    std::string input = atlas.string();
#ifdef KOR_CHECKED
    // Under the sanitizers 14 of its 50 labelled slabs (half the run), where
    // the plain mesh still pinches 19 edges.
    const auto crop = run_python("import nibabel as nib, numpy as np, sys\n"
                                 "img = nib.load(sys.argv[1])\n"
                                 "a = np.asarray(img.dataobj)[:, :, 36:50]\n"
                                 "nib.save(nib.Nifti1Image(a, img.affine), 'jhu.nii.gz')\n",
                                 {input}, dir.path());
    ASSERT_EQ(crop.exit_code, 0) << crop.err;
    input = "jhu.nii.gz";
#endif
    // A short relaxation keeps the two runs quick under the sanitizers; the
    // pinches come from the voxels, not from how far the nodes settled.
    const auto plain = run_korvane({"-i", input, "--iters", "30", "-o", "plain.jmsh"}, dir.path());
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    const auto r = run_korvane({"-i", input, "--iters", "30", "-o", "m.jmsh", "--manifold", "-v"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto m = manif_line(r.err);
    ASSERT_FALSE(m.empty()) << r.err;
    const uint64_t found = std::stoull(m[1]), left = std::stoull(m[2]), removed = std::stoull(m[4]);
    EXPECT_GT(found, 0u);
    EXPECT_EQ(numpy_pinched(dir / "plain.jmsh"), found);
    EXPECT_EQ(numpy_pinched(dir / "m.jmsh"), left);
    EXPECT_EQ(std::stoull(m[5]), 0u);
    EXPECT_EQ(written_tets(dir / "plain.jmsh") - written_tets(dir / "m.jmsh"), removed);
}

}  // namespace

namespace {

// Three nested shells of labels 1 (outer) to 3 in an n^3 block, a quarter
// of the voxels given a random label of the three: many pinched edges, and
// pieces of outer labels that the repair cuts off inside inner ones.
VoxelMesh noisy_shells(uint32_t seed, int n = 10) {
    std::mt19937 rng(seed);
    std::vector<int32_t> voxels;
    for (int k = 0; k < n; ++k)
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                const double r = std::hypot(i + 0.5 - n / 2.0, j + 0.5 - n / 2.0, k + 0.5 - n / 2.0) * 10 / n;
                int32_t label = r < 2.0 ? 3 : r < 3.3 ? 2 : r < 4.6 ? 1 : kNoVoxel;
                if (label != kNoVoxel && rng() % 4 == 0) label = int32_t(1 + rng() % 3);
                voxels.push_back(label);
            }
    return voxel_mesh(n, n, n, voxels);
}

void write_mesh(const std::filesystem::path& path, const VoxelMesh& m, const std::vector<int32_t>& tets,
                const std::vector<int32_t>& labels) {
    tn::Mesh out;
    out.nodes = m.xyz;
    out.tets = tets;
    out.tet_labels = labels;
    tn::write_jmesh_auto(path.string(), out);
}

// Enclosed cut-off pieces and the components compared, by the numpy check.
std::pair<int, int> numpy_cut_off_pieces(const std::filesystem::path& plain, const std::filesystem::path& out) {
    const auto r = run_python(kor_test::read_file(kor_test::tests_dir() / "opt/manifold_check.py"),
                              {"pockets", plain.string(), out.string(), "1,2,3"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::pair<int, int> v{-1, -1};
    std::istringstream(r.out) >> v.first >> v.second;
    return v;
}

// Pinches counted by numpy on the noisy mesh, before and after the repair;
// with the nest list pockets are merged and numpy finds no piece cut off
// from its component that only touches inner labels.
TEST(ManifoldRepair, NoisyShellsNestMergesEnclosedPieces) {
    ScratchDir dir;
    const VoxelMesh m = noisy_shells(9);
    write_mesh(dir / "plain.jmsh", m, m.tets, m.labels);
    const uint64_t pinched = tn::count_pinched_edges(m.tets, m.labels);
    EXPECT_GT(pinched, 10u);
    EXPECT_EQ(numpy_pinched(dir / "plain.jmsh"), pinched);

    for (const bool nested : {false, true}) {
        SCOPED_TRACE(nested ? "--nest 1,2,3" : "--manifold");
        std::vector<int32_t> tets = m.tets, labels = m.labels;
        tn::ManifoldStats stats;
        tn::make_manifold<double>(tets, labels, m.xyz, nested ? std::vector<int32_t>{1, 2, 3} : std::vector<int32_t>{},
                                  stats);
        EXPECT_EQ(stats.pinched_found, pinched);
        const auto out = dir / (nested ? "nest.jmsh" : "manifold.jmsh");
        write_mesh(out, m, tets, labels);
        EXPECT_EQ(numpy_pinched(out), stats.pinched_left);
        if (!nested) {
            EXPECT_EQ(stats.pockets, 0u);
            continue;
        }
        EXPECT_GT(stats.pockets, 0u);
        EXPECT_GT(stats.pocket_tets, 0u);
        const auto [enclosed, compared] = numpy_cut_off_pieces(dir / "plain.jmsh", out);
        EXPECT_GT(compared, 10);
        EXPECT_EQ(enclosed, 0);
    }
}

// The repair splits its work over fixed ranges of nodes: a block big
// enough for many ranges gives the same tets, labels and figures on one
// thread as on eight, with and without a nest list.
TEST(ManifoldRepair, SameResultOnOneAndEightThreads) {
    const VoxelMesh m = noisy_shells(5, 26);
    for (const bool nested : {false, true}) {
        SCOPED_TRACE(nested ? "--nest 1,2,3" : "--manifold");
        const std::vector<int32_t> nest = nested ? std::vector<int32_t>{1, 2, 3} : std::vector<int32_t>{};
        std::vector<int32_t> tets[2], labels[2];
        tn::ManifoldStats s[2];
        for (int i = 0; i < 2; ++i) {
            tn::set_opt_threads(i == 0 ? 1 : 8);
            tets[i] = m.tets;
            labels[i] = m.labels;
            tn::make_manifold<double>(tets[i], labels[i], m.xyz, nest, s[i]);
        }
        tn::set_opt_threads(0);
        EXPECT_GT(s[0].pinched_found, 100u);
        if (nested) EXPECT_GT(s[0].pockets, 0u);
        EXPECT_EQ(tets[1], tets[0]);
        EXPECT_EQ(labels[1], labels[0]);
        EXPECT_EQ(s[1].pinched_found, s[0].pinched_found);
        EXPECT_EQ(s[1].pinched_left, s[0].pinched_left);
        EXPECT_EQ(s[1].relabelled, s[0].relabelled);
        EXPECT_EQ(s[1].removed, s[0].removed);
        EXPECT_EQ(s[1].pockets, s[0].pockets);
        EXPECT_EQ(s[1].pocket_tets, s[0].pocket_tets);
        EXPECT_EQ(s[1].rounds, s[0].rounds);
    }
}

}  // namespace

namespace {

// korvane --nest 1,2,3 on the 2 mm tissue atlas (1 CSF, 2 GM, 3 WM), a
// block of 20 of its middle slabs (the whole atlas takes minutes; the block
// still cuts off pockets, at two thirds the cost of 28 slabs): the line reports
// merged pockets, and numpy, comparing the components of the written mesh
// with those of the same run without the repair, finds no piece of CSF or
// GM cut off from its component that touches only labels inner to it.
TEST(ManifoldRepair, TissueAtlasNestLeavesNoEnclosedPiece) {
    const auto atlas = kor_test::shared_data("labels/mni152-2mm-fast-pveseg.nii.gz");
    KOR_REQUIRE_FILE(atlas);
    ScratchDir dir;
    // Under the sanitizers the first 12 of the 20 slabs (three fifths of the
    // run): five pockets merged there, 54 components compared.
#ifdef KOR_CHECKED
    const std::string slabs = "44:56";
#else
    const std::string slabs = "44:64";
#endif
    const auto crop = kor_test::run_python("import nibabel as nib, numpy as np, sys\n"
                                           "img = nib.load(sys.argv[1])\n"
                                           "a = np.asarray(img.dataobj)[10:80, 15:95, " + slabs + "]\n"
                                           "nib.save(nib.Nifti1Image(a, img.affine), 'tissue.nii.gz')\n",
                                           {atlas.string()}, dir.path());
    ASSERT_EQ(crop.exit_code, 0) << crop.err;
    const std::vector<std::string> common{"-i", "tissue.nii.gz", "--size", "8", "--iters", "30"};
    auto args = common;
    args.insert(args.end(), {"-o", "plain.jmsh"});
    const auto plain = run_korvane(args, dir.path());
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    args = common;
    args.insert(args.end(), {"-o", "nest.jmsh", "--nest", "1,2,3", "-v"});
    const auto r = run_korvane(args, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto m = manif_line(r.err);
    ASSERT_FALSE(m.empty()) << r.err;
    EXPECT_GT(std::stoull(m[5]), 0u);  // pockets merged
    EXPECT_EQ(numpy_pinched(dir / "nest.jmsh"), std::stoull(m[2]));
    const auto [enclosed, compared] = numpy_cut_off_pieces(dir / "plain.jmsh", dir / "nest.jmsh");
    EXPECT_GT(compared, 50);
    EXPECT_EQ(enclosed, 0);
}

}  // namespace
