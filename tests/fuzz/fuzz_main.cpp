// The one program of the fuzz targets: it runs the target named by the
// name it is called by (fuzz_NAME, a link to it; see CMakeLists.txt). The
// entry points are each target's LLVMFuzzerTestOneInput, renamed when this
// program is built.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
int kor_fuzz_inflate(const uint8_t* data, size_t size);
int kor_fuzz_volume(const uint8_t* data, size_t size);
int kor_fuzz_tpm(const uint8_t* data, size_t size);
int kor_fuzz_shapes(const uint8_t* data, size_t size);
int kor_fuzz_meshio(const uint8_t* data, size_t size);
int kor_fuzz_step(const uint8_t* data, size_t size);
}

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
