// Fuzz target over the mesh readers. The first input byte chooses the
// format (mod 6: JMesh text, BJData, OFF, STL, point list, JMesh text of a
// ".json" name), the rest is the file. Every input must end in a mesh or an
// exception, never a crash, an out-of-bounds access or an allocation the
// input cannot justify; a returned mesh must pass the range check's promise
// (every tet and triangle index names a node). Built with clang's
// -fsanitize=fuzzer by run_fuzz.sh, and linked into the mesh-file tests,
// which replay the corpus beside this file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "meshio/kor_meshio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const char* const kExt[] = {".jmsh", ".bmsh", ".off", ".stl", ".xyz", ".json"};
    const std::string path = "/tmp/korvane-fuzz-meshio-" + std::to_string(::getpid()) + kExt[data[0] % 6];
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data + 1, 1, size - 1, f);
        std::fclose(f);
    } else {
        return 0;
    }
    try {
        const tn::Mesh m = tn::read_mesh(path);
        const uint64_t n = m.nodes.size() / 3;
        for (int32_t i : m.tets)
            if (i < 0 || static_cast<uint64_t>(i) >= n) __builtin_trap();
        for (int32_t i : m.tris)
            if (i < 0 || static_cast<uint64_t>(i) >= n) __builtin_trap();
        if (!m.tri_labels.empty() && m.tri_labels.size() != m.tris.size() / 3 * 2) __builtin_trap();
        if (!m.tet_labels.empty() && m.tet_labels.size() != m.tets.size() / 4) __builtin_trap();
    } catch (const std::exception&) {
    }
    std::remove(path.c_str());
    return 0;
}
