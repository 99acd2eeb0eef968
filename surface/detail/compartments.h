// Compartments of a constrained tetrahedralization: the tets between marked
// constraint faces, flooded into groups and labelled by point location, PLC
// seeds and, for tiny ones, their neighbours.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "meshio/kor_mesh.h"
#include "surface/kor_cdt.h"

namespace tn {

// The kit's tet arrays as the compartments read them.
struct TetView {
    const std::vector<uint32_t>& tet_node;   // #T x 4 vertex ids; ghost tets end with kInfinite
    const std::vector<uint64_t>& tet_neigh;  // #T x 4: 4 x neighbour + its face
    const std::vector<bool>& face_marks;     // #T x 4: bit 4t + f set on a constraint face
    const std::vector<double>& coords;       // #V x 3 approximate vertex coordinates
};

struct Compartments {
    std::vector<int32_t> of_tet;      // #T compartment of each tet, -1 for ghost tets
    std::vector<int32_t> label;       // per compartment
    std::vector<char> unbounded;      // per compartment: the flood met a ghost tet across an unmarked face
};

// Floods the non-ghost tets in index order across unmarked faces.
// Sets c.of_tet and c.unbounded; c.label is sized with zeros.
void flood_compartments(const TetView& tets, Compartments& c);

// Labels every compartment from about 64 weighted samples of label_at, then
// the mesh's PLC hole and region seeds, then tiny compartments from their
// neighbours. Sets stats.compartments; adds to labelled_compartments,
// seeded_regions and seeded_holes. Changes: c.label.
void label_compartments(const TetView& tets, const std::function<int(double, double, double)>& label_at,
                        const Mesh& seeds, Compartments& c, CdtStats& stats);

// The compartment of the first tet (index order) holding p, zeros counting
// as inside; -1 when none does.
int32_t locate_compartment(const TetView& tets, const Compartments& c, const double p[3]);

}  // namespace tn
