// Mode convert: any readable mesh, surface or point file written again as
// JMesh (JSON text, or BJData when the output ends in ".bmsh").
#include <cmath>
#include <cstdio>
#include <string>

#include "driver/kor_check.h"
#include "driver/kor_config.h"
#include "pool/log.h"
#include "driver/kor_modes.h"
#include "meshio/kor_jmesh.h"
#include "meshio/kor_meshio.h"

namespace tn {

int run_convert_mode(const Config& cfg) {
    const Mesh mesh = read_mesh(cfg.input);
    // Written on, a coordinate that is no finite number would become null
    // or a huge value.
    refuse_unusable_coordinates(mesh, cfg.input, INFINITY, "; nothing written");
    write_jmesh_auto(cfg.output, mesh);
    log_fprintf(stderr, "[output] %s written: %lld nodes, %lld triangles, %lld tets\n", cfg.output.c_str(),
                static_cast<long long>(mesh.nodes.size() / 3), static_cast<long long>(mesh.tris.size() / 3),
                static_cast<long long>(mesh.tets.size() / 4));
    return 0;
}

}  // namespace tn
