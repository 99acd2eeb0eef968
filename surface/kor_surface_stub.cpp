// Stand-ins for the surface modes' stages until they land.
#include <stdexcept>

#include "surface/kor_cdt.h"
#include "surface/kor_plc.h"
#include "surface/kor_remesh.h"
#include "surface/kor_surflabel.h"

namespace tn {

bool normalize_surface_labels(Mesh&, const SurfLabelOptions&, SurfLabelStats&) {
    throw std::runtime_error("surfaces: label normalisation is not available in this build");
}

std::string describe(const SurfLabelStats& stats) {
    return "surfaces: " + (stats.kind.empty() ? std::string("not labelled") : stats.kind);
}

Tpm rasterize_surfaces(const Mesh&, double, RasterStats&, const SurfLabelOptions&) {
    throw std::runtime_error("remesh: the surface rasterizer is not available in this build");
}

void cdt_mesh(const Mesh&, Mesh&, CdtStats&, double) {
    throw std::runtime_error("cdt: the constrained Delaunay mesher is not available in this build");
}

Mesh read_poly(const std::string& path, PlcStats*, double) {
    throw std::runtime_error(path + ": TetGen PLC files are not readable in this build");
}

}  // namespace tn
