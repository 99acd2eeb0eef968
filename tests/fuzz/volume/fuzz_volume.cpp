// Fuzz target over the image readers. The first input byte chooses the
// reader (mod 3: NIfTI-1 plain or gzip, JNIfTI text, BNIfTI), the rest is
// the file. Every input must end in an image or an exception, never a
// crash, an out-of-bounds access or an allocation the input cannot justify;
// a returned image must keep its invariants. Built with clang's
// -fsanitize=fuzzer by run_fuzz.sh, and linked into the volume tests, which
// replay the corpus beside this file.
#include <cstdint>
#include <exception>
#include <vector>

#include "volume/detail/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::vector<uint8_t> file(data + 1, data + size);
    dorv::NiftiImage img;
    try {
        switch (data[0] % 3) {
            case 0: img = dorv::detail::parse_nifti(std::move(file), "fuzz.nii"); break;
            case 1: img = dorv::detail::parse_jnifti(file, false, "fuzz.jnii"); break;
            default: img = dorv::detail::parse_jnifti(file, true, "fuzz.bnii"); break;
        }
    } catch (const std::exception&) {
        return 0;
    }
    bool seen[3] = {false, false, false};
    for (int a = 0; a < 3; ++a) {
        const int p = img.perm[a];
        if (p < 0 || p > 2 || seen[p]) __builtin_trap();
        seen[p] = true;
        if (img.flip[a] != 1 && img.flip[a] != -1) __builtin_trap();
    }
    const uint64_t n = static_cast<uint64_t>(img.dims[0]) * static_cast<uint64_t>(img.dims[1]) *
                       static_cast<uint64_t>(img.dims[2]);
    if (!img.data.empty() && n != img.data.size()) __builtin_trap();
    return 0;
}
