// Region surfaces and shells of a labelled triangle surface, each with a
// y-z bucket grid for the +x ray inside test. Shared by the point locator,
// the surface rasterizer and the shell distance field.
#pragma once

#include "surface/kor_regions.h"

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "meshio/kor_mesh.h"
#include "surface/kor_remesh.h"
#include "surface/kor_surflabel.h"

namespace tn {

// One region surface or shell.
struct Surf {
    std::vector<std::array<double, 9>> tris;  // corners a, b, c as (x, y, z); each faces away from its region
    double y0 = 0, z0 = 0;                     // bucket grid origin in y and z
    double cell = 1;                           // edge of the square buckets
    int32_t nby = 1, nbz = 1;                  // buckets along y and z, 1 .. 2048 each
    std::vector<std::vector<uint32_t>> buckets;  // bucket iy + nby * iz: triangles whose y-z box meets it
};

struct Regions {
    bool two_sided = false;    // some outer label is not 0: the regions are label_surfs
    bool non_manifold = false; // some edge has three or more faces (of one label when labelled)
    bool open_labels = false;  // one label per face; some label leaves an edge open, all faces close every edge
    std::map<int, Surf> label_surfs;  // one surface per label (two-sided input only)
    std::vector<Surf> shells;         // one per connected shell (other input)
    std::vector<int> shell_label;     // region label of each shell
    std::vector<int> shell_parent;    // the most closely enclosing shell, -1 none
    std::vector<int> shell_depth;     // how many shells enclose each shell
};

// Fills the bucket grid of s from s.tris. Changes: s.
void build_buckets(Surf& s);

// The bucket a +x ray along the line (yr, zr) meets, nullptr when the line
// passes below or beside the grid (lines past its far end take the last
// bucket).
const std::vector<uint32_t>* ray_bucket(const Surf& s, double yr, double zr);

// The sign of the crossing of triangle t by the +x ray along (yr, zr): +1
// where t's normal points along +x, -1 against it, 0 for no crossing (a
// corner or edge hit, or a degenerate t). Sets xc to the crossing's x when
// not 0.
int ray_crossing(const std::array<double, 9>& t, double yr, double zr, double& xc);

// Whether the +x ray from (x, y, z), shifted off the grid lines, crosses s
// with a positive sum of signs.
bool inside_surf(const Surf& s, double x, double y, double z);

// Fills regions (empty on entry) from the mesh's nodes, triangles and
// triangle labels; writes stats.faces, and for shell input stats.reoriented
// and stats.shells. Reads options.auto_labels only. Every triangle corner
// must name an existing node. Throws "the input has no triangles".
void build_regions(const Mesh& mesh, Regions& regions, RasterStats& stats, const SurfLabelOptions& options);

// The label of the region holding the point, 0 outside every region; with a
// memo, as RegionLocator::label_at with one.
int region_label_at(const Regions& regions, double x, double y, double z);
int region_label_at(const Regions& regions, double x, double y, double z, RayMemo& memo);

}  // namespace tn
