// Nesting-bounded parsing of JSON text and BJData documents, one helper for
// every reader of such files (JMesh, JNIfTI / BNIfTI images and probability
// maps, shapes scenes). The JSON library's BJData reader recurses once per
// level, and copying or walking a document recurses as well: a file of a
// million nested "[" would overflow the stack. Every container opened
// passes through DepthBoundedSax, which refuses the 513th level before the
// reader descends into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace tn {

// Deepest container nesting accepted in any JSON or BJData document.
inline constexpr size_t kMaxJsonDepth = 512;

// The refusal, without the file name (the reader's caller adds it).
inline std::string json_too_deep_message() {
    return "containers nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

// Forwards every event to `inner` and counts the open containers; throws
// std::runtime_error(json_too_deep_message()) on opening one too many.
template <class BasicJson, class Sax>
class DepthBoundedSax {
public:
    explicit DepthBoundedSax(Sax& inner) : inner_(inner) {}

    bool null() { return inner_.null(); }
    bool boolean(bool v) { return inner_.boolean(v); }
    bool number_integer(typename BasicJson::number_integer_t v) { return inner_.number_integer(v); }
    bool number_unsigned(typename BasicJson::number_unsigned_t v) { return inner_.number_unsigned(v); }
    bool number_float(typename BasicJson::number_float_t v, const typename BasicJson::string_t& s) {
        return inner_.number_float(v, s);
    }
    bool string(typename BasicJson::string_t& v) { return inner_.string(v); }
    bool binary(typename BasicJson::binary_t& v) { return inner_.binary(v); }
    bool start_object(std::size_t n) {
        enter();
        return inner_.start_object(n);
    }
    bool key(typename BasicJson::string_t& k) { return inner_.key(k); }
    bool end_object() {
        --depth_;
        return inner_.end_object();
    }
    bool start_array(std::size_t n) {
        enter();
        return inner_.start_array(n);
    }
    bool end_array() {
        --depth_;
        return inner_.end_array();
    }
    // The library passes the concrete exception type, which the builder
    // rethrows as it is: forwarded unsliced.
    template <class Exception>
    bool parse_error(std::size_t pos, const std::string& token, const Exception& ex) {
        return inner_.parse_error(pos, token, ex);
    }

private:
    void enter() {
        if (++depth_ > kMaxJsonDepth) throw std::runtime_error(json_too_deep_message());
    }

    Sax& inner_;
    size_t depth_ = 0;
};

// Runs the library's parser (JSON text, or BJData when `bjdata`) over
// [first, last) into `sax`, bounded in depth; strict: nothing may follow
// the document. Parse errors come as the library's exceptions.
template <class BasicJson, class Sax, class It>
void sax_parse_bounded(It first, It last, Sax& sax, bool bjdata) {
    DepthBoundedSax<BasicJson, Sax> bounded(sax);
    BasicJson::sax_parse(first, last, &bounded,
                         bjdata ? nlohmann::detail::input_format_t::bjdata : nlohmann::detail::input_format_t::json,
                         true);
}

// The document of [first, last) as json::parse / json::from_bjdata would
// build it, refused past kMaxJsonDepth levels.
template <class BasicJson, class It>
BasicJson parse_json_bounded(It first, It last, bool bjdata) {
    BasicJson doc;
    nlohmann::detail::json_sax_dom_parser<BasicJson> dom(doc, true);
    sax_parse_bounded<BasicJson>(first, last, dom, bjdata);
    return doc;
}

}  // namespace tn
