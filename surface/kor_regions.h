// Point location in the regions of closed labelled surfaces.
#pragma once

#include <memory>

#include "meshio/kor_mesh.h"
#include "surface/kor_surflabel.h"

namespace tn {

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

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tn
