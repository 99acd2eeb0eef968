// Point location in the regions of closed labelled surfaces.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "meshio/kor_mesh.h"
#include "surface/kor_surflabel.h"

namespace tn {

// The crossings of one +x line with the surfaces of one locator, kept by a
// caller that asks at many points of that line (only x changing).
struct RayMemo {
    bool valid = false;
    double y = 0, z = 0;
    std::vector<uint8_t> known;                                  // per surface
    std::vector<std::vector<std::pair<double, int>>> crossings;  // per surface: x, sign
};

// The label of the region that holds a point, 0 outside every region. Built
// once from a mesh (nodes, triangles, triangle labels) and then only read;
// shells without labels are labelled by options.auto_labels.
class RegionLocator {
public:
    // Throws "the input has no triangles" when the mesh has none.
    RegionLocator(const Mesh& mesh, const SurfLabelOptions& options);
    ~RegionLocator();
    RegionLocator(const RegionLocator&) = delete;
    RegionLocator& operator=(const RegionLocator&) = delete;

    int label_at(double x, double y, double z) const;
    // The same answer; a point on the line of the memo's last call (same y
    // and z) reuses its crossings. A memo serves one locator.
    int label_at(double x, double y, double z, RayMemo& memo) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tn
