// Helpers of the probability-map tests: the first error of a call, and the
// rule for missing data.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "volume/kor_tpm.h"

namespace tpm_test {

inline std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace tpm_test

#include "volume/jnifti_io.h"

namespace tpm_test {

// The writers' geometry for a map kept in its file's orientation.
inline dorv::NiftiImage file_grid(const tn::Tpm& t) {
    dorv::NiftiImage img;
    img.dims = {t.nz, t.ny, t.nx};
    img.src_dims = {t.nx, t.ny, t.nz};
    for (int i = 0; i < 16; ++i) img.src_affine[i] = static_cast<float>(t.affine[i]);
    return img;
}

}  // namespace tpm_test
