// CGAL Mesh_3 as the peer mesher of a labelled image: the test meshes the
// same file our volume reader loads, so both start from the same voxels.
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Image_3.h>
#include <CGAL/Labeled_mesh_domain_3.h>
#include <CGAL/Mesh_complex_3_in_triangulation_3.h>
#include <CGAL/Mesh_criteria_3.h>
#include <CGAL/Mesh_triangulation_3.h>
#include <CGAL/make_mesh_3.h>

#include <cstring>
#include <map>

#include "opt_fixtures.h"
#include "volume/kor_volume.h"

namespace kor_opt_test {

namespace {

// Turns a label image file into a tetrahedral mesh with CGAL: the voxels are loaded, copied into a
// CGAL image, meshed, and the cells of the resulting complex flattened into the node, tet and
// label arrays of a tn::Mesh. cgal_image_mesh is the way in. It runs make_image_mesh at the first
// request for a path and size, keeps the result in a static map and returns copies of it.
tn::Mesh make_image_mesh(const std::filesystem::path& nifti, double size) {
    using K = CGAL::Exact_predicates_inexact_constructions_kernel;
    using Domain = CGAL::Labeled_mesh_domain_3<K>;
    using Tr = CGAL::Mesh_triangulation_3<Domain, CGAL::Default, CGAL::Sequential_tag>::type;
    using C3t3 = CGAL::Mesh_complex_3_in_triangulation_3<Tr>;
    using Criteria = CGAL::Mesh_criteria_3<Tr>;
    namespace params = CGAL::parameters;

    const tn::LabelVolume vol = tn::load_label_volume(nifti.string(), false);
    // Word size 2, fixed and unsigned, describes the uint16_t labels, so the memcpy below fills
    // the buffer voxel for voxel.
    _image* raw = _createImage(size_t(vol.nx), size_t(vol.ny), size_t(vol.nz), 1, vol.voxel_size[0],
                               vol.voxel_size[1], vol.voxel_size[2], 2, WK_FIXED, SGN_UNSIGNED);
    std::memcpy(raw->data, vol.labels.data(), vol.labels.size() * sizeof(uint16_t));
    // The Image_3 takes over raw and releases it, hence no free here.
    const CGAL::Image_3 image(raw);
    const Domain domain = Domain::create_labeled_image_mesh_domain(image);
    // One size sets three bounds: with size 2, facets and cells get 2 and the facet distance 0.5.
    const Criteria criteria(params::facet_angle = 25, params::facet_size = size,
                            params::facet_distance = size / 4, params::cell_radius_edge_ratio = 3,
                            params::cell_size = size);
    // CGAL's own improvement steps are all switched off, so slivers left by the refinement stay in
    // the mesh.
    const C3t3 c3t3 = CGAL::make_mesh_3<C3t3>(domain, criteria, params::no_perturb(),
                                              params::no_exude(), params::no_lloyd(),
                                              params::no_odt());

    tn::Mesh mesh;
    std::map<Tr::Vertex_handle, int32_t> ids;
    auto id_of = [&](Tr::Vertex_handle v) {
        // Nodes are numbered in order of first use: ids.size() is read before the insertion, so
        // the first vertex gets 0, and vertices of no cell in the complex get no node.
        auto [it, fresh] = ids.emplace(v, int32_t(ids.size()));
        if (fresh) {
            // The triangulation stores weighted points; the second point() drops the weight.
            const auto& p = v->point().point();
            mesh.nodes.insert(mesh.nodes.end(), {p.x(), p.y(), p.z()});
        }
        return it->second;
    };
    for (auto c = c3t3.cells_in_complex_begin(); c != c3t3.cells_in_complex_end(); ++c) {
        for (int k = 0; k < 4; ++k) mesh.tets.push_back(id_of(c->vertex(k)));
        mesh.tet_labels.push_back(int32_t(c3t3.subdomain_index(c)));
    }
    return mesh;
}

}  // namespace

// Made once per process and size: several tests start from the same mesh.
tn::Mesh cgal_image_mesh(const std::filesystem::path& nifti, double size) {
    static std::map<std::pair<std::string, double>, tn::Mesh> made;
    const auto key = std::make_pair(nifti.string(), size);
    auto it = made.find(key);
    if (it == made.end()) it = made.emplace(key, make_image_mesh(nifti, size)).first;
    return it->second;
}

}  // namespace kor_opt_test
