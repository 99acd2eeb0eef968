// JMesh reader: JSON text or BJData documents into a tn::Mesh.
//
// Reads the mesh keys of a JMesh document ("MeshNode" / "MeshVertex3",
// "MeshElem" / "MeshTet4", "MeshTri" / "MeshTri3", "MeshSurf", "MeshFace",
// "NodeLabel", "NodeType", "NodePartner") in every form a JData writer may
// use: plain nested arrays, annotated arrays with raw "_ArrayData_" or a
// zlib / gzip "_ArrayZipData_" payload (Base64 text, bytes or a list of byte
// values), the {"Data", "Properties": {"Value"}} wrapper, and BJData
// N-dimensional typed arrays. Every array is widened to doubles once (Arr)
// and then converted to the mesh's lists.
//
// The document is built by a SAX handler that bounds the nesting depth (the
// BJData parser recurses per level) and keeps the byte lists of BJData
// payloads as byte strings instead of one JSON value per byte. Sizes read
// from the file are checked before anything is allocated for them:
// dimensions must be non-negative with a product that fits, payloads are
// decompressed under a ceiling derived from the declared size, and every
// mesh array must hold rows x columns values.
#include "meshio/detail/jmesh_reader.h"

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "codec/base64.h"
#include "codec/codec.h"
#include "codec/file_io.h"
#include "pool/fresh_array.h"
#include "meshio/detail/payload.h"
#include "meshio/kor_jdata.h"

namespace tn::detail {
namespace {

static_assert(std::endian::native == std::endian::little, "JData payloads are read as little-endian");

using json = nlohmann::json;

// One decoded numeric array.
struct Arr {
    std::vector<double> values;  // row-major, last dimension fastest
    std::vector<int64_t> dims;   // outermost first; product == values.size()
};

[[noreturn]] void fail(const std::string& msg) { throw std::runtime_error(msg); }

// Product of dims; false when it does not fit in 63 bits.
bool checked_product(const std::vector<int64_t>& dims, uint64_t& out) {
    uint64_t p = 1;
    for (int64_t d : dims) {
        const uint64_t u = static_cast<uint64_t>(d);
        if (u != 0 && p > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / u) return false;
        p *= u;
    }
    out = p;
    return true;
}

// Builds the document like nlohmann's DOM parser, with two additions: a
// nesting bound, and the payload under "_ArrayZipData_" kept as one byte
// string, whether it comes as Base64 text or (BJData writes it so) as a
// typed array of uint8. A list that turns out to hold anything but values
// 0..255 is handed on unchanged.
class DocumentBuilder {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    // input_size bounds what a byte list's stated count may reserve.
    DocumentBuilder(json& root, const std::string& path, size_t input_size)
        : dom_(root, true), path_(path), input_size_(input_size) {}

    bool null() { return plain().null(); }
    bool boolean(bool v) { return plain().boolean(v); }
    bool number_integer(number_integer_t v) {
        if (collecting_ && v >= 0 && v <= 255) {
            bytes_.push_back(static_cast<uint8_t>(v));
            return true;
        }
        return plain().number_integer(v);
    }
    bool number_unsigned(number_unsigned_t v) {
        if (collecting_ && v <= 255) {
            bytes_.push_back(static_cast<uint8_t>(v));
            return true;
        }
        return plain().number_unsigned(v);
    }
    bool number_float(number_float_t v, const string_t& s) { return plain().number_float(v, s); }
    // A Base64 payload is decoded here, once, and kept as its bytes (what
    // decode() does with a byte string); a text that is no valid Base64 is
    // kept as text so decode() reports it in its turn.
    bool string(string_t& v) {
        if (zip_key_) {
            zip_key_ = false;
            std::vector<uint8_t> bytes;
            if (orbasu::zlib::detail::base64_decode(v, bytes)) {
                binary_t b(std::move(bytes));
                return dom_.binary(b);
            }
        }
        return plain().string(v);
    }
    bool binary(binary_t& v) { return plain().binary(v); }
    bool start_object(std::size_t n) {
        enter();
        return plain().start_object(n);
    }
    bool key(string_t& k) {
        auto& d = plain();
        zip_key_ = k == "_ArrayZipData_";
        return d.key(k);
    }
    bool end_object() {
        --depth_;
        return plain().end_object();
    }
    bool start_array(std::size_t n) {
        const bool zip = zip_key_;
        flush();
        zip_key_ = false;
        enter();
        if (zip) {
            collecting_ = true;
            collect_len_ = n;
            if (n != static_cast<std::size_t>(-1)) reserve_fresh(bytes_, std::min(n, input_size_));
            return true;
        }
        return dom_.start_array(n);
    }
    bool end_array() {
        --depth_;
        if (collecting_) {
            collecting_ = false;
            binary_t b(std::move(bytes_));
            bytes_ = {};
            return dom_.binary(b);
        }
        zip_key_ = false;
        return dom_.end_array();
    }
    bool parse_error(std::size_t pos, const std::string& token, const nlohmann::detail::exception& ex) {
        return dom_.parse_error(pos, token, ex);
    }

private:
    void enter() {
        if (++depth_ > kMaxDocumentDepth)
            fail(path_ + ": " + json_too_deep_message());
    }
    // Hands a byte list being collected on as an ordinary array.
    void flush() {
        if (!collecting_) return;
        collecting_ = false;
        dom_.start_array(collect_len_);
        for (uint8_t b : bytes_) dom_.number_unsigned(b);
        bytes_.clear();
    }
    nlohmann::detail::json_sax_dom_parser<json>& plain() {
        flush();
        zip_key_ = false;
        return dom_;
    }

    nlohmann::detail::json_sax_dom_parser<json> dom_;
    const std::string& path_;
    const size_t input_size_;
    size_t depth_ = 0;
    bool zip_key_ = false;     // the last event was the key "_ArrayZipData_"
    bool collecting_ = false;  // inside its list, all values 0..255 so far
    size_t collect_len_ = 0;
    std::vector<uint8_t> bytes_;
};

// Plain nested arrays: depth first; the length of the first array met at each
// depth becomes that dimension.
void flatten(const json& v, Arr& a, uint64_t depth) {
    switch (v.type()) {
    case json::value_t::array:
        if (depth >= kMaxArrayDepth)
            fail("JData: array nested deeper than " + std::to_string(kMaxArrayDepth) + " levels");
        if (a.dims.size() == depth) a.dims.push_back(static_cast<int64_t>(v.size()));
        for (const json& e : v) flatten(e, a, depth + 1);
        return;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
        a.values.push_back(v.get<double>());
        return;
    case json::value_t::boolean:
        a.values.push_back(v.get<bool>() ? 1.0 : 0.0);
        return;
    case json::value_t::null:
        a.values.push_back(std::numeric_limits<double>::quiet_NaN());
        return;
    default:
        fail("JData: not a numeric array");
    }
}

// One "_ArraySize_" entry: a number or a boolean, non-negative.
int64_t dimension(const json& d) {
    double x;
    if (d.is_number_float()) {
        x = std::trunc(d.get<double>());
        if (!(x >= 0.0 && x < 9.2e18)) fail("JData: _ArraySize_ holds a negative or invalid dimension");
        return static_cast<int64_t>(x);
    }
    if (d.is_number_unsigned() &&
        d.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        fail("JData: _ArraySize_ holds a negative or invalid dimension");
    const int64_t v = d.get<int64_t>();  // the library's type error for anything else
    if (v < 0) fail("JData: _ArraySize_ holds a negative or invalid dimension");
    return v;
}

// The byte size of an element type; 0 for a name the table does not hold.
size_t element_size(const std::string& type) {
    JDataElement e;
    return jdata_element(type, e) ? static_cast<size_t>(e.size) : 0;
}

// count elements of the named type from little-endian bytes; extra bytes are
// ignored.
void typed(const uint8_t* p, uint64_t nbytes, uint64_t count, const std::string& type,
           std::vector<double>& out) {
    JDataElement e;
    if (!jdata_element(type, e)) fail("JData: unsupported _ArrayType_ " + type);
    if (count > nbytes / static_cast<uint64_t>(e.size)) fail("JData: array data shorter than its _ArraySize_");
    out.clear();
    resize_fresh(out, count);
    with_jdata_type(e.kind, [&](auto tag) {
        using T = decltype(tag);
        for (uint64_t i = 0; i < count; ++i) out[i] = jdata_value<double, T>(p, i);
    });
}

Arr decode(const json& v) {
    Arr a;
    if (v.is_array()) {
        flatten(v, a, 0);
        uint64_t n = 0;
        if (!checked_product(a.dims, n) || n != a.values.size()) fail("JData: ragged array");
        return a;
    }
    if (!v.is_object() || !v.contains("_ArrayType_") || !v.contains("_ArraySize_")) fail("JData: not an array");

    const std::string type = v["_ArrayType_"].get<std::string>();
    const json& size = v["_ArraySize_"];
    if (size.is_array() || size.is_object()) {
        for (const json& d : size) a.dims.push_back(dimension(d));
    } else if (!size.is_null()) {
        a.dims.push_back(dimension(size));
    }
    uint64_t count = 0;
    if (!checked_product(a.dims, count)) fail("JData: _ArraySize_ too large");

    if (auto it = v.find("_ArrayData_"); it != v.end()) {
        if (it->is_binary()) {
            const auto& bytes = it->get_binary();
            typed(bytes.data(), bytes.size(), count, type, a.values);
        } else {
            Arr flat;
            flatten(*it, flat, 0);
            if (flat.values.size() != count) fail("JData: data does not match _ArraySize_");
            a.values = std::move(flat.values);
        }
        return a;
    }
    if (!v.contains("_ArrayZipData_")) fail("JData: an array with no _ArrayData_ / _ArrayZipData_");
    JDataZipRules rules;
    rules.prefix = "JData: ";
    rules.odd_payload = "_ArrayZipData_ of an unexpected type";
    JDataPacked packed = jdata_packed(v, rules);
    // The ceiling: the bytes the declared size needs (an unknown type is
    // refused after decoding; 8 bytes an element bound it meanwhile).
    const size_t esize = element_size(type) ? element_size(type) : 8;
    const uint64_t need = count > UINT64_MAX / esize ? UINT64_MAX : count * esize;
    const orbasu::zlib::Buffer raw = inflate_payload(packed.data, packed.size, packed.format, need, packed.method);
    packed = {};
    typed(raw.data, raw.len, count, type, a.values);
    return a;
}

// A one-dimensional array becomes n x 1. A mesh array is read as dims[0]
// rows of dims[1] columns from the start of its values, so those must exist.
void as_matrix(Arr& a) {
    if (a.dims.size() == 1) a.dims.push_back(1);
    if (a.dims.size() < 2) return;
    const uint64_t rows = static_cast<uint64_t>(a.dims[0]), cols = static_cast<uint64_t>(a.dims[1]);
    if (cols != 0 && rows > a.values.size() / cols)
        fail("JData: an array with fewer values than its rows x columns");
}

Arr element_array(const json& v, bool with_value) {
    if (v.is_object() && v.contains("Data")) {
        Arr a = decode(v["Data"]);
        as_matrix(a);
        auto pit = v.find("Properties");
        if (with_value && pit != v.end() && pit->is_object() && pit->contains("Value")) {
            Arr val = decode((*pit)["Value"]);
            as_matrix(val);
            if (a.dims.size() >= 2 && val.dims.size() >= 2 && val.dims[0] == a.dims[0] && val.dims[1] == 1) {
                const size_t rows = static_cast<size_t>(a.dims[0]), cols = static_cast<size_t>(a.dims[1]);
                std::vector<double> joined;
                joined.reserve(rows * (cols + 1));
                for (size_t r = 0; r < rows; ++r) {
                    joined.insert(joined.end(), a.values.begin() + static_cast<ptrdiff_t>(r * cols),
                                  a.values.begin() + static_cast<ptrdiff_t>((r + 1) * cols));
                    joined.push_back(val.values[r]);
                }
                a.values = std::move(joined);
                a.dims = {static_cast<int64_t>(rows), static_cast<int64_t>(cols + 1)};
            }
        }
        return a;
    }
    Arr a = decode(v);
    as_matrix(a);
    return a;
}

const json* first_of(const json& obj, std::initializer_list<const char*> keys) {
    if (!obj.is_object()) return nullptr;
    for (const char* k : keys)
        if (auto it = obj.find(k); it != obj.end()) return &*it;
    return nullptr;
}

// Integers from the widened values, truncated toward zero. NaN and values
// outside the 32-bit range saturate (NaN to 0) for labels; a node index that
// cannot be represented becomes -1, which the range check refuses.
int32_t to_int(double v) {
    if (std::isnan(v)) return 0;
    const double t = std::trunc(v);
    if (t <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    if (t >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(t);
}
int32_t to_index(double one_based) {
    if (std::isfinite(one_based) && one_based != std::trunc(one_based)) {  // 1.7 is no node of its own
        std::ostringstream v;
        v.precision(17);
        v << one_based;
        fail("mesh: an element's node index " + v.str() + " is no whole number");
    }
    const double t = std::trunc(one_based) - 1.0;
    if (!(t >= -2147483648.0 && t <= 2147483647.0)) return -1;
    return static_cast<int32_t>(t);
}

void triangles_from(const Arr& a, Mesh& m, bool quads) {
    if (a.dims.size() < 2 || a.dims[1] < 3) fail("mesh: a face array with fewer than 3 columns");
    const size_t rows = static_cast<size_t>(a.dims[0]), cols = static_cast<size_t>(a.dims[1]);
    const double* v = a.values.data();
    for (size_t r = 0; r < rows; ++r) {
        const double* row = v + r * cols;
        if (quads && cols == 6) {
            const int32_t q0 = to_index(row[0]), q1 = to_index(row[1]), q2 = to_index(row[2]),
                          q3 = to_index(row[3]);
            const int32_t l1 = to_int(row[4]), l2 = to_int(row[5]);
            m.tris.insert(m.tris.end(), {q0, q1, q2, q0, q2, q3});
            m.tri_labels.insert(m.tri_labels.end(), {l1, l2, l1, l2});
            continue;
        }
        m.tris.insert(m.tris.end(), {to_index(row[0]), to_index(row[1]), to_index(row[2])});
        if (cols >= 5)
            m.tri_labels.insert(m.tri_labels.end(), {to_int(row[3]), to_int(row[4])});
        else if (cols == 4)
            m.tri_labels.insert(m.tri_labels.end(), {to_int(row[3]), 0});
    }
}

const json& find_mesh_object(const json& doc, const std::string& path) {
    auto holds_mesh = [](const json& o) {
        return o.is_object() && (o.contains("MeshNode") || o.contains("MeshVertex3"));
    };
    if (holds_mesh(doc)) return doc;
    if (doc.is_object() || doc.is_array())
        for (const json& e : doc)
            if (holds_mesh(e)) return e;
    fail(path + ": no MeshNode");
}

}  // namespace

Mesh read_jmesh(const std::string& path, bool binary) {
    json doc;
    {
        const std::vector<uint8_t> bytes = read_file(path);
        DocumentBuilder builder(doc, path, bytes.size());
        json::sax_parse(bytes, &builder, binary ? json::input_format_t::bjdata : json::input_format_t::json,
                        true, false);
    }
    const json& mo = find_mesh_object(doc, path);
    Mesh m;

    Arr nodes = element_array(*first_of(mo, {"MeshNode", "MeshVertex3"}), false);
    if (nodes.dims.size() < 2 || nodes.dims[1] < 3) fail(path + ": MeshNode needs 3 columns");
    const size_t rows = static_cast<size_t>(nodes.dims[0]), ncol = static_cast<size_t>(nodes.dims[1]);
    resize_fresh(m.nodes, 3 * rows);
    for (size_t i = 0; i < rows; ++i)
        for (int k = 0; k < 3; ++k) m.nodes[3 * i + k] = nodes.values[i * ncol + k];
    if (ncol >= 4) {
        m.node_labels.resize(rows);
        for (size_t i = 0; i < rows; ++i) m.node_labels[i] = to_int(nodes.values[i * ncol + 3]);
    }
    nodes = Arr{};

    if (const json* e = first_of(mo, {"MeshElem", "MeshTet4"})) {
        Arr el = element_array(*e, true);
        if (el.dims.size() < 2 || el.dims[1] < 4) fail(path + ": MeshElem needs 4 columns");
        const size_t n = static_cast<size_t>(el.dims[0]), cols = static_cast<size_t>(el.dims[1]);
        resize_fresh(m.tets, 4 * n);
        resize_fresh(m.tet_labels, n);
        for (size_t i = 0; i < n; ++i) {
            const double* row = el.values.data() + i * cols;
            for (int k = 0; k < 4; ++k) m.tets[4 * i + k] = to_index(row[k]);
            m.tet_labels[i] = cols >= 5 ? to_int(row[4]) : 1;
        }
    }

    if (const json* f = first_of(mo, {"MeshTri", "MeshTri3"})) {
        triangles_from(element_array(*f, true), m, false);
    } else if (auto s = mo.find("MeshSurf"); s != mo.end()) {
        Arr a = decode(*s);
        as_matrix(a);
        triangles_from(a, m, true);
    } else if (auto f2 = mo.find("MeshFace"); f2 != mo.end()) {
        Arr a = decode(*f2);
        as_matrix(a);
        triangles_from(a, m, false);
    }

    const std::pair<const char*, std::vector<int32_t>*> per_node[] = {
        {"NodeLabel", &m.node_labels}, {"NodeType", &m.node_types}, {"NodePartner", &m.node_partners}};
    for (const auto& [key, list] : per_node) {
        auto it = mo.find(key);
        if (it == mo.end()) continue;
        const size_t k = list == &m.node_partners ? 3 : 1;
        const Arr d = decode(*it);
        if (d.values.size() != k * rows) fail(path + ": " + key + " does not match MeshNode");
        resize_fresh(*list, d.values.size());
        for (size_t i = 0; i < d.values.size(); ++i) (*list)[i] = to_int(d.values[i]);
    }
    return m;
}

}  // namespace tn::detail
