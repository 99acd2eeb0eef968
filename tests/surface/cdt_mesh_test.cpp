// cdt_mesh on small surfaces built in code: refusals, junction edges, the
// spacing, nested regions, PLC seeds, the weld and far coordinates, the
// tets' neighbour links; and the label classification with its summary line.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "surface/kor_cdt.h"
#include "surface/kor_surflabel.h"
#include "surface_fixtures.h"

namespace {

using surface_fixtures::add_box;

// Exact-enough tet volume, sign dropped.
double tet_volume(const tn::Mesh& m, size_t t) {
    double p[4][3];
    for (size_t k = 0; k < 4; ++k)
        for (size_t a = 0; a < 3; ++a) p[k][a] = m.nodes[3 * size_t(m.tets[4 * t + k]) + a];
    double u[3], v[3], w[3];
    for (size_t a = 0; a < 3; ++a) u[a] = p[1][a] - p[0][a], v[a] = p[2][a] - p[0][a], w[a] = p[3][a] - p[0][a];
    return std::fabs(u[0] * (v[1] * w[2] - v[2] * w[1]) - u[1] * (v[0] * w[2] - v[2] * w[0]) +
                     u[2] * (v[0] * w[1] - v[1] * w[0])) / 6;
}

std::map<int32_t, double> volumes(const tn::Mesh& m) {
    std::map<int32_t, double> v;
    for (size_t t = 0; t < m.tet_labels.size(); ++t) v[m.tet_labels[t]] += tet_volume(m, t);
    return v;
}

std::string failure(const tn::Mesh& in, tn::CdtStats& stats, double spacing = 0) {
    tn::Mesh out;
    try {
        tn::cdt_mesh(in, out, stats, spacing);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Two unit cubes side by side sharing the nodes of their common face, that
// face labelled (1, 2): its four edges are used by three triangles each.
tn::Mesh two_cubes_sharing_a_face() {
    tn::Mesh m;
    auto id = [](int i, int j, int k) { return int32_t(i + 3 * (j + 2 * k)); };
    for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 3; ++i) m.nodes.insert(m.nodes.end(), {double(i), double(j), double(k)});
    // A quad as two triangles whose normal points away from `inside`.
    auto quad = [&](std::array<int32_t, 4> q, std::array<double, 3> inside, int in, int out) {
        const double* a = &m.nodes[3 * size_t(q[0])];
        const double* b = &m.nodes[3 * size_t(q[1])];
        const double* c = &m.nodes[3 * size_t(q[2])];
        double n[3] = {(b[1] - a[1]) * (c[2] - a[2]) - (b[2] - a[2]) * (c[1] - a[1]),
                       (b[2] - a[2]) * (c[0] - a[0]) - (b[0] - a[0]) * (c[2] - a[2]),
                       (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])};
        const double s = n[0] * (inside[0] - a[0]) + n[1] * (inside[1] - a[1]) + n[2] * (inside[2] - a[2]);
        if (s > 0) std::swap(q[1], q[3]);
        m.tris.insert(m.tris.end(), {q[0], q[1], q[2], q[0], q[2], q[3]});
        m.tri_labels.insert(m.tri_labels.end(), {in, out, in, out});
    };
    for (int i = 0; i < 2; ++i) {
        const std::array<double, 3> c = {i + 0.5, 0.5, 0.5};
        const int l = i + 1;
        quad({id(i, 0, 0), id(i + 1, 0, 0), id(i + 1, 1, 0), id(i, 1, 0)}, c, l, 0);  // z = 0
        quad({id(i, 0, 1), id(i + 1, 0, 1), id(i + 1, 1, 1), id(i, 1, 1)}, c, l, 0);  // z = 1
        quad({id(i, 0, 0), id(i + 1, 0, 0), id(i + 1, 0, 1), id(i, 0, 1)}, c, l, 0);  // y = 0
        quad({id(i, 1, 0), id(i + 1, 1, 0), id(i + 1, 1, 1), id(i, 1, 1)}, c, l, 0);  // y = 1
    }
    quad({id(0, 0, 0), id(0, 1, 0), id(0, 1, 1), id(0, 0, 1)}, {0.5, 0.5, 0.5}, 1, 0);
    quad({id(2, 0, 0), id(2, 1, 0), id(2, 1, 1), id(2, 0, 1)}, {1.5, 0.5, 0.5}, 2, 0);
    quad({id(1, 0, 0), id(1, 1, 0), id(1, 1, 1), id(1, 0, 1)}, {0.5, 0.5, 0.5}, 1, 2);
    return m;
}

TEST(CdtMesh, Refusals) {
    tn::Mesh nodes_only;
    nodes_only.nodes = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    tn::CdtStats stats;
    EXPECT_EQ(failure(nodes_only, stats), "cdt: the input has no triangles");

    tn::Mesh open = nodes_only;  // a tetrahedron without its last face
    open.tris = {0, 2, 1, 0, 1, 3, 1, 2, 3};
    stats = {};
    EXPECT_EQ(failure(open, stats), "cdt: the surface is not closed (3 open edges); --mode repair closes it");
    EXPECT_EQ(stats.open_edges, 3u);

    // A failure leaves the output as it was.
    tn::Mesh out;
    out.nodes = {7, 7, 7};
    EXPECT_THROW(tn::cdt_mesh(open, out, stats, 0), std::runtime_error);
    EXPECT_EQ(out.nodes, (std::vector<double>{7, 7, 7}));

    tn::Mesh flat;  // two coincident triangles: closed, but no volume
    flat.nodes = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    flat.tris = {0, 1, 2, 0, 2, 1};
    stats = {};
    EXPECT_EQ(failure(flat, stats).rfind("cdt: ", 0), 0u);
}

TEST(CdtMesh, JunctionEdgesAndLabelPairs) {
    const tn::Mesh in = two_cubes_sharing_a_face();
    tn::Mesh out;
    tn::CdtStats stats;
    tn::cdt_mesh(in, out, stats, 0);
    EXPECT_EQ(stats.junction_edges, 4u);
    EXPECT_EQ(stats.vertices, 12u);
    EXPECT_EQ(stats.triangles, 22u);
    EXPECT_EQ(stats.compartments, 2u);
    EXPECT_EQ(stats.labelled_compartments, 2u);
    const auto v = volumes(out);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_NEAR(v.at(1), 1, 1e-12);
    EXPECT_NEAR(v.at(2), 1, 1e-12);
    EXPECT_EQ(out.nodes.size(), 36u);  // spacing 0: the surface vertices only
}

TEST(CdtMesh, SpacingNestingAndSeeds) {
    struct Case {
        const char* name;
        double spacing;
        std::vector<double> holes, regions;
        std::map<int32_t, double> volumes;
        uint64_t seeded_holes, seeded_regions, labelled;
    } cases[] = {
        {"nested boxes: the shell 1, the inner box 2", 0, {}, {}, {{1, 56}, {2, 8}}, 0, 0, 2},
        {"with a lattice the volumes stay", 0.7, {}, {}, {{1, 56}, {2, 8}}, 0, 0, 2},
        {"a hole seed in the inner box drops it; one outside counts nothing",
         0, {2, 2, 2, 100, 100, 100}, {}, {{1, 56}}, 1, 0, 1},
        {"a region seed 6.6 labels the inner box 7, the shell 1 + 7",
         0, {}, {2, 2, 2, 6.6}, {{8, 56}, {7, 8}}, 0, 1, 2},
    };
    for (const Case& c : cases) {
        tn::Mesh in;
        add_box(in, {0, 0, 0}, {4, 4, 4});
        add_box(in, {1, 1, 1}, {3, 3, 3});
        in.holes = c.holes;
        in.regions = c.regions;
        tn::Mesh out;
        tn::CdtStats stats;
        tn::cdt_mesh(in, out, stats, c.spacing);
        const auto v = volumes(out);
        ASSERT_EQ(v.size(), c.volumes.size()) << c.name;
        for (const auto& [label, volume] : c.volumes) EXPECT_NEAR(v.at(label), volume, 1e-9 * volume) << c.name;
        EXPECT_EQ(stats.seeded_holes, c.seeded_holes) << c.name;
        EXPECT_EQ(stats.seeded_regions, c.seeded_regions) << c.name;
        EXPECT_EQ(stats.labelled_compartments, c.labelled) << c.name;
        if (c.spacing > 0) {
            // Lattice points lie at least 0.4 h from the faces.
            EXPECT_GT(stats.interior_points, 0u) << c.name;
            EXPECT_EQ(out.nodes.size() / 3, 16 + stats.interior_points) << c.name;
        } else {
            EXPECT_EQ(stats.interior_points, 0u) << c.name;
            EXPECT_EQ(out.nodes.size() / 3, 16u) << c.name;
        }
        // Nodes are numbered in order of first use.
        int32_t next = 0;
        for (int32_t n : out.tets) {
            ASSERT_LE(n, next) << c.name;
            if (n == next) ++next;
        }
    }
}

TEST(CdtMesh, WeldAndFarCoordinates) {
    // A node 1e-12 from a corner of a 2 mm box (below 1e-9 of the extent):
    // welded into the corner, the tets holding both dropped.
    tn::Mesh near;
    add_box(near, {0, 0, 0}, {2, 2, 2});
    near.nodes.insert(near.nodes.end(), {1e-12, 1e-12, 1e-12});
    tn::Mesh out;
    tn::CdtStats stats;
    tn::cdt_mesh(near, out, stats, 0);
    EXPECT_EQ(stats.welded, 1u);
    EXPECT_GE(stats.degenerate_dropped, 1u);
    EXPECT_EQ(out.nodes.size(), 24u);
    EXPECT_NEAR(volumes(out).at(1), 8, 1e-9);

    // Far from the origin the weld's cell indices (about 3e19 here) saturate:
    // no vertex is merged wrongly and the volume stays.
    tn::Mesh far;
    far.nodes = {1e21, 1e21, -1e21, 1e21 + 3e10, 1e21 + 2e9, -1e21 + 1e9, 1e21 + 3e9, 1e21 + 2.9e10,
                 -1e21 + 7e9, 1e21 + 5e9, 1e21 + 4e9, -1e21 + 3.1e10};
    far.tris = {0, 2, 1, 0, 1, 3, 1, 2, 3, 0, 3, 2};
    stats = {};
    tn::cdt_mesh(far, out, stats, 0);
    EXPECT_EQ(stats.welded, 0u);
    ASSERT_EQ(out.tets.size(), 4u);
    auto points = [](const std::vector<double>& xyz) {
        std::vector<std::array<double, 3>> p;
        for (size_t i = 0; i + 2 < xyz.size(); i += 3) p.push_back({xyz[i], xyz[i + 1], xyz[i + 2]});
        std::sort(p.begin(), p.end());
        return p;
    };
    EXPECT_EQ(points(out.nodes), points(far.nodes));
}

// Each tet's neighbours by sorted corner triples (the tet across face f,
// opposite corner f, at 4 t + f; -1 none), from the corners alone.
std::vector<int32_t> links_from_corners(const tn::Mesh& m) {
    std::map<std::array<int32_t, 3>, std::vector<int32_t>> users;
    for (size_t t = 0; t < m.tets.size() / 4; ++t)
        for (int f = 0; f < 4; ++f) {
            std::array<int32_t, 3> key;
            for (int k = 0, j = 0; k < 4; ++k)
                if (k != f) key[size_t(j++)] = m.tets[4 * t + size_t(k)];
            std::sort(key.begin(), key.end());
            users[key].push_back(int32_t(4 * t + size_t(f)));
        }
    std::vector<int32_t> links(m.tets.size(), -1);
    for (const auto& [key, slots] : users) {
        EXPECT_LE(slots.size(), 2u) << "a face of three tets";
        if (slots.size() == 2) {
            links[size_t(slots[0])] = slots[1] / 4;
            links[size_t(slots[1])] = slots[0] / 4;
        }
    }
    return links;
}

TEST(CdtMesh, NeighbourLinksAreTheCornersOnes) {
    const tn::Mesh cubes = two_cubes_sharing_a_face();
    tn::Mesh nested;
    add_box(nested, {0, 0, 0}, {4, 4, 4});
    add_box(nested, {1, 1, 1}, {3, 3, 3});
    tn::Mesh holed = nested;
    holed.holes = {2, 2, 2};
    tn::Mesh welded;
    add_box(welded, {0, 0, 0}, {2, 2, 2});
    welded.nodes.insert(welded.nodes.end(), {1e-12, 1e-12, 1e-12});
    // Open faces: the triangles of the written surfaces (no recovery point
    // on a box).
    const struct Case {
        const char* name;
        const tn::Mesh& in;
        double spacing;
        bool linked;
        size_t open;
    } cases[] = {
        {"two cubes on a shared face, labels 1 and 2", cubes, 0, true, 20},
        {"nested boxes with a lattice", nested, 0.7, true, 12},
        {"the inner box a hole: its faces open", holed, 0, true, 24},
        {"a welded node: no links handed", welded, 0, false, 0},
    };
    for (const Case& c : cases) {
        tn::Mesh out;
        tn::CdtStats stats;
        std::vector<int32_t> links;
        tn::cdt_mesh(c.in, out, stats, c.spacing, &links);
        ASSERT_FALSE(out.tets.empty()) << c.name;
        if (!c.linked) {
            EXPECT_TRUE(links.empty()) << c.name;
            continue;
        }
        EXPECT_EQ(links, links_from_corners(out)) << c.name;
        EXPECT_EQ(size_t(std::count(links.begin(), links.end(), -1)), c.open) << c.name;
    }
}

}  // namespace
