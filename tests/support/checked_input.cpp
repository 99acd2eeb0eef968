/*
 * Gives a test the path of the image to read: a crop made through run_python with nibabel under
 * KOR_CHECKED, otherwise the path passed in.
 */
#include "support/checked_input.h"

#include <gtest/gtest.h>

#include "support/kor_test_support.h"

namespace kor_test {

std::filesystem::path checked_crop(const std::filesystem::path& image, const std::string& index,
                                   const std::filesystem::path& dir) {
#ifdef KOR_CHECKED
    // Keeping the file name keeps its extension, from which nibabel picks the output format.
    const std::filesystem::path out = dir / ("checked-" + image.filename().string());
    // `index` becomes part of the Python source; the paths travel as arguments and need no
    // quoting.
    const RunResult r = run_python("import nibabel as nib, numpy as np, sys\n"
                                   "img = nib.load(sys.argv[1])\n"
                                   "a = np.asarray(img.dataobj)" + index + "\n"
                                   "nib.save(nib.Nifti1Image(a, img.affine), sys.argv[2])\n",
                                   {image.string(), out.string()});
    EXPECT_EQ(r.exit_code, 0) << image << index << ": " << r.err;
    return r.exit_code == 0 ? out : std::filesystem::path();
#else
    (void)index;
    (void)dir;
    return image;
#endif
}

}  // namespace kor_test
