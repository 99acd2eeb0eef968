// The stages of one tessellation pass, each on the pass's working arrays:
// labelling and peeling (kor_label.cpp), the conformity tests and fix lists
// (kor_conform.cpp). The pass (kor_pass.cpp) runs them in order; tests call
// them one by one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "kit/tet_mesh.h"
#include "tetra/kor_tess.h"

namespace tn::tess {

// The grid's point queries (single precision, as the relaxation asks them).
class Field {
public:
    explicit Field(const Grid& grid);
    // The label owning p, with the runner-up (0xFFFF: none) and the margin.
    int label_of(const float p[3], bool voxmode, int& second, float& margin) const;
    int label_of(const float p[3], bool voxmode) const;
    // Whether label_of(p, false) is certainly not 0: a label of p's brick
    // has a larger membership than the exterior's. False says nothing.
    bool label_beats_exterior(const float p[3]) const;
    float phi(int label, const float p[3]) const;  // the field value of a label at p
    float h_at(const float p[3]) const;            // size field at p's nearest voxel
    int voxel_label(int i, int j, int k) const;    // the volume's label; 0 outside
    bool brick_touches_exterior(const float p[3]) const;  // nearest (clamped) voxel's brick lists 0
    const Grid& grid() const { return g_; }
    float vmin() const { return vmin_; }
    bool has_features() const { return !g_.features.empty(); }

private:
    const Grid& g_;
    float vmin_;  // smallest voxel size, mm
};

// The working arrays of one pass.
struct PassData {
    std::vector<double> xyz;        // #N x 3 node positions as doubles
    std::vector<int32_t> labels;    // #T per tet: -1 ghost, 0 exterior / peeled, > 0 region
    std::vector<uint8_t> spanning;  // #T 1 when the tet's nodes share no label
};

// The circumcentre of the tet (a, b, c, d) into out; false (out untouched)
// when the tet is degenerate.
bool circumcentre(const double* a, const double* b, const double* c, const double* d, double out[3]);

// Whether p (whose field label is 0, runner-up `second`) is exterior: not
// within R (mm) of a face between an exterior voxel and a labelled one.
bool exterior_point(const Field& field, const float p[3], int second, float R);

// 1 when the edge from pa to pb runs through the exterior, else 0.
int exterior_edge(const Field& field, bool voxmode, const float* pa, const float* pb);

// The labels of the last pass that still hold: those of cache (tet_labels,
// tet_spanning) for the tets of the mesh whose nodes are `same`
// (same_nodes) and as they were (peel_tets), under the same mode.
struct KeptLabels {
    const EdgeCache& cache;
    const std::vector<uint8_t>& same;
};

// Labels every finite tet and sets the spanning flags; ghost tets get -1.
// A tet's label is the field's at its centroid, or with at_circumcentre at
// its circumcentre (the centroid for a degenerate tet). With `kept`, a tet
// it holds takes its label and flag from there.
// Writes data.labels, data.spanning.
void label_tets(const Field& field, const Nodes& nodes, const TetMesh& mesh, bool voxmode, bool at_circumcentre,
                PassData& data, const KeptLabels* kept = nullptr);

// Whether the peel test condemns tet t.
bool peel_test(const Field& field, const Nodes& nodes, const TetMesh& mesh, const PassData& data,
               bool voxmode, bool surface_only, uint64_t t);

// Peels from the outside inwards, at most kPeelRounds rounds, each round
// evaluating `condemns` on every candidate before it applies any. Returns
// the number of tets peeled. Changes: labels.
inline constexpr int kPeelRounds = 64;
uint64_t peel_rounds(const TetMesh& mesh, std::vector<int32_t>& labels,
                     const std::function<bool(uint64_t)>& condemns);

// Node i's type and label set as the peel test reads them.
NodeRoleKey role_key(const Nodes& nodes, size_t i);

// Per node, 1 when it is clean (clean_nodes) with the type and labels it had
// at the last pass (cache.roles). Writes roles: every node's role_key.
std::vector<uint8_t> same_nodes(const Nodes& nodes, const EdgeCache& cache, const std::vector<uint8_t>& clean,
                                std::vector<NodeRoleKey>& roles);

// The peeling verdicts of cache that hold for the tets of mesh (-1 for the
// others): the tet has the nodes it had, in the same corner order, each
// `same` (same_nodes), under the same mode (voxmode + 2 surface_only).
std::vector<int8_t> kept_verdicts(const TetMesh& mesh, const EdgeCache& cache, const std::vector<uint8_t>& same,
                                  int mode);

// The surface run's majority relabelling (at most 8 passes). Changes: labels.
void majority_relabel(const Nodes& nodes, const TetMesh& mesh, std::vector<int32_t>& labels);

// The labelled tets of the pass into out (positions, tets, labels).
void fill_out(const Nodes& nodes, const TetMesh& mesh, const std::vector<int32_t>& labels,
              TetOut& out);

// The face test: face fixes of every non-conforming face, once, named after
// the lower-index labelled tet; the number of kept spanning tets. With
// `dump` open, the failing tets' debug records (and "[fail]" lines with
// KOR_TESS_VERBOSE) are written to it.
void face_test(const Field& field, const Nodes& nodes, const TetMesh& mesh, const PassData& data,
               std::vector<Fix>& face_fixes, uint64_t& spanning, std::FILE* dump);

// The debug dump named by KOR_TESS_DEBUG opened for this pass, or null
// (unset, or cannot be opened: said once per process on stderr).
std::FILE* open_debug_dump();

// Nodes whose position is bit for bit the cached one (1), others 0; all 0
// without a cache.
std::vector<uint8_t> clean_nodes(const EdgeCache& cache, const Nodes& nodes);

// The exterior-edge result of every edge, cached ones reused; returns the
// number reused. Writes bad.
size_t edges_out(const Field& field, bool voxmode, const Nodes& nodes, const std::vector<Edge>& edges,
                 const std::vector<uint8_t>& clean, const EdgeCache& cache, std::vector<int8_t>& bad);

// The edge fixes: spanning edges, then tet fixes, then exterior edges.
void gather_edge_fixes(const Nodes& nodes, const TetMesh& mesh, const PassData& data,
                       const std::vector<Edge>& edges, const std::vector<int8_t>& bad,
                       std::vector<Fix>& edge_fixes);

// The kept spanning tets in tet order.
void gather_span_tets(const TetMesh& mesh, const PassData& data, std::vector<SpanTet>& span_tets);

}  // namespace tn::tess
