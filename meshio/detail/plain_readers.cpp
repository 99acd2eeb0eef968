// OFF, STL and point-list readers.
//
// OFF is read as one stream of tokens ("#" starts a comment to the line's
// end; line ends carry no meaning): an optional header token containing
// "OFF", the counts V F E, 3 V coordinates (exactly three a vertex, so COFF
// colours shift the values that follow) and F polygons, each split as a fan
// around its first corner. Counts are checked against the tokens the file
// holds before anything is reserved for them.
//
// STL is binary when the 32-bit facet count at byte 80 accounts for the
// file's size exactly (a file that begins with "solid" is ASCII otherwise),
// ASCII when it begins with "solid" and the count does not fit; sizes are
// compared in 64-bit arithmetic. Equal vertices are merged through one
// ordered map (coordinates compared as doubles, so -0 joins 0).
//
// Point lists: one point a line, "," ";" and tabs read as spaces, an
// optional fourth column of labels that counts only when every point has it.
#include "meshio/detail/plain_readers.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "codec/file_io.h"
#include "pool/fresh_array.h"
#include "meshio/detail/jmesh_reader.h"

namespace tn::detail {
namespace {

[[noreturn]] void refuse(const std::string& msg) { throw std::runtime_error(msg); }

// ---------------------------------------------------------------- OFF

// Base-10 integer the way std::stol reads it, limited to 32 bits; the read
// dispatch puts the file's path in front of the message.
int32_t off_int(std::string_view tok) {
    // Plain digits (an optional minus, at most nine digits): read here;
    // anything else the way std::stol reads it.
    const size_t neg = !tok.empty() && tok[0] == '-' ? 1 : 0;
    if (tok.size() > neg && tok.size() - neg <= 9 &&
        std::all_of(tok.begin() + ptrdiff_t(neg), tok.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        int32_t d = 0;
        for (size_t i = neg; i < tok.size(); ++i) d = 10 * d + (tok[i] - '0');
        return neg ? -d : d;
    }
    long v = 0;
    size_t used = 0;
    try {
        v = std::stol(std::string(tok), &used);
    } catch (const std::logic_error&) {  // no digits, or beyond the range of long
        refuse("'" + std::string(tok) + "' is not a 32-bit integer");
    }
    if (used != tok.size()) refuse("'" + std::string(tok) + "' is not a 32-bit integer");  // "1.7" is no index 1
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        refuse("'" + std::string(tok) + "' is not a 32-bit integer");
    return static_cast<int32_t>(v);
}

double off_double(std::string_view tok) {
    // A plain decimal that reads to a normal double: std::from_chars rounds
    // it as std::stod does. Zeros, subnormals, infinities, NaN, hexadecimal
    // and signed-plus forms go the way std::stod reads them.
    if (!tok.empty() && tok[0] != '+' &&
        std::all_of(tok.begin(), tok.end(), [](char c) {
            return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E';
        })) {
        double x = 0;
        const auto r = std::from_chars(tok.data(), tok.data() + tok.size(), x);
        if (r.ec == std::errc() && r.ptr == tok.data() + tok.size() && std::isnormal(x)) return x;
    }
    try {
        return std::stod(std::string(tok));
    } catch (const std::logic_error&) {
        refuse("'" + std::string(tok) + "' is not a number");
    }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

Mesh read_off(const std::string& path) {
    refuse_device_input(path);
    std::ifstream in(path, std::ios::binary);
    if (!in) refuse(path + ": cannot open (" + std::strerror(errno) + ")");
    const std::string text = read_rest(in);
    if (in.bad()) refuse(path + ": cannot read");

    // Tokens as views into text: comments cut at "#" up to the line feed.
    std::vector<std::string_view> tok;
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const char c = text[i];
        if (c == '#') {
            while (i < n && text[i] != '\n') ++i;
            continue;
        }
        if (is_space(c)) {
            ++i;
            continue;
        }
        const size_t b = i;
        while (i < n && !is_space(text[i]) && text[i] != '#') ++i;
        tok.emplace_back(text.data() + b, i - b);
    }

    if (tok.empty()) refuse(path + ": not an OFF file");
    const size_t k = tok[0].find("OFF") != std::string_view::npos ? 1 : 0;
    if (tok.size() < k + 3) refuse(path + ": not an OFF file");
    const int32_t nv = off_int(tok[k]);
    const int32_t nf = off_int(tok[k + 1]);
    size_t p = k + 3;

    Mesh m;
    if (nv < 0) refuse(path + ": negative vertex count");
    if (nv != 0) {
        const uint64_t want = 3 * static_cast<uint64_t>(nv);
        if (want > tok.size() - p) refuse(path + ": truncated vertex list");
        m.nodes.resize(want);
        for (uint64_t i = 0; i < want; ++i) m.nodes[i] = off_double(tok[p++]);
    }
    for (int32_t f = 0; f < nf; ++f) {
        if (p >= tok.size()) refuse(path + ": truncated face list");
        const int32_t c = off_int(tok[p]);
        if (c < 0) refuse(path + ": a face with a negative corner count");
        if (c == 0) {
            ++p;
            continue;
        }
        if (static_cast<uint64_t>(c) > tok.size() - p - 1) refuse(path + ": truncated face");
        const size_t first = p + 1;
        if (c >= 3) {
            const int32_t c0 = off_int(tok[first]);
            int32_t prev = off_int(tok[first + 1]);
            for (int32_t j = 2; j < c; ++j) {
                const int32_t cur = off_int(tok[first + j]);
                m.tris.insert(m.tris.end(), {c0, prev, cur});
                prev = cur;
            }
        } else {
            for (int32_t j = 0; j < c; ++j) off_int(tok[first + j]);  // still must be integers
        }
        p += static_cast<size_t>(c) + 1;
    }
    return m;
}

// ---------------------------------------------------------------- STL

namespace {

using Point = std::array<double, 3>;

// Lexicographic order of doubles with every NaN equal to every other NaN and
// above all numbers, so a file with NaN coordinates still gives a strict
// weak order (and -0 equals 0).
struct PointLess {
    bool operator()(const Point& a, const Point& b) const {
        for (int i = 0; i < 3; ++i) {
            const bool na = std::isnan(a[i]), nb = std::isnan(b[i]);
            if (na || nb) {
                if (na != nb) return nb;
                continue;
            }
            if (a[i] < b[i]) return true;
            if (b[i] < a[i]) return false;
        }
        return false;
    }
};

// One number after "vertex": the whole token must read as a finite double.
bool stl_number(std::string_view tok, double& out) {
    if (!tok.empty() && tok[0] == '+') tok.remove_prefix(1);
    if (tok.empty()) return false;
    const auto [end, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), out);
    return ec == std::errc() && end == tok.data() + tok.size() && std::isfinite(out);
}

}  // namespace

Mesh read_stl(const std::string& path) {
    const std::vector<uint8_t> b = read_file(path);
    const uint64_t s = b.size();
    if (s <= 4) refuse(path + ": not an STL file");
    const bool solid = s >= 5 && std::memcmp(b.data(), "solid", 5) == 0;
    uint64_t count = 0;
    if (s >= 84) {
        uint32_t n32;
        std::memcpy(&n32, b.data() + 80, 4);  // little-endian host
        count = n32;
    }
    bool binary;
    if (solid) {
        binary = s >= 84 && s == 84 + 50 * count;
    } else {
        if (s < 84) refuse(path + ": not an STL file");
        if (s < 84 + 50 * count) refuse(path + ": truncated binary STL");
        binary = true;
    }

    std::vector<double> v;  // vertex coordinates in file order
    if (binary) {
        resize_fresh(v, count * 9);
        for (uint64_t i = 0; i < count; ++i) {
            const uint8_t* r = b.data() + 84 + 50 * i + 12;
            float f[9];
            std::memcpy(f, r, sizeof f);
            for (int k = 0; k < 9; ++k) v[9 * i + k] = f[k];
        }
    } else {
        const char* t = reinterpret_cast<const char*>(b.data());
        size_t i = 0;
        auto next = [&]() -> std::string_view {
            while (i < s && is_space(t[i])) ++i;
            const size_t beg = i;
            while (i < s && !is_space(t[i])) ++i;
            return {t + beg, i - beg};
        };
        for (;;) {
            const std::string_view w = next();
            if (w.empty()) break;
            if (w != "vertex") continue;
            double xyz[3];
            bool ok = true;
            for (double& c : xyz) ok = ok && stl_number(next(), c);
            if (!ok) break;  // reading ends; the incomplete vertex is dropped
            v.insert(v.end(), xyz, xyz + 3);
        }
    }

    const size_t nvert = v.size() / 3;
    if (nvert % 3 != 0) refuse(path + ": a triangle with fewer than 3 vertices");
    Mesh m;
    std::map<Point, int32_t, PointLess> seen;
    m.tris.reserve(nvert);
    for (size_t i = 0; i < nvert; ++i) {
        const Point p{v[3 * i], v[3 * i + 1], v[3 * i + 2]};
        auto [it, fresh] = seen.try_emplace(p, static_cast<int32_t>(m.nodes.size() / 3));
        if (fresh) {
            if (m.nodes.size() / 3 >= static_cast<size_t>(std::numeric_limits<int32_t>::max()))
                refuse(path + ": too many vertices");
            m.nodes.insert(m.nodes.end(), p.begin(), p.end());
        }
        m.tris.push_back(it->second);
    }
    return m;
}

// ---------------------------------------------------------------- points

namespace {

// A line whose first three words read as numbers (strtod: "nan", "inf",
// "1e400") of which one is not finite; the stream reader passes such a line
// over like a header line.
bool nonfinite_point(const std::string& line) {
    std::istringstream words(line);
    std::string w;
    bool finite = true;
    for (int k = 0; k < 3; ++k) {
        if (!(words >> w)) return false;
        char* end = nullptr;
        const double v = std::strtod(w.c_str(), &end);
        if (end == w.c_str() || *end != '\0') return false;
        finite = finite && std::isfinite(v);
    }
    return !finite;
}

}  // namespace

Mesh read_points(const std::string& path) {
    refuse_device_input(path);
    std::ifstream in(path);
    if (!in) refuse(path + ": cannot open (" + std::strerror(errno) + ")");
    Mesh m;
    std::vector<int32_t> labels;
    bool labels_on = true;
    std::string line;
    uint64_t line_no = 0, nonfinite = 0, first_nonfinite = 0;
    while (std::getline(in, line)) {
        ++line_no;
        for (char& c : line)
            if (c == '\t' || c == ',' || c == ';') c = ' ';
        std::istringstream ls(line);
        double x, y, z;
        if (!(ls >> x >> y >> z)) {
            if (nonfinite_point(line) && nonfinite++ == 0) first_nonfinite = line_no;
            continue;
        }
        m.nodes.insert(m.nodes.end(), {x, y, z});
        double l;
        if (labels_on && (ls >> l)) {
            // Clamping or truncating would hand the point to another label.
            if (!(l >= 0 && l <= 65534) || l != std::trunc(l)) {
                std::ostringstream v;
                v.precision(17);
                v << l;
                refuse(path + ": point label " + v.str() + " is no label (a whole number 0..65534) (line " +
                     std::to_string(line_no) + ")");
            }
            labels.push_back(static_cast<int32_t>(l));
        } else {
            labels_on = false;
        }
    }
    if (in.bad()) refuse(path + ": cannot read");
    if (nonfinite > 0)
        refuse(path + ": " + std::to_string(nonfinite) + " points with a coordinate that is not a finite number (first on line " +
             std::to_string(first_nonfinite) + ")");
    if (labels_on && labels.size() == m.nodes.size() / 3) m.node_labels = std::move(labels);
    return m;
}

}  // namespace tn::detail
