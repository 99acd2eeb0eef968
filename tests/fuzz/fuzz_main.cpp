// The one program of the fuzz targets: it runs the target named by the
// name it is called by (fuzz_NAME, a link to it; see CMakeLists.txt). The
// entry points are each target's LLVMFuzzerTestOneInput, renamed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The six entry points, each renamed as it is included (one translation
// unit: each would otherwise cost a compile of its own).
#define LLVMFuzzerTestOneInput kor_fuzz_inflate
#include "fuzz/inflate/fuzz_inflate.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput kor_fuzz_volume
#include "fuzz/volume/fuzz_volume.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput kor_fuzz_tpm
#include "fuzz/tpm/fuzz_tpm.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput kor_fuzz_shapes
#include "fuzz/shapes/fuzz_shapes.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput kor_fuzz_meshio
#include "meshio/fuzz/fuzz_meshio.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput kor_fuzz_step
#include "step/fuzz/fuzz_step.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

using Entry = int (*)(const uint8_t*, size_t);

struct Target {
    const char* name;
    Entry entry;
};

constexpr Target kTargets[] = {
    {"fuzz_inflate", kor_fuzz_inflate}, {"fuzz_volume", kor_fuzz_volume}, {"fuzz_tpm", kor_fuzz_tpm},
    {"fuzz_shapes", kor_fuzz_shapes},   {"fuzz_meshio", kor_fuzz_meshio}, {"fuzz_step", kor_fuzz_step},
};

Entry chosen = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    const char* self = *argc > 0 ? (*argv)[0] : "";
    const char* slash = std::strrchr(self, '/');
    const char* name = slash ? slash + 1 : self;
    for (const Target& t : kTargets)
        if (std::strcmp(name, t.name) == 0) chosen = t.entry;
    if (!chosen) {
        std::fprintf(stderr, "%s: run as one of the links fuzz_inflate, fuzz_volume, fuzz_tpm, fuzz_shapes, "
                             "fuzz_meshio, fuzz_step\n", name);
        std::exit(2);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return chosen(data, size); }
