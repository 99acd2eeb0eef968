// The optimiser's working mesh: a labelled tet mesh in doubles with its face
// adjacency, the markers of the faces every pass must keep (outer boundary
// and label interfaces) and per-point flags; plus the operations that bring
// it back to a consistent state after a pass has edited it.
//
// Local numbering comes from kit/tet_layout.h: face f is opposite corner f,
// its points are kOtherCorners[f] in corner order. Orientation here is the
// optimiser's own: D = (P0 - P3) . ((P1 - P3) x (P2 - P3)) > 0, the opposite
// sign of the kit's orient3d on the same corners.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tn {

struct CoarseCDT {
    std::vector<double> xyz;           // #P x 3 point coordinates
    std::vector<int32_t> tets;         // #T x 4 point ids; D > 0 unless exactly flat
    std::vector<int32_t> labels;       // #T region labels
    std::vector<int32_t> adj;          // #T x 4 tet across face f (plain tet index), -1 none
    std::vector<uint8_t> face_mark;    // #T x 4 1 = outer boundary or label interface
    std::vector<uint8_t> fixed;        // #P 1 = never moved or removed by a pass
    std::vector<int32_t> point_id;     // #P caller's node id, -1 = made by the optimiser
    std::vector<uint8_t> move_failed;  // empty, or #P: vertex-move cache
    std::vector<uint64_t> move_sig;    // empty, or #P: star signature at the last move attempt
    // The tets, points and angles of the last tet_quality_current call.
    std::vector<int32_t> quality_tets;
    std::vector<double> quality_xyz, quality;

    size_t num_points() const { return xyz.size() / 3; }
    size_t num_tets() const { return tets.size() / 4; }
    const double* point(int32_t p) const { return &xyz[3 * size_t(p)]; }
};

// D = (p0 - p3) . ((p1 - p3) x (p2 - p3)) in plain double arithmetic.
double orientation_det(const double* p0, const double* p1, const double* p2, const double* p3);

// Exact sign of det[p1 - p0, p2 - p0, p3 - p0] (which is -D): a filter on the
// six products of the expansion, then the kit's exact predicate.
int orientation_sign(const double* p0, const double* p1, const double* p2, const double* p3);

// Swaps the third and fourth corners of every tet whose D is negative, with
// the sign taken exactly and calibrated on the tet of largest |D|; an exactly
// flat tet is ordered by its plain D. Changes: mesh.tets.
void normalize_orientation(CoarseCDT& mesh);

// Drops the tets with dead[t] != 0 (dead empty: none), keeps the rest in
// order with labels and markers, rebuilds the whole adjacency by bucketing
// faces on their smallest point, and sizes fixed to the point count. A face
// found three or more times links only its two lowest slots. Markers are not
// updated. With KOR_OPT_PROFILE set, prints the "[adjacency]" timing line.
// Changes: mesh.tets, labels, face_mark, adj, fixed.
void compact_dead_cpu(CoarseCDT& mesh, const std::vector<uint8_t>& dead);

// compact_dead_cpu(mesh, {})'s adjacency from the caller's links (tet across
// face f at 4 t + f, -1 none) of the corners `given`, which
// normalize_orientation turned into mesh.tets: faces 2 and 3 trade links in
// a tet whose last two corners it swapped. The links must be the ones the
// rebuild finds (every face of at most two tets). Changes: mesh.adj, fixed.
void adopt_links(CoarseCDT& mesh, const std::vector<int32_t>& given, std::vector<int32_t> links);

// compact_dead_cpu's result for an edit that marked tets dead and appended
// new ones (from first_new on, unlinked) in their place, each new face a
// face of a dead tet or one no kept tet has: kept tets keep their links to
// kept tets and only the open faces (a new tet's, or a kept tet's across a
// dead tet or none) are matched. A face found three or more times among
// them, or meeting a face that was unlinked before, takes the full rebuild.
// Changes: as compact_dead_cpu.
void compact_dead_patched(CoarseCDT& mesh, const std::vector<uint8_t>& dead, size_t first_new);

// Moves every tet t with new_index[t] >= 0 to that index (count tets kept),
// with its label, markers and neighbours translated through new_index.
// Changes: mesh.tets, labels, face_mark, adj.
void compact_tets_32(CoarseCDT& mesh, const std::vector<int32_t>& new_index, int32_t count);

// Drops the points no tet uses and renumbers the rest in their order; the
// angle cache (quality_tets, quality_xyz) is renumbered alike.
// Changes: mesh.xyz, tets, the per-point arrays of matching length and the
// angle cache.
void compact_points(CoarseCDT& mesh);

// face_mark[4t + f] = 1 where adj is -1 or the tet across has another label.
// Changes: mesh.face_mark.
void recompute_face_markers(CoarseCDT& mesh);

// The tets around every point, ascending: point v's run is
// list[offsets[v] .. offsets[v + 1]).
void build_v2t(const CoarseCDT& mesh, std::vector<int32_t>& offsets, std::vector<int32_t>& list);

// out[p] = 1 for every point of a marked face, else 0.
void boundary_vertices(const CoarseCDT& mesh, std::vector<uint8_t>& out);

// The three points of face f of tet t, in corner order.
void face_points(const CoarseCDT& mesh, size_t t, int f, int32_t out[3]);

// The three points of face f of tet t, ascending.
std::array<int32_t, 3> face_key(const CoarseCDT& mesh, size_t t, int f);

// The points a, b, c in ascending order.
std::array<int32_t, 3> sorted3(int32_t a, int32_t b, int32_t c);

// The two local faces of tet t that contain points a and b (those opposite
// its two other corners), in local order; false when t lacks a or b.
bool faces_on_edge(const CoarseCDT& mesh, int32_t t, int32_t a, int32_t b, int (&f)[2]);

// Threads the optimiser's data-parallel loops use (results never depend on
// it); 0 = every hardware thread.
void set_opt_threads(int threads);
int opt_threads();

}  // namespace tn
