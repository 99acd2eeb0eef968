// Mode check and the surface reader of the surface modes.
#include "driver/kor_check.h"
#include "driver/kor_config.h"
#include "driver/kor_faces.h"
#include "driver/kor_modes.h"
#include "meshio/kor_meshio.h"

namespace tn {

Mesh read_surfaces(const std::string& path) {
    Mesh mesh = read_mesh(path);
    // Triangles already in the file are taken as the surfaces and any tets beside them stay; only
    // a mesh of tets alone has its surfaces made from tet faces.
    if (mesh.tris.empty() && !mesh.tets.empty()) {
        add_faces(mesh);
        // The tets go after add_faces has used them and before compact_nodes, so nodes that only
        // tets used no longer count as used.
        mesh.tets.clear();
        mesh.tets.shrink_to_fit();
        mesh.tet_labels.clear();
        mesh.tet_labels.shrink_to_fit();
        compact_nodes(mesh);
    }
    refuse_unusable_coordinates(mesh, path, kLargestSurfaceCoordinate, "");
    return mesh;
}

int run_check_mode(const Config& cfg) {
    const Mesh mesh = read_mesh(cfg.input);
    const MeshReport report = check_mesh(mesh);
    print_report(report, cfg.input);
    // Problems found end the run with 3, as in modes cdt and optimize.
    return has_problems(report) ? 3 : 0;
}

}  // namespace tn
