// Temporary: the JMesh writer's entry points until the writer lands.
#include "meshio/kor_jmesh.h"

#include <stdexcept>

namespace tn {

void set_jmesh_flags(const std::vector<std::string>&) {}
// Throws without opening path, so a file already there keeps its contents; the mesh is not looked
// at, and an empty one fails the same way.
void write_jmesh(const std::string& path, const Mesh&, bool) {
    throw std::runtime_error("cannot open for writing: " + path);
}
void write_jmesh_auto(const std::string& path, const Mesh& mesh) { write_jmesh(path, mesh, false); }
void write_jmesh_shells(const std::string& path, const std::vector<std::pair<std::string, Mesh>>&, bool) {
    throw std::runtime_error("cannot open for writing: " + path);
}
void write_jmesh_shells_auto(const std::string& path,
                             const std::vector<std::pair<std::string, Mesh>>& shells) {
    // The unnamed bool is ignored there, so this false changes nothing and the same
    // std::runtime_error reaches the caller.
    write_jmesh_shells(path, shells, false);
}

}  // namespace tn
