// Mesh file dispatch: the reader is chosen by the file's extension (the text
// from the last "." of the path, lower-cased), first among the registered
// readers, then among this library's own; the result is range-checked
// (every tet, then every triangle, must refer to an existing node). Every
// failure of a read, whichever reader or layer raised it, ends in one
// message that begins with the file's path.
#include "meshio/kor_meshio.h"

#include <cctype>
#include <stdexcept>
#include <utility>

#include "codec/file_error.h"
#include "meshio/detail/jmesh_reader.h"
#include "meshio/detail/plain_readers.h"

namespace tn {

namespace {

std::vector<MeshReader>& registered_readers() {
    static std::vector<MeshReader> readers;
    return readers;
}

// The registered reader for a file, or null.
const MeshReader* registered_for(const std::string& path, const std::string& ext) {
    for (const MeshReader& r : registered_readers())
        for (const std::string& e : r.extensions)
            if (e == ext && (!r.accepts || r.accepts(path))) return &r;
    return nullptr;
}

std::string extension_of(const std::string& path) {
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos) return {};
    std::string ext = path.substr(dot);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

void check_range(const Mesh& m, const std::string& path) {
    const uint64_t n = m.nodes.size() / 3;
    for (int32_t i : m.tets)
        if (i < 0 || static_cast<uint64_t>(i) >= n)
            throw std::runtime_error(path + ": a tetrahedron refers to a node out of range");
    for (int32_t i : m.tris)
        if (i < 0 || static_cast<uint64_t>(i) >= n)
            throw std::runtime_error(path + ": a triangle refers to a node out of range");
}

Mesh read_by_extension(const std::string& path) {
    const std::string ext = extension_of(path);
    Mesh m;
    if (const MeshReader* r = registered_for(path, ext)) {
        m = r->read(path);
    } else if (ext == ".json" || ext == ".jmsh") {
        m = detail::read_jmesh(path, false);
    } else if (ext == ".bmsh" || ext == ".bjd") {
        m = detail::read_jmesh(path, true);
    } else if (ext == ".off") {
        m = detail::read_off(path);
    } else if (ext == ".stl") {
        m = detail::read_stl(path);
    } else if (ext == ".xyz" || ext == ".txt" || ext == ".csv" || ext == ".pts") {
        m = detail::read_points(path);
    } else {
        throw std::runtime_error(path +
                                 ": unknown mesh format (.jmsh .bmsh .off .stl .xyz .poly .smesh .step .stp)");
    }
    check_range(m, path);
    return m;
}

}  // namespace

Mesh read_mesh(const std::string& path) {
    return read_naming_file(path, [&path] { return read_by_extension(path); });
}

void register_mesh_reader(MeshReader reader) {
    std::vector<MeshReader>& readers = registered_readers();
    for (MeshReader& r : readers)
        if (!r.extensions.empty() && !reader.extensions.empty() && r.extensions[0] == reader.extensions[0]) {
            r = std::move(reader);
            return;
        }
    readers.push_back(std::move(reader));
}

}  // namespace tn
