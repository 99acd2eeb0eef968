// The mesh check: counts, tet orientation and quality, volumes, the edge
// checks of the surfaces and their self-intersections, printed as "[check]"
// lines. Modes check, optimize and cdt end with exit code 3 when the last
// report has problems.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "meshio/kor_mesh.h"
#include "tetra/kor_tetra.h"

namespace tn {

struct MeshReport {
    uint64_t nodes = 0;          // nodes / 3
    uint64_t tets = 0;           // tets / 4
    uint64_t triangles = 0;      // tris / 3 of the mesh passed in; 0 when the surfaces come from the tets
    uint64_t inverted = 0;       // min(#positive, #negative) oriented tets
    uint64_t flat = 0;           // tets with four exactly coplanar corners
    uint64_t unmeasured = 0;     // other tets whose volume is 0, NaN or infinite (a corner not finite, or overflow)
    uint64_t nonfinite_nodes = 0;  // nodes with a NaN or infinite coordinate
    double min_dihedral = 0;     // smallest dihedral angle, degrees
    double joe_liu_min = 0;      // smallest Joe-Liu quality
    double joe_liu_p5 = 0;       // quality at index n / 20 of the ascending list
    double joe_liu_median = 0;   // quality at index n / 2
    uint64_t slivers = 0;        // tets whose smallest dihedral is below 10 degrees
    double volume = 0;           // sum of |tet volume|, coordinate units cubed
    double largest_tet = 0;      // largest |tet volume|
    std::vector<std::pair<int32_t, double>>
        volume_per_label;        // (label, summed |volume|) for every tet label >= 0 present, ascending
    uint64_t open_edges = 0;     // surface edges used by exactly one triangle
    uint64_t junction_edges = 0; // surface edges used by more than two triangles
    uint64_t unclosed_edges = 0; // region-boundary edges used an odd number of times, over all labels
    uint64_t self_intersections = 0;  // crossing triangle pairs
    std::vector<std::pair<int32_t, int32_t>>
        crossing_pairs;          // the first (at most 20) crossing pairs, 0-based, ascending
    uint64_t degenerate_triangles = 0;  // triangles with a repeated corner; not self-intersection tested
    bool made = false;           // a mode's own result: without a tet of measurable volume it is no mesh
};

// Inverted, flat or unmeasured tets, nodes with a non-finite coordinate,
// open edges, unclosed region-boundary edges or self-intersections, and a
// result (`made`) without a tet of volume; slivers, junction edges and
// degenerate triangles are reported but are no problems. A flat tet has no
// volume to mesh: a mesh of them is no mesh.
bool has_problems(const MeshReport& report);

// A mode whose result has no tet with a measurable volume writes nothing:
// `refuse_without_volume` prints "korvane: WHAT: no tet of the result has a
// volume (WHY)" (and "; nothing written" when `writing`) and returns true
// then; the mode exits 3.
bool refuse_without_volume(const MeshReport& report, const std::string& what, const std::string& why, bool writing);

// The largest coordinate magnitude the surface modes take: their areas,
// volumes and point-to-plane distances reach the sixth power of the
// surface's extent, which stays within double's range (1.8e308) below it.
inline constexpr double kLargestSurfaceCoordinate = 1e50;

// Refuses, naming the file, a mesh with coordinates that are not finite
// numbers ("PATH: N coordinates are not finite numbers (first at node K)")
// or, when `largest` is finite, beyond it in magnitude ("PATH: N
// coordinates lie beyond 1e+50 in magnitude (first at node K: VALUE), where
// the surface modes' arithmetic overflows; scale the surface"); `tail` ends
// the line. Nodes count from 1.
void refuse_unusable_coordinates(const Mesh& mesh, const std::string& path, double largest, const std::string& tail);

// Measures the mesh (read only). A mesh without triangles but with tets is
// checked on the region surfaces of its tets (every tet labelled 1 when
// tet_labels is empty). Node ids are taken as valid; tri_labels and
// tet_labels are empty or complete. Throws only on exhausted memory.
MeshReport check_mesh(const Mesh& mesh);

// check_mesh of a mode's own result (`made`): no tet of volume is a problem.
// `crossing_free`, when given, holds triangles (its nodes and tris) already
// found free of crossing pairs: pairs of checked triangles that are both
// among them (the same corner coordinates) are not tested again.
MeshReport check_result(const Mesh& mesh, const Mesh* crossing_free = nullptr);

// Prints the report as "[check]" lines on the standard error stream, the
// first titled with name, the last "PROBLEMS FOUND" or "OK".
void print_report(const MeshReport& report, const std::string& name);

// The stage observer of KOR_CROSS_TRACE: an "[xtrace]" line with the number
// of crossing pairs of the mesh's region surfaces after the stage, and the
// first 20 pairs (nodes, labels, centre in grid mm) below it.
void trace_crossings(const TetOut& mesh, const char* stage);

// Reads closed surfaces for the surface modes: a mesh with triangles as
// read; a tet mesh without triangles becomes its region surfaces (tets
// dropped, unused nodes removed). Reader errors pass through; coordinates
// that are not finite or beyond kLargestSurfaceCoordinate are refused.
Mesh read_surfaces(const std::string& path);

}  // namespace tn
