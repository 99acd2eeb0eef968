// Mode convert: any readable mesh, surface or point file written again as
// JMesh (JSON text, or BJData when the output ends in ".bmsh").
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "driver/kor_config.h"
#include "pool/log.h"
#include "driver/kor_modes.h"
#include "meshio/kor_jmesh.h"
#include "meshio/kor_meshio.h"

namespace tn {

namespace {

// A coordinate that is no finite number would be written on as null or a
// huge value: refused, naming the file, before anything is written.
void refuse_nonfinite_nodes(const Mesh& mesh, const std::string& path) {
    size_t bad = 0, first = 0;
    for (size_t i = 0; i < mesh.nodes.size(); ++i)
        if (!std::isfinite(mesh.nodes[i]) && bad++ == 0) first = i / 3;
    if (bad == 0) return;
    throw std::runtime_error(path + ": " + std::to_string(bad) +
                             " coordinates are not finite numbers (first at node " + std::to_string(first + 1) +
                             "); nothing written");
}

}  // namespace

int run_convert_mode(const Config& cfg) {
    const Mesh mesh = read_mesh(cfg.input);
    refuse_nonfinite_nodes(mesh, cfg.input);
    write_jmesh_auto(cfg.output, mesh);
    log_fprintf(stderr, "[output] %s written: %lld nodes, %lld triangles, %lld tets\n", cfg.output.c_str(),
                static_cast<long long>(mesh.nodes.size() / 3), static_cast<long long>(mesh.tris.size() / 3),
                static_cast<long long>(mesh.tets.size() / 4));
    return 0;
}

}  // namespace tn
