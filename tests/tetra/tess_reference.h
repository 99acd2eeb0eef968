// An independent reference of tet labelling, peeling and the exterior tests,
// written plainly from their description and run on CGAL's cells (its own
// cell order and adjacency): the label search goes label by label as the
// description says, with nothing shared with the code under test but the
// landed point queries and tet_quality.
#pragma once

#include <cstdint>
#include <vector>

#include "tess_fixture.h"

namespace tess_test {

std::vector<int32_t> ref_label_set(const tn::Nodes& nodes, uint32_t i);

// Label 0 at p: exterior unless within R of a face between an exterior voxel
// and a labelled one (labels searched one by one, the runner-up first).
bool ref_exterior_point(const Scene& s, const float p[3], int second, float R);

// The plain sampler: 1 when the edge pa-pb runs through the exterior.
int ref_exterior_edge(const Scene& s, const float* pa, const float* pb);

struct RefLabels {
    std::vector<int32_t> label;     // per peer cell after peeling (and relabelling)
    std::vector<uint8_t> spanning;  // per peer cell
    uint64_t peeled = 0;
};
RefLabels reference_labels(const Scene& s, const PeerMesh& m, bool surface_only);

}  // namespace tess_test
