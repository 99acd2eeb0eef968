// The element types of JData annotated arrays ("_ArrayType_"), one table
// for every reader of JData documents: the JMesh reader here and the
// JNIfTI / BNIfTI image and probability-map readers of the volume library.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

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

}  // namespace tn
