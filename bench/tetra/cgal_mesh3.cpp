// The peer of the whole-run benchmark: CGAL's Mesh_3 on a labelled image
// domain, with perturbation and exudation, fed the volume our reader loads.
// Writes the mesh in world millimetres (the volume's affine) as JMesh, so
// that one metric script measures it beside ours.
//
//   cgal_mesh3 IN.nii.gz OUT.jmsh facet_size facet_distance cell_size
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Image_3.h>
#include <CGAL/Labeled_mesh_domain_3.h>
#include <CGAL/Mesh_complex_3_in_triangulation_3.h>
#include <CGAL/Mesh_criteria_3.h>
#include <CGAL/Mesh_triangulation_3.h>
#include <CGAL/make_mesh_3.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "meshio/kor_jmesh.h"
#include "meshio/kor_mesh.h"
#include "volume/kor_volume.h"

namespace {

using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using Domain = CGAL::Labeled_mesh_domain_3<K>;
#ifdef CGAL_LINKED_WITH_TBB
using Concurrency = CGAL::Parallel_tag;
#else
using Concurrency = CGAL::Sequential_tag;
#endif
using Tr = CGAL::Mesh_triangulation_3<Domain, CGAL::Default, Concurrency>::type;
using C3t3 = CGAL::Mesh_complex_3_in_triangulation_3<Tr>;
using Criteria = CGAL::Mesh_criteria_3<Tr>;

// The labels as a CGAL image: voxel (i, j, k) at (i vx, j vy, k vz).
CGAL::Image_3 to_image(const tn::LabelVolume& v) {
    _image* im = _createImage(size_t(v.nx), size_t(v.ny), size_t(v.nz), 1, float(v.voxel_size[0]),
                              float(v.voxel_size[1]), float(v.voxel_size[2]), 2, WK_FIXED, SGN_UNSIGNED);
    std::memcpy(im->data, v.labels.data(), v.labels.size() * sizeof(uint16_t));
    return CGAL::Image_3(im);
}

void to_world(const tn::LabelVolume& v, const K::Point_3& p, std::vector<double>& out) {
    const double g[3] = {p.x() / v.voxel_size[0], p.y() / v.voxel_size[1], p.z() / v.voxel_size[2]};
    for (int r = 0; r < 3; ++r)
        out.push_back(v.affine[4 * r] * g[0] + v.affine[4 * r + 1] * g[1] + v.affine[4 * r + 2] * g[2] +
                      v.affine[4 * r + 3]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: cgal_mesh3 IN OUT.jmsh facet_size facet_distance cell_size\n");
        return 2;
    }
    const auto t0 = std::chrono::steady_clock::now();
    const tn::LabelVolume vol = tn::load_label_volume(argv[1], false);
    CGAL::Image_3 image = to_image(vol);
    const Domain domain = Domain::create_labeled_image_mesh_domain(image);
    using namespace CGAL::parameters;
    const Criteria criteria(facet_angle = 30, facet_size = std::stod(argv[3]), facet_distance = std::stod(argv[4]),
                            cell_radius_edge_ratio = 3, cell_size = std::stod(argv[5]));
    const C3t3 c3t3 = CGAL::make_mesh_3<C3t3>(domain, criteria, perturb(), exude());

    tn::Mesh mesh;
    std::map<Tr::Vertex_handle, int32_t> index;
    for (auto c = c3t3.cells_in_complex_begin(); c != c3t3.cells_in_complex_end(); ++c) {
        for (int k = 0; k < 4; ++k) {
            const auto v = c->vertex(k);
            auto [at, fresh] = index.emplace(v, int32_t(index.size()));
            if (fresh) to_world(vol, v->point().point(), mesh.nodes);
            mesh.tets.push_back(at->second);
        }
        mesh.tet_labels.push_back(int32_t(c3t3.subdomain_index(c)));
    }
    tn::write_jmesh_auto(argv[2], mesh);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::fprintf(stderr, "cgal_mesh3: %zu vertices, %zu tets  (%.1f s)\n", index.size(), mesh.tet_labels.size(), s);
    return 0;
}
