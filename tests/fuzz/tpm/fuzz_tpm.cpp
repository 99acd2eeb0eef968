// Fuzz target over the probability-map readers. The first input byte chooses
// the reader (mod 3: NIfTI-1 plain or gzip, JNIfTI text, BNIfTI), the rest is
// the file. Every input must end in a map or an exception, never a crash, an
// out-of-bounds access or an allocation the input cannot justify; a returned
// map holds one probability per voxel and channel. Built with clang's
// -fsanitize=fuzzer by run_fuzz.sh, and linked into the volume tests, which
// replay the corpus beside this file.
#include <cstdint>
#include <exception>
#include <vector>

#include "volume/detail/tpm_read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::vector<uint8_t> file(data + 1, data + size);
    tn::Tpm tpm;
    try {
        switch (data[0] % 3) {
            case 0: tpm = tn::detail::load_tpm_nifti(std::move(file), "fuzz.nii"); break;
            case 1: tpm = tn::detail::parse_tpm_jnifti(std::move(file), false, "fuzz.jnii"); break;
            default: tpm = tn::detail::parse_tpm_jnifti(std::move(file), true, "fuzz.bnii"); break;
        }
    } catch (const std::exception&) {
        return 0;
    }
    if (tpm.nx <= 0 || tpm.ny <= 0 || tpm.nz <= 0 || tpm.nchan <= 0) __builtin_trap();
    const uint64_t n = static_cast<uint64_t>(tpm.nx) * static_cast<uint64_t>(tpm.ny) *
                       static_cast<uint64_t>(tpm.nz) * static_cast<uint64_t>(tpm.nchan);
    if (n != tpm.prob.size()) __builtin_trap();
    return 0;
}
