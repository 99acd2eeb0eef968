// JNIfTI documents (".jnii", JSON text) and BNIfTI documents (".bnii",
// BJData): the reader of one 3-D scalar volume onto the canonical grid, and
// the writers of label and probability volumes with tissue label tables.
#pragma once

#include <string>

#include "volume/nifti_io.h"

namespace dorv {

// The class set of a written label table.
enum class ClassSet : int {
    DORV18 = 0,  // 18-class head and brain set; used only with 18 classes
    SPM6 = 1,    // the six SPM6 tissue classes, whatever the class count
};

// Reads a JNIfTI / BNIfTI volume (BJData when the path ends in ".bnii" or
// ".BNII"). Throws std::runtime_error whose message begins with the path,
// the JSON library's parse and type errors included.
NiftiImage load_jnifti_ras(const std::string& path);

// Writes one uint8 volume of the canonical grid in the orientation of
// `image`; format is "jnii" (JSON text) or "bnii" (BJData).
void save_jnifti_labels(const std::string& path, const NiftiImage& image,
                        const unsigned char* labels, const std::string& format, ClassSet set,
                        int nclasses);

// Writes `count` float32 volumes of the canonical grid (channel fastest in
// the file); shuffle turns on byte shuffling of the compressed payload.
void save_jnifti_tpm(const std::string& path, const NiftiImage& image, const float* data,
                     long long count, const std::string& format, ClassSet set, bool shuffle);

}  // namespace dorv
