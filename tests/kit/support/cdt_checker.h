// Exact conformity checker of a constrained tetrahedralization, written apart
// from the kit: it reads plain arrays and decides everything on CGAL's
// Exact_predicates_exact_constructions_kernel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kor_test {

struct CdtArrays {
    std::vector<double> xyz;           // #V x 3 vertex coordinates (explicit vertices)
    // #V: empty for an explicit vertex; else the doubles defining it: 15 for
    // the line through p, q crossing the plane through r, s, t; 27 for the
    // meeting point of three planes, each through three points.
    std::vector<std::vector<double>> defs;
    std::vector<uint32_t> tet_node;    // #T x 4; a fourth corner 0xFFFFFFFF marks a ghost tet
    std::vector<uint64_t> tet_neigh;   // #T x 4; 4 t' + f' of the face across face f (opposite corner f)
    std::vector<bool> marks;           // #T x 4 face marks
    std::vector<uint32_t> triangles;   // #F x 3 constraint triangles
};

// Returns "" when the tets form a valid tetrahedralization (symmetric links
// across equal faces, every finite tet with det[v1 - v0, v2 - v0, v3 - v0]
// < 0, the hull convex at every hull edge, the tets' volumes summing exactly
// to the volume the hull faces enclose) and when: every marked face lies in the union of the constraint
// triangles coplanar with it (exact coplanarity; its exact overlaps with
// them sum to its area) and no marked face lies at infinity; the
// other side of every marked face is marked; per constraint triangle the
// marked faces' exact overlaps with it sum to its own projected area;
// no finite tet's interior meets a constraint triangle's interior.
// Otherwise the first violation found.
std::string check_conformity(const CdtArrays& a);

}  // namespace kor_test
