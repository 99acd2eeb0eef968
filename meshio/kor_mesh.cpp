// tn::Mesh: the one operation that is not the compiler's default.
#include "meshio/kor_mesh.h"

namespace tn {

// The move constructor of every member leaves its source empty, so `taken`
// empties `other`; swapping then hands our old contents to `taken`, which
// releases them on return.
Mesh& Mesh::operator=(Mesh&& other) noexcept {
    if (this == &other) return *this;
    Mesh taken(std::move(other));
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

}  // namespace tn
