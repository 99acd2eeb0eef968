/*
 * Checks that a mesh behaves as a value when copied and when moved. Both tests start from one
 * builder that fills every array they later inspect, so a dropped, shared or leftover member shows
 * up as a failed comparison.
 */
#include <gtest/gtest.h>

#include "meshio/kor_mesh.h"
#include "meshio_fixtures.h"

namespace {

tn::Mesh with_surface() {
    tn::Mesh m = meshio_test::two_tets();
    tn::Mesh::NamedSurface s;
    s.name = "pial";
    s.vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    s.faces = {0, 1, 2};
    // One value per vertex: the nine coordinates make three vertices, so each property holds three
    // numbers.
    s.properties = {{"SulcalDepth", {0.5, 1, 2}}, {"Curvature", {0, 0, 1}}};
    s.metadata = {{"Name", "pial"}};
    m.surfaces.push_back(s);
    m.quads = {{0, 1, 2, 3}};
    m.quad_labels = {{1, 0}};
    m.holes = {0.1, 0.1, 0.1};
    m.regions = {0.2, 0.2, 0.2, 4};
    return m;
}

TEST(MeshModel, CopyIsDeepAndIndependent) {
    const tn::Mesh src = with_surface();
    tn::Mesh copy = src;
    ASSERT_EQ(copy.surfaces.size(), 1u);
    EXPECT_EQ(copy.surfaces[0].properties, src.surfaces[0].properties);
    EXPECT_EQ(copy.surfaces[0].metadata, src.surfaces[0].metadata);
    EXPECT_EQ(copy.regions, src.regions);
    copy.surfaces[0].vertices[0] = 42;
    copy.surfaces[0].properties[0].second[0] = -1;
    copy.nodes[0] = 9;
    // The writes of 42, -1 and 9 would show here if the copy shared storage with its source.
    EXPECT_EQ(src.surfaces[0].vertices[0], 0);
    EXPECT_EQ(src.surfaces[0].properties[0].second[0], 0.5);
    EXPECT_EQ(src.nodes[0], 0);
}

TEST(MeshModel, MoveAssignmentEmptiesTheSourceAndReplacesTheTarget) {
    tn::Mesh src = with_surface();
    tn::Mesh dst = with_surface();
    dst.surfaces[0].name = "old";
    // Two surfaces in the target tell replacement from appending, which would leave three instead
    // of one.
    dst.surfaces.push_back(dst.surfaces[0]);
    dst = std::move(src);
    ASSERT_EQ(dst.surfaces.size(), 1u);
    EXPECT_EQ(dst.surfaces[0].name, "pial");
    // Two tets of four corners each.
    EXPECT_EQ(dst.tets.size(), 8u);
    const tn::Mesh& s = src;
    EXPECT_TRUE(s.nodes.empty() && s.quads.empty() && s.quad_labels.empty() && s.tris.empty() &&
                s.tri_labels.empty() && s.tets.empty() && s.tet_labels.empty() && s.node_labels.empty() &&
                s.node_types.empty() && s.node_partners.empty() && s.surfaces.empty() && s.holes.empty() &&
                s.regions.empty());
}

}  // namespace
