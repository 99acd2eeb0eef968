// Mesh file dispatch: reads any mesh, surface or point file by its extension
// into a fresh tn::Mesh (JMesh text / BJData, OFF, STL, point lists), hands
// the kinds other libraries read (STEP, TetGen PLC, shapes JSON) to the
// readers registered for them, and checks that every tet and triangle refers
// to an existing node.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "meshio/kor_mesh.h"

namespace tn {

// Reads the file at path; throws std::runtime_error on any failure, its
// message beginning with the path and ": ".
Mesh read_mesh(const std::string& path);

// A reader that a library above this one provides, with its settings bound
// into `read`. read_mesh consults the registered readers before its own:
// the first whose extension matches and whose `accepts` (when set) says yes
// reads the file.
struct MeshReader {
    std::vector<std::string> extensions;              // lower-case, with the dot: ".step"
    std::function<bool(const std::string&)> accepts;  // empty = every file with the extension
    std::function<Mesh(const std::string&)> read;     // throws std::runtime_error
};

// Adds a reader; one registered earlier for the same first extension is
// replaced. Called by the driver before any read.
void register_mesh_reader(MeshReader reader);

}  // namespace tn
