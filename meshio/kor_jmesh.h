// JMesh writer: a tn::Mesh as one JMesh document, compact JSON text (.jmsh)
// or BJData (.bmsh), every numeric array a zlib-compressed JData annotated
// array. The process-wide command flags go into every document's header.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "meshio/kor_mesh.h"

namespace tn {

// Replaces the stored header flags ("CommandFlags") with a copy of flags.
// Called once at start-up, before any write.
void set_jmesh_flags(const std::vector<std::string>& flags);

// Whether write_jmesh could put a file at path, tried without touching it:
// 0 when a temporary file can be created (and is removed at once) in its
// folder, or when an existing device or pipe there is writable; else the
// errno that says why not. Lets a run refuse a bad output before its work.
int output_target_error(const std::string& path);

// Throws std::runtime_error("cannot open for writing: PATH (reason)") when
// output_target_error(path) is not 0.
void check_output_target(const std::string& path);

// Writes the mesh as one document: BJData when binary, JSON text otherwise.
// The file is replaced only when the whole document was written.
// The file is replaced by tn::replace_file. Throws std::runtime_error
// ("cannot open for writing: PATH (reason)", "write failed: PATH (reason)",
// "parflate: compression failed"), and
// std::logic_error naming the list and both lengths when tet, triangle or
// quad labels are neither empty nor one entry (pair) per element, or a
// surface property does not hold one value per vertex. Per-node lists of
// another length than the nodes are left out.
void write_jmesh(const std::string& path, const Mesh& mesh, bool binary);

// write_jmesh with binary exactly when path ends in ".bmsh" (case-sensitive).
void write_jmesh_auto(const std::string& path, const Mesh& mesh);

// Several named meshes in one document; a repeated name keeps its first
// position and the last mesh.
void write_jmesh_shells(const std::string& path,
                        const std::vector<std::pair<std::string, Mesh>>& shells, bool binary);
void write_jmesh_shells_auto(const std::string& path,
                             const std::vector<std::pair<std::string, Mesh>>& shells);

}  // namespace tn
