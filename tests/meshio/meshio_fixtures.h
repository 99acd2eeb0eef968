// Shared fixtures of the mesh-file tests: small meshes, annotated arrays
// built with the system zlib (an independent compressor), and reading a
// document written to a scratch file.
#pragma once

#include <zlib.h>

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/kor_test_support.h"
#include "codec/base64.h"
#include "meshio/kor_jmesh.h"
#include "meshio/kor_meshio.h"

namespace meshio_test {

// A labelled two-tet mesh with its region surface, node attributes and one
// named surface.
inline tn::Mesh two_tets() {
    tn::Mesh m;
    m.nodes = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1.5};
    m.tets = {0, 1, 2, 3, 1, 2, 3, 4};
    m.tet_labels = {3, 7};
    m.tris = {0, 2, 1, 0, 1, 3, 1, 4, 2};
    m.tri_labels = {3, 0, 3, 0, 7, 0};
    m.node_labels = {3, 3, 3, 3, 7};
    m.node_types = {0, 1, 2, 3, 0};
    m.node_partners = {-1, -1, -1, 7, -1, -1, 7, 9, -1, 7, 9, 11, -1, -1, -1};
    return m;
}

// Compresses with the system zlib: zlib framing, or gzip when gzip is true.
inline std::vector<uint8_t> compress(const void* data, size_t size, bool gzip = false) {
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, gzip ? 31 : 15, 8, Z_DEFAULT_STRATEGY);
    std::vector<uint8_t> out(deflateBound(&zs, size) + 64);
    zs.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    zs.avail_in = static_cast<uInt>(size);
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// An annotated array {"_ArrayType_", "_ArraySize_", "_ArrayZipType_",
// "_ArrayZipData_"} over raw bytes, Base64 text payload.
inline nlohmann::json zipped(const std::string& type, const nlohmann::json& dims, const void* bytes, size_t n,
                             const std::string& method = "zlib") {
    const std::vector<uint8_t> z = compress(bytes, n, method == "gzip");
    return {{"_ArrayType_", type},
            {"_ArraySize_", dims},
            {"_ArrayZipType_", method},
            {"_ArrayZipData_", orbasu::zlib::detail::base64_encode(z.data(), z.size())}};
}
template <class T>
nlohmann::json zipped(const std::string& type, const nlohmann::json& dims, const std::vector<T>& v,
                      const std::string& method = "zlib") {
    return zipped(type, dims, v.data(), v.size() * sizeof(T), method);
}

// Writes text to NAME in the scratch folder and reads it as a mesh.
inline tn::Mesh read_text(const kor_test::ScratchDir& dir, const std::string& name, const std::string& text) {
    kor_test::write_file(dir / name, text);
    return tn::read_mesh((dir / name).string());
}

// The message of the exception read_mesh throws, or "" when it reads.
inline std::string read_error(const kor_test::ScratchDir& dir, const std::string& name,
                              const std::string& text) {
    try {
        read_text(dir, name, text);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// One refused input: a name for the trace, the file's bytes and the message
// that follows the file's path and ": " (every read error names its file).
struct ErrorCase {
    const char* what;
    std::string bytes;
    std::string error;
};

// Reads every case from the file `name` and checks its message.
inline void expect_errors(const std::string& name, const std::vector<ErrorCase>& cases) {
    kor_test::ScratchDir dir;
    const std::string path = (dir / name).string();
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(read_error(dir, name, c.bytes), path + ": " + c.error);
    }
}

inline void expect_same_mesh(const tn::Mesh& a, const tn::Mesh& b) {
    EXPECT_EQ(a.nodes, b.nodes);
    EXPECT_EQ(a.tets, b.tets);
    EXPECT_EQ(a.tet_labels, b.tet_labels);
    EXPECT_EQ(a.tris, b.tris);
    EXPECT_EQ(a.tri_labels, b.tri_labels);
    EXPECT_EQ(a.node_labels, b.node_labels);
    EXPECT_EQ(a.node_types, b.node_types);
    EXPECT_EQ(a.node_partners, b.node_partners);
}

}  // namespace meshio_test
