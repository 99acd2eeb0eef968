// Smaller inputs for the sanitizer build (KOR_CHECKED), where a run that
// takes seconds in the plain build takes a minute: a test names the part of
// its input that still shows what it checks, and the plain build keeps the
// whole input.
#pragma once

#include <filesystem>
#include <string>

namespace kor_test {

// Under KOR_CHECKED the voxels `index` of a NIfTI label image (a numpy
// index such as "[:, :, 36:50]", the affine kept) written to `dir`, and
// their path; elsewhere the image itself. Empty, with a failure recorded,
// when the crop cannot be written.
std::filesystem::path checked_crop(const std::filesystem::path& image, const std::string& index,
                                   const std::filesystem::path& dir);

}  // namespace kor_test
