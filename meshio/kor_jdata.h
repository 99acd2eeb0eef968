// JData annotated arrays for every reader of JData documents (the JMesh
// reader here, the JNIfTI / BNIfTI image and probability-map readers of the
// volume library): one element-type table ("_ArrayType_") and one decoder of
// the compressed form ("_ArrayZipType_", "_ArrayZipData_", "_ArrayShuffle_").
// What the readers still do each in their own way is what their formats
// define differently: the sizes, the inflated size rule and plain lists.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/base64.h"
#include "codec/codec.h"

namespace tn {

// What an element is, whatever name the document gives it.
enum class JDataKind : uint8_t { f32, f64, u8, i8, u16, i16, u32, i32, u64, i64 };

struct JDataElement {
    JDataKind kind = JDataKind::u8;
    int size = 0;  // bytes per element
};

// The element named by an "_ArrayType_" text: "single" / "float32",
// "double" / "float64", "int8" .. "uint64", and "logical" (one byte, 0 or
// not). False for any other name.
inline bool jdata_element(const std::string& type, JDataElement& out) {
    static const struct {
        const char* name;
        JDataElement element;
    } kTable[] = {
        {"single", {JDataKind::f32, 4}}, {"float32", {JDataKind::f32, 4}}, {"double", {JDataKind::f64, 8}},
        {"float64", {JDataKind::f64, 8}}, {"uint8", {JDataKind::u8, 1}},  {"logical", {JDataKind::u8, 1}},
        {"int8", {JDataKind::i8, 1}},     {"uint16", {JDataKind::u16, 2}}, {"int16", {JDataKind::i16, 2}},
        {"uint32", {JDataKind::u32, 4}},  {"int32", {JDataKind::i32, 4}},  {"uint64", {JDataKind::u64, 8}},
        {"int64", {JDataKind::i64, 8}},
    };
    for (const auto& e : kTable)
        if (type == e.name) {
            out = e.element;
            return true;
        }
    return false;
}

// Calls f(T{}) with the C++ type of the element.
template <class F>
void with_jdata_type(JDataKind kind, F&& f) {
    switch (kind) {
        case JDataKind::f32: f(float{}); break;
        case JDataKind::f64: f(double{}); break;
        case JDataKind::u8: f(uint8_t{}); break;
        case JDataKind::i8: f(int8_t{}); break;
        case JDataKind::u16: f(uint16_t{}); break;
        case JDataKind::i16: f(int16_t{}); break;
        case JDataKind::u32: f(uint32_t{}); break;
        case JDataKind::i32: f(int32_t{}); break;
        case JDataKind::u64: f(uint64_t{}); break;
        case JDataKind::i64: f(int64_t{}); break;
    }
}

// Element i of little-endian elements of type T at p, converted to To.
template <class To, class T>
inline To jdata_value(const uint8_t* p, uint64_t i) {
    T v;
    std::memcpy(&v, p + i * sizeof(T), sizeof(T));
    return static_cast<To>(v);
}

// Where the readers of the compressed form differ.
struct JDataZipRules {
    // "gzip" is taken beside "zlib". A reader of zlib alone names the method
    // whatever its JSON type and says "(only 'zlib')"; the others take a
    // text method (the JSON library's type error otherwise).
    bool gzip = true;
    const char* prefix = "";            // starts the messages of the method and the payload
    const char* odd_payload = nullptr;  // message for a payload of another JSON type; nullptr: no bytes
};

// The compressed payload of an annotated array, before inflation.
struct JDataPacked {
    std::string method = "zlib";
    orbasu::zlib::Format format = orbasu::zlib::Format::zlib;
    const uint8_t* data = nullptr;  // into `owned` or into the document's byte string
    size_t size = 0;
    std::vector<uint8_t> owned;
};

// One byte of a list of byte values: the low 8 bits of the value truncated
// toward zero (booleans 0 / 1, non-finite values 0); anything else fails with
// the JSON library's type error.
template <class Json>
uint8_t jdata_byte(const Json& e) {
    if (e.is_boolean()) return e.template get<bool>() ? 1 : 0;
    if (e.is_number_unsigned()) return static_cast<uint8_t>(e.template get<uint64_t>());
    if (e.is_number_integer()) return static_cast<uint8_t>(static_cast<uint64_t>(e.template get<int64_t>()));
    if (e.is_number_float()) {
        const double t = std::trunc(e.template get<double>());
        if (!std::isfinite(t)) return 0;
        double r = std::fmod(t, 256.0);
        if (r < 0) r += 256.0;
        return static_cast<uint8_t>(r);
    }
    return static_cast<uint8_t>(e.template get<int64_t>());  // the library's type error
}

// The method and payload of an array holding "_ArrayZipData_": a BJData
// byte string (used in place), Base64 text ("base64 decode failed") or a
// list of byte values. The method is "_ArrayZipType_", "zlib" when absent.
template <class Json>
JDataPacked jdata_packed(const Json& array, const JDataZipRules& rules) {
    JDataPacked p;
    if (auto it = array.find("_ArrayZipType_"); it != array.end()) {
        if (rules.gzip) {
            p.method = it->template get<std::string>();
        } else {
            p.method = it->is_string() ? it->template get<std::string>() : it->dump();
            if (!it->is_string() || p.method != "zlib")
                throw std::runtime_error("unsupported _ArrayZipType_: " + p.method + " (only 'zlib')");
        }
        if (p.method != "zlib" && p.method != "gzip")
            throw std::runtime_error(std::string(rules.prefix) + "unsupported _ArrayZipType_ " + p.method);
        if (p.method == "gzip") p.format = orbasu::zlib::Format::gzip;
    }
    const Json& z = array["_ArrayZipData_"];
    if (z.is_binary()) {
        p.data = z.get_binary().data();
        p.size = z.get_binary().size();
        return p;
    }
    if (z.is_string()) {
        p.owned = parflate::detail::base64_decode(z.template get_ref<const std::string&>());
    } else if (z.is_array()) {
        p.owned.reserve(z.size());
        for (const Json& e : z) p.owned.push_back(jdata_byte(e));
    } else if (rules.odd_payload != nullptr) {
        throw std::runtime_error(std::string(rules.prefix) + rules.odd_payload);
    }
    p.data = p.owned.data();
    p.size = p.owned.size();
    return p;
}

// Puts byte-shuffled elements back together: plane b of n elements holds
// byte b of every element, for elements of `width` bytes.
inline void jdata_unshuffle(std::vector<uint8_t>& bytes, uint64_t n, int width) {
    std::vector<uint8_t> out(bytes.size());
    for (uint64_t k = 0; k < n; ++k)
        for (int b = 0; b < width; ++b)
            out[k * static_cast<uint64_t>(width) + static_cast<uint64_t>(b)] =
                bytes[static_cast<uint64_t>(b) * n + k];
    bytes.swap(out);
}

// "_ArrayShuffle_" of a compressed array: absent or 0 is none; else it must
// be the element width, and the inflated bytes' planes are put back
// together. `type` names the element type in the mismatch message (empty:
// the message names the width only).
template <class Json>
void jdata_apply_shuffle(const Json& array, int width, const std::string& type, std::vector<uint8_t>& bytes) {
    auto it = array.find("_ArrayShuffle_");
    if (it == array.end()) return;
    if (!it->is_number_integer()) throw std::runtime_error("_ArrayShuffle_ must be an integer");
    const int64_t s = it->template get<int64_t>();
    if (s < 0) throw std::runtime_error("_ArrayShuffle_ negative (bit-shuffle) not supported");
    if (s == 0) return;
    if (s != width)
        throw std::runtime_error("_ArrayShuffle_=" + std::to_string(s) + " does not match the element size" +
                                 (type.empty() ? std::string() : " for " + type) + " (" +
                                 std::to_string(width) + " bytes)");
    jdata_unshuffle(bytes, bytes.size() / static_cast<uint64_t>(width), width);
}

}  // namespace tn
