// A document builder for the JSON library's BJData reader that keeps the
// voxel payload of a BNIfTI file packed. The library's own builder would make
// one document value of every payload byte; here an array held by an object
// under "_ArrayZipData_" or "_ArrayData_" that holds nothing but integers
// 0..255 becomes one binary value. Any other array ends up exactly as the
// library's builder makes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tn::detail {

using TpmJson = nlohmann::json;  // objects keep their keys in byte-wise order

class LeanDom {
public:
    TpmJson root;                  // the document; moved out by the caller after the parse
    std::vector<TpmJson*> stack;   // open containers, innermost last; each points into root
    std::string last_key;          // the last object key delivered
    bool packing = false;          // a candidate byte array is being packed
    std::string pack_key;          // the key the candidate stands under
    std::vector<uint8_t> bytes;    // elements packed so far

    bool null();
    bool boolean(bool value);
    bool number_integer(TpmJson::number_integer_t value);
    bool number_unsigned(TpmJson::number_unsigned_t value);
    bool number_float(TpmJson::number_float_t value, const TpmJson::string_t& text);
    bool string(TpmJson::string_t& value);
    bool binary(TpmJson::binary_t& value);
    bool start_object(std::size_t count);
    bool key(TpmJson::string_t& value);
    bool end_object();
    bool start_array(std::size_t count);
    bool end_array();
    // Throws std::runtime_error "BJData parse error at byte N: <library text>".
    [[noreturn]] bool parse_error(std::size_t position, const std::string& token,
                                  const nlohmann::detail::exception& error);

private:
    void put(TpmJson value);
    void open(TpmJson container);
    void spill();
};

// Parses `size` bytes as one BJData document (strict: nothing may follow it)
// through a fresh LeanDom. Throws LeanDom's parse error.
TpmJson parse_bjdata_lean(const uint8_t* data, size_t size);

}  // namespace tn::detail
