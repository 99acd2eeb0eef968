// tn::Mesh: the one operation that is not the compiler's default.
#include "meshio/kor_mesh.h"

#include <cstddef>

namespace tn {

// The move constructor of every member leaves its source empty, so `taken`
// empties `other`; swapping then hands our old contents to `taken`, which
// releases them on return.
Mesh& Mesh::operator=(Mesh&& other) noexcept {
    // Self-assignment would survive the steps below, since the swaps bring the contents back;
    // returning early only spares the work.
    if (this == &other) return *this;
    Mesh taken(std::move(other));
    // Every field of Mesh needs its swap here: one left out would keep its old value, and the
    // source's would be lost with `taken`.
    nodes.swap(taken.nodes);
    quads.swap(taken.quads);
    quad_labels.swap(taken.quad_labels);
    tris.swap(taken.tris);
    tri_labels.swap(taken.tri_labels);
    tets.swap(taken.tets);
    tet_labels.swap(taken.tet_labels);
    node_labels.swap(taken.node_labels);
    node_types.swap(taken.node_types);
    node_partners.swap(taken.node_partners);
    surfaces.swap(taken.surfaces);
    holes.swap(taken.holes);
    regions.swap(taken.regions);
    return *this;
}

// Ids in tets and tris index `map` unchecked, so they must already lie in 0 to n - 1.
void compact_nodes(Mesh& mesh) {
    const size_t n = mesh.nodes.size() / 3;
    std::vector<int32_t> map(n, -1);
    for (int32_t v : mesh.tets) map[size_t(v)] = 0;
    for (int32_t v : mesh.tris) map[size_t(v)] = 0;
    // Turns the used marks (0) into new indices: with nodes 0, 2 and 4 of five in use, map goes
    // from {0, -1, 0, -1, 0} to {0, -1, 1, -1, 2} and next ends at 3.
    int32_t next = 0;
    for (size_t i = 0; i < n; ++i)
        if (map[i] == 0) map[i] = next++;
        else map[i] = -1;

    const bool keep_labels = mesh.node_labels.size() == n;
    const bool keep_types = mesh.node_types.size() == n;
    const bool keep_partners = mesh.node_partners.size() == 3 * n;
    std::vector<double> nodes;
    std::vector<int32_t> labels, types, partners;
    nodes.reserve(3 * size_t(next));
    if (keep_labels) labels.reserve(size_t(next));
    if (keep_types) types.reserve(size_t(next));
    if (keep_partners) partners.reserve(3 * size_t(next));
    for (size_t i = 0; i < n; ++i) {
        if (map[i] < 0) continue;
        nodes.insert(nodes.end(), &mesh.nodes[3 * i], &mesh.nodes[3 * i] + 3);
        if (keep_labels) labels.push_back(mesh.node_labels[i]);
        if (keep_types) types.push_back(mesh.node_types[i]);
        if (keep_partners)
            partners.insert(partners.end(), &mesh.node_partners[3 * i], &mesh.node_partners[3 * i] + 3);
    }
    // Each id met here was marked above, so its map entry is a new index and not -1.
    for (int32_t& v : mesh.tets) v = map[size_t(v)];
    for (int32_t& v : mesh.tris) v = map[size_t(v)];
    mesh.nodes = std::move(nodes);
    mesh.node_labels = std::move(labels);
    mesh.node_types = std::move(types);
    mesh.node_partners = std::move(partners);
}

}  // namespace tn
