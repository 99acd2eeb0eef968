// JData annotated arrays and the JNIfTI header matrix, shared by the JNIfTI
// reader and its tests.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "volume/orient.h"

namespace dorv::detail {

struct JDataArray {
    std::vector<uint8_t> bytes;  // count elements of `type`, little-endian, row-major
    std::vector<int64_t> dims;   // "_ArraySize_", row-major (last varies fastest); each >= 0
    uint64_t count = 0;          // product of dims (1 for none)
    std::string type;            // "_ArrayType_"
};

// Bytes per element of a JData type name; 0 for an unknown name.
int jdata_element_size(const std::string& type);

// Decodes "NIFTIData" (compressed, shuffled or direct). `where` names the
// file in messages about sizes.
JDataArray decode_jdata_array(const nlohmann::ordered_json& nd, const std::string& where);

// The elements as floats; int64 / uint64 and unknown names are refused.
std::vector<float> jdata_to_floats(const JDataArray& a);

// Row-major (last index fastest) to column-major (first index fastest), any rank.
std::vector<float> row_to_col_major(const std::vector<float>& in,
                                    const std::vector<int64_t>& dims);

// The header's voxel-to-world matrix: "Affine", else the qform, else
// "Orientation", else diag(spacing).
Mat44 extract_affine(const nlohmann::ordered_json& hdr, const float spacing[3]);

}  // namespace dorv::detail
