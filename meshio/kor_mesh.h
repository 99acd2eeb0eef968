// The in-memory mesh record shared by every reader, stage and writer.
//
// A mesh is a plain value: one flat std::vector per field, 0-based node
// indices (JMesh files store them 1-based), no behaviour beyond copying,
// moving and releasing. Counts are derived from the array sizes and never
// stored. Code that builds or reads a mesh works on the members directly.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tn {

struct Mesh {
    // A named surface carried with the mesh (the inflation's JGIFTI surfaces).
    struct NamedSurface {
        std::string name;                 // key under "GIFTIData" in the file
        std::vector<double> vertices;     // #V x 3 (x, y, z), world mm; independent of Mesh::nodes
        std::vector<int32_t> faces;       // #F x 3 0-based indices into vertices
        std::vector<std::pair<std::string, std::vector<double>>>
            properties;                   // named per-vertex values, #V each, in order
        std::vector<std::pair<std::string, std::string>>
            metadata;                     // free (key, value) texts, in order
        std::string link;                 // empty, or a reference to the surface whose faces
                                          // this one shares (written instead of faces)
    };

    std::vector<double> nodes;                       // #N x 3 (x, y, z), world mm
    std::vector<std::array<int32_t, 4>> quads;       // one record of 4 node ids per quad
    std::vector<std::array<int32_t, 2>> quad_labels; // empty, or (inner, outer) per quad
    std::vector<int32_t> tris;                       // #T x 3 node ids
    std::vector<int32_t> tri_labels;                 // empty, or #T x 2 (inner, outer; outer 0 = exterior)
    std::vector<int32_t> tets;                       // #E x 4 node ids
    std::vector<int32_t> tet_labels;                 // empty, or #E region labels
    std::vector<int32_t> node_labels;                // #N own labels; other lengths are not written
    std::vector<int32_t> node_types;                 // #N: 0 interior, 1 interface, 2 junction, 3 corner
    std::vector<int32_t> node_partners;              // #N x 3 further labels at the node, -1 where absent
    std::vector<NamedSurface> surfaces;              // in insertion order
    std::vector<double> holes;                       // #H x 3 hole seeds of a PLC (never written)
    std::vector<double> regions;                     // #R x 4 (x, y, z, attribute) region seeds of a PLC (never written)

    Mesh() = default;
    Mesh(const Mesh&) = default;
    Mesh& operator=(const Mesh&) = default;
    Mesh(Mesh&&) noexcept = default;
    // Every member takes over the source's storage; the source is left empty.
    Mesh& operator=(Mesh&& other) noexcept;
    ~Mesh() = default;
};

// Drops the nodes that no tet and no triangle uses and renumbers the rest in
// their order. node_labels, node_types (N entries) and node_partners (3N)
// follow the nodes; a per-node list of another length becomes empty.
// Changes: mesh.nodes, tets, tris and the per-node lists.
void compact_nodes(Mesh& mesh);

}  // namespace tn
