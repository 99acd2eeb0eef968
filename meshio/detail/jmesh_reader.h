// JMesh reader (JSON text or BJData). Called by tn::read_mesh, which checks node indices.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "meshio/kor_json_depth.h"
#include "meshio/kor_mesh.h"

namespace tn::detail {

// Reads the mesh object of a JMesh document: BJData when binary, else JSON
// text. Node indices are not range-checked here.
Mesh read_jmesh(const std::string& path, bool binary);

// Deepest container nesting accepted in a document, and in one plain array.
inline constexpr size_t kMaxDocumentDepth = kMaxJsonDepth;
inline constexpr uint64_t kMaxArrayDepth = 64;

}  // namespace tn::detail
