// Mesh file dispatch: the reader is chosen by the file's extension (the text
// from the last "." of the path, lower-cased), the result is range-checked
// (every tet, then every triangle, must refer to an existing node), and the
// STEP and shape settings that the hand-offs pass on are kept here. Every
// failure of a read, whichever reader or layer raised it, ends in one
// message that begins with the file's path.
#include "meshio/kor_meshio.h"

#include <cctype>
#include <cmath>
#include <stdexcept>

#include "codec/file_error.h"
#include "meshio/detail/handoffs.h"
#include "meshio/detail/jmesh_reader.h"
#include "meshio/detail/plain_readers.h"

namespace tn {

bool g_shape_clip = true;
std::string g_shape_overlap = "overwrite";

namespace {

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
    if (ext == ".json") {
        m = detail::is_shapes_file(path) ? detail::read_shapes_surface(path)
                                         : detail::read_jmesh(path, false);
    } else if (ext == ".jmsh") {
        m = detail::read_jmesh(path, false);
    } else if (ext == ".bmsh" || ext == ".bjd") {
        m = detail::read_jmesh(path, true);
    } else if (ext == ".off") {
        m = detail::read_off(path);
    } else if (ext == ".stl") {
        m = detail::read_stl(path);
    } else if (ext == ".xyz" || ext == ".txt" || ext == ".csv" || ext == ".pts") {
        m = detail::read_points(path);
    } else if (ext == ".step" || ext == ".stp") {
        m = detail::read_step_model(path);
    } else if (ext == ".poly" || ext == ".smesh") {
        m = detail::read_plc(path);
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

void set_step_options(double tolerance, double angle, double size) {
    detail::g_step.tol = tolerance;
    detail::g_step.angle = angle > 0 ? angle : 15.0;  // NaN fails the test too
    detail::g_step.size = size;
}

void set_shape_options(bool clip, const std::string& overlap) {
    g_shape_clip = clip;
    g_shape_overlap = overlap;
}

}  // namespace tn
