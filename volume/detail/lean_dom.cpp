// The packing document builder: a candidate array is collected as bytes
// while its elements fit; the first element that does not fit "spills" the
// bytes back into an ordinary array of unsigned integers, which then takes
// that element and every later one.
#include "volume/detail/lean_dom.h"

#include <stdexcept>
#include <utility>

#include "meshio/kor_json_depth.h"

namespace tn::detail {

// Builds the document from the parser's events. A finished value goes through put and a new
// container through open; both place it as the root, under last_key in the innermost open object,
// or at the end of the innermost open array. While packing is set, the candidate array is not yet
// in the document or on the stack. A value that cannot be packed therefore calls spill first,
// which puts the array in place to receive it.
void LeanDom::put(TpmJson value) {
    if (stack.empty()) {
        root = std::move(value);
        return;
    }
    TpmJson& top = *stack.back();
    if (top.is_object())
        top[last_key] = std::move(value);
    else
        top.push_back(std::move(value));
}

void LeanDom::open(TpmJson container) {
    if (stack.empty()) {
        root = std::move(container);
        stack.push_back(&root);
        return;
    }
    TpmJson& top = *stack.back();
    if (top.is_object()) {
        TpmJson& slot = top[last_key];
        slot = std::move(container);
        stack.push_back(&slot);
    } else {
        // Growing this array may move its elements, but no pointer on the stack refers to them: a
        // container only receives values while it is innermost, when its earlier children are
        // already closed.
        top.push_back(std::move(container));
        stack.push_back(&top.back());
    }
}

void LeanDom::spill() {
    packing = false;
    // open files the array under last_key, so the candidate's key has to be there before the call.
    last_key = pack_key;
    TpmJson array = TpmJson::array();
    array.get_ref<TpmJson::array_t&>().reserve(bytes.size());
    for (uint8_t b : bytes) array.push_back(TpmJson::number_unsigned_t{b});
    std::vector<uint8_t>().swap(bytes);
    open(std::move(array));
}

bool LeanDom::null() {
    if (packing) spill();
    put(nullptr);
    return true;
}

bool LeanDom::boolean(bool value) {
    if (packing) spill();
    put(value);
    return true;
}

bool LeanDom::number_integer(TpmJson::number_integer_t value) {
    if (packing && value >= 0 && value <= 255) {
        bytes.push_back(static_cast<uint8_t>(value));
        return true;
    }
    if (packing) spill();
    put(value);
    return true;
}

bool LeanDom::number_unsigned(TpmJson::number_unsigned_t value) {
    if (packing && value <= 255) {
        bytes.push_back(static_cast<uint8_t>(value));
        return true;
    }
    // For [1, 2, 300], 1 and 2 are packed; 300 spills them into an open array, and put then
    // appends 300 to it.
    if (packing) spill();
    put(value);
    return true;
}

bool LeanDom::number_float(TpmJson::number_float_t value, const TpmJson::string_t&) {
    if (packing) spill();
    put(value);
    return true;
}

bool LeanDom::string(TpmJson::string_t& value) {
    if (packing) spill();
    put(std::move(value));
    return true;
}

bool LeanDom::binary(TpmJson::binary_t& value) {
    if (packing) spill();
    put(TpmJson::binary(std::vector<uint8_t>(value.begin(), value.end())));
    return true;
}

bool LeanDom::start_object(std::size_t) {
    if (packing) spill();
    open(TpmJson::object());
    return true;
}

bool LeanDom::key(TpmJson::string_t& value) {
    last_key = value;
    return true;
}

bool LeanDom::end_object() {
    stack.pop_back();
    return true;
}

bool LeanDom::start_array(std::size_t) {
    if (packing) {
        spill();  // a nested array: the candidate is no byte array
        open(TpmJson::array());
        return true;
    }
    // The key alone is not enough, since last_key outlives its value: in "_ArrayData_": [[1], [2]]
    // it still matches at [2], but the innermost container is then an array.
    if ((last_key == "_ArrayZipData_" || last_key == "_ArrayData_") && !stack.empty() &&
        stack.back()->is_object()) {
        packing = true;
        bytes.clear();
        pack_key = last_key;
        return true;
    }
    open(TpmJson::array());
    return true;
}

bool LeanDom::end_array() {
    if (packing) {
        packing = false;
        last_key = pack_key;
        // An array without elements also ends here and becomes an empty binary value.
        put(TpmJson::binary(std::move(bytes)));
        bytes = {};
        return true;
    }
    stack.pop_back();
    return true;
}

bool LeanDom::parse_error(std::size_t position, const std::string&,
                          const nlohmann::detail::exception& error) {
    throw std::runtime_error("BJData parse error at byte " + std::to_string(position) + ": " +
                             error.what());
}

TpmJson parse_bjdata_lean(const uint8_t* data, size_t size) {
    LeanDom dom;
    sax_parse_bounded<TpmJson>(data, data + size, dom, true);
    // root is a member, so without the move the return would copy the whole document, payload
    // included.
    return std::move(dom.root);
}

}  // namespace tn::detail
