// Fuzz target over the shapes scene loader: the input is the JSON text of a
// scene (inputs that do not open with "[" or "{" would be taken as a path
// and are skipped). Every input must end in a compiled scene or an
// exception, never a crash, an out-of-bounds access or an allocation the
// input cannot justify. Built with clang's -fsanitize=fuzzer by
// run_fuzz.sh, and linked into the shapes tests, which replay the corpus
// beside this file.
#include <cstdint>
#include <exception>
#include <string>

#include "shapes/kor_shapes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || (text[first] != '[' && text[first] != '{')) return 0;
    try {
        const tn::ShapeScene scene = tn::load_shapes(text, false, "");
        if (scene.obj_box.size() != scene.obj_code.size() || scene.obj_label.size() != scene.obj_code.size())
            __builtin_trap();
    } catch (const std::exception&) {
        return 0;
    }
    return 0;
}
