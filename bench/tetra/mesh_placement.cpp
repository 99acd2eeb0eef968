// The interface-placement figures of a labelled tet mesh (JMesh, world mm)
// against the label image it was made from, by tn::measure_agreement and
// tn::measure_interface_distance: the same code for korvane's mesh and
// CGAL Mesh_3's. Prints one line:
//   agreement OVERALL label-mean MEAN worst WORST (label L) distance MEAN p95 P95
// (random-point agreement, volume-weighted; distances in voxels).
//
//   mesh_placement IMAGE MESH.jmsh
#include <cstdio>
#include <exception>

#include "driver/kor_faces.h"
#include "meshio/kor_meshio.h"
#include "tetra/kor_placement.h"
#include "volume/kor_volume.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: mesh_placement IMAGE MESH.jmsh\n");
        return 2;
    }
    try {
        const tn::LabelVolume vol = tn::load_label_volume(argv[1], false);
        const tn::Mesh mesh = tn::read_mesh(argv[2]);
        std::vector<float> grid;
        tn::world_to_nodes(vol, mesh.nodes, grid);
        const std::vector<double> nodes(grid.begin(), grid.end());
        const tn::PlacedMesh placed{nodes, mesh.tets, mesh.tet_labels};
        const tn::Agreement a = tn::measure_agreement(vol, placed);
        const tn::InterfaceDistance d = tn::measure_interface_distance(vol, placed);
        std::printf("agreement %.4f label-mean %.4f worst %.4f (label %d) distance %.3f p95 %.3f\n", a.overall,
                    a.label_mean, a.worst, a.worst_label, d.mean, d.p95);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mesh_placement: %s\n", e.what());
        return 1;
    }
    return 0;
}
