// Builders of small NIfTI-1 and JNIfTI files for the volume tests.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vol_test {

// The header fields a test sets; everything else is 0.
struct NiftiHeader {
    int32_t sizeof_hdr = 348;
    std::array<int16_t, 8> dim{3, 1, 1, 1, 1, 1, 1, 1};
    int16_t datatype = 2;
    int16_t bitpix = 8;
    std::array<float, 8> pixdim{1, 1, 1, 1, 0, 0, 0, 0};
    float vox_offset = 352;
    float scl_slope = 0;
    float scl_inter = 0;
    int16_t qform_code = 0;
    int16_t sform_code = 0;
    std::array<float, 3> quatern{0, 0, 0};
    std::array<float, 3> qoffset{0, 0, 0};
    std::array<float, 12> srow{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    char magic[4] = {'n', '+', '1', '\0'};
};

template <class T>
inline void put(std::string& s, size_t off, T v) {
    std::memcpy(&s[off], &v, sizeof v);
}

// Header, then zero padding up to the data offset (vox_offset, or 352 when
// it is 0 or below 352), then the payload bytes.
inline std::string make_nifti(const NiftiHeader& h, const std::string& payload,
                              size_t data_at = 0) {
    if (data_at == 0) data_at = h.vox_offset >= 352 ? static_cast<size_t>(h.vox_offset) : 352;
    std::string s(data_at, '\0');
    put(s, 0, h.sizeof_hdr);
    for (int i = 0; i < 8; ++i) put(s, 40 + 2 * i, h.dim[i]);
    put(s, 70, h.datatype);
    put(s, 72, h.bitpix);
    for (int i = 0; i < 8; ++i) put(s, 76 + 4 * i, h.pixdim[i]);
    put(s, 108, h.vox_offset);
    put(s, 112, h.scl_slope);
    put(s, 116, h.scl_inter);
    put(s, 252, h.qform_code);
    put(s, 254, h.sform_code);
    for (int i = 0; i < 3; ++i) put(s, 256 + 4 * i, h.quatern[i]);
    for (int i = 0; i < 3; ++i) put(s, 268 + 4 * i, h.qoffset[i]);
    for (int i = 0; i < 12; ++i) put(s, 280 + 4 * i, h.srow[i]);
    std::memcpy(&s[344], h.magic, 4);
    return s + payload;
}

template <class T>
inline std::string bytes_of(const std::vector<T>& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

// Header for an n0 x n1 x n2 image of the given datatype and element width.
inline NiftiHeader header3(int16_t n0, int16_t n1, int16_t n2, int16_t datatype = 2,
                           int16_t bitpix = 8) {
    NiftiHeader h;
    h.dim = {3, n0, n1, n2, 1, 1, 1, 1};
    h.datatype = datatype;
    h.bitpix = bitpix;
    return h;
}

}  // namespace vol_test
