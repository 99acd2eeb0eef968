// The file is read once into token lines (comments set aside); every count
// read from it only bounds a loop that takes one line per step, so a wrong
// count ends in "ends before ..." instead of a large allocation. Ids go
// through a hash map; the facets are refined and triangulated only after
// the whole facet section is read, and the result is built in locals, so a
// failure leaves nothing behind.
#include "surface/kor_plc.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "codec/file_io.h"
#include "surface/detail/plc_facets.h"

namespace tn {
namespace {

// The tokens of one line: a view into the words of its file.
struct Tokens {
    const std::string_view* first = nullptr;
    size_t count = 0;

    size_t size() const { return count; }
    const std::string_view& operator[](size_t i) const { return first[i]; }
    const std::string_view* begin() const { return first; }
    const std::string_view* end() const { return first + count; }
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Appends the words of a text split at blanks to `words`.
void add_words(std::string_view text, std::vector<std::string_view>& words) {
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_blank(text[i])) ++i;
        size_t j = i;
        while (j < text.size() && !is_blank(text[j])) ++j;
        if (j > i) words.push_back(text.substr(i, j - i));
        i = j;
    }
}

// The whole file as lines of tokens; lines without tokens are left out.
// One read of the whole file; lines end at "\n" (a last line may not).
// The tokens and comments are views into the file's text, which the
// record keeps (so it is neither copied nor moved).
class Lines {
public:
    explicit Lines(const std::string& file) : path(file) {
        std::ifstream in(file, std::ios::binary);
        if (!in) throw std::runtime_error(path + ": cannot open");
        text_ = read_rest(in);
        const std::string_view all(text_);
        for (size_t start = 0; start < all.size();) {
            size_t end = all.find('\n', start);
            if (end == std::string_view::npos) end = all.size();
            const std::string_view line = all.substr(start, end - start);
            start = end + 1;
            const size_t hash = line.find('#');
            const size_t before = words_.size();
            add_words(line.substr(0, hash), words_);
            if (words_.size() == before) continue;
            starts_.push_back(before);
            comments.push_back(hash == std::string_view::npos ? std::string_view() : line.substr(hash + 1));
        }
        starts_.push_back(words_.size());
    }
    Lines(const Lines&) = delete;
    Lines& operator=(const Lines&) = delete;

    bool left() const { return cursor + 1 < starts_.size(); }

    // The next line; at the end fails with ": ends before " + what.
    Tokens next(const std::string& what) {
        if (!left()) throw std::runtime_error(path + ": ends before " + what);
        const size_t b = starts_[cursor], e = starts_[cursor + 1];
        ++cursor;
        return Tokens{words_.data() + b, e - b};
    }

    std::vector<std::string_view> comments;  // per line: the text after its "#"
    uint64_t cursor = 0;
    std::string path;

private:
    std::string text_;
    std::vector<std::string_view> words_;
    std::vector<size_t> starts_;  // per line its first word, then the word count
};

// A base-10 integer that fits 32 bits and uses up the token.
int32_t to_long(std::string_view token, const std::string& path) {
    size_t i = token[0] == '+' || token[0] == '-' ? 1 : 0;
    const bool negative = token[0] == '-';
    int64_t value = 0;
    bool digits = false;
    for (; i < token.size(); ++i) {
        if (token[i] < '0' || token[i] > '9') break;
        value = value * 10 + (token[i] - '0');
        digits = true;
        if (value > int64_t(INT32_MAX) + 1) break;
    }
    if (negative) value = -value;
    if (!digits || i != token.size() || value < INT32_MIN || value > INT32_MAX)
        throw std::runtime_error(path + ": not an integer: " + std::string(token));
    return int32_t(value);
}

// The token read by strtod, which must use it up.
double strtod_whole(std::string_view token, const std::string& path) {
    char small[64];
    std::string large;
    const char* text = small;
    if (token.size() < sizeof small) {
        std::copy(token.begin(), token.end(), small);
        small[token.size()] = '\0';
    } else {
        large.assign(token);
        text = large.c_str();
    }
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0') throw std::runtime_error(path + ": not a number: " + std::string(token));
    return value;
}

// A finite real number in strtod's syntax that uses up the token. A token
// that from_chars reads whole is read there (it rounds as correctly as
// strtod, with a quarter of its instructions); the rest ("+1", "0x1p3",
// "1e999", bad tokens) go through strtod itself, which words the failures.
double to_double(std::string_view token, const std::string& path) {
    double value = 0;
    const auto [stop, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec != std::errc() || stop != token.data() + token.size()) value = strtod_whole(token, path);
    if (!std::isfinite(value)) throw std::runtime_error(path + ": not a finite number: " + std::string(token));
    return value;
}

struct Points {
    std::vector<double> nodes;
    std::unordered_map<int32_t, int32_t> ids;
    int64_t first_id = 0;
};

void read_nodes(Lines& lines, Points& points) {
    const Tokens header = lines.next("the node list");
    const int32_t count = to_long(header[0], lines.path);
    if (header.size() > 1 && to_long(header[1], lines.path) != 3)
        throw std::runtime_error(lines.path + ": only 3-D points (dimension 3)");
    for (int32_t i = 0; i < count; ++i) {
        const Tokens line = lines.next("the points");
        if (line.size() < 4) throw std::runtime_error(lines.path + ": a point line needs an index and x y z");
        const int32_t id = to_long(line[0], lines.path);
        if (i == 0) points.first_id = id;
        double xyz[3];
        for (int k = 0; k < 3; ++k) xyz[k] = to_double(line[size_t(k) + 1], lines.path);
        points.ids[id] = int32_t(points.nodes.size() / 3);
        points.nodes.insert(points.nodes.end(), xyz, xyz + 3);
    }
}

// Start of the file name in a path: both slashes separate folders.
size_t name_start(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? 0 : slash + 1;
}

std::string extension(const std::string& path) {
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot < name_start(path)) return {};
    return path.substr(dot);
}

// A node file named in a comment: only a bare name in the file's own
// folder (no folder part, no "..").
bool bare_node_name(std::string_view word) {
    return word.size() >= 6 && word.compare(word.size() - 5, 5, ".node") == 0 &&
           word.find_first_of("/\\") == std::string::npos && word.find("..") == std::string::npos;
}

bool can_open(const std::string& path) { return std::ifstream(path).good(); }

// A node section that lists no points: the points come from the .node file
// of the same name, or one named in the section's comment beside it.
void read_node_file(const std::string& path, std::string_view comment, Points& points) {
    const std::string ext = extension(path);
    const std::string first = path.substr(0, path.size() - ext.size()) + ".node";
    std::string second;
    std::vector<std::string_view> words;
    add_words(comment, words);
    for (const std::string_view word : words)
        if (bare_node_name(word)) {
            second = path.substr(0, name_start(path)) + std::string(word);
            break;
        }
    for (const std::string& candidate : {first, second})
        if (!candidate.empty() && can_open(candidate)) {
            Lines node_lines(candidate);
            read_nodes(node_lines, points);
            return;
        }
    std::string message = path + ": it lists no points (0 in its node section): they belong in " + first;
    if (!second.empty()) message += " (or " + second + ")";
    throw std::runtime_error(message + ", which is not there");
}

struct Reading {
    Lines& lines;
    const Points& points;
    bool smesh = false;
    PlcStats counts;
};

// A polygon from a line: its corner count n, then n ids, which may go on
// over the next lines.
std::vector<int32_t> read_polygon(Reading& r, const Tokens& first, const std::string& ends_before) {
    const int64_t n = to_long(first[0], r.lines.path);
    // The line itself when it holds the n ids, else a copy with the
    // continuation lines appended.
    std::vector<std::string_view> joined;
    Tokens tokens = first;
    if (int64_t(first.size()) <= n) {
        joined.assign(first.begin(), first.end());
        while (int64_t(joined.size()) <= n) {
            const Tokens more = r.lines.next(ends_before);
            joined.insert(joined.end(), more.begin(), more.end());
        }
        tokens = Tokens{joined.data(), joined.size()};
    }
    std::vector<int32_t> poly;
    poly.reserve(size_t(std::max<int64_t>(n, 0)));  // n < tokens.size(): bounded by the file
    for (int64_t i = 1; i <= n; ++i) {
        const std::string_view token = tokens[size_t(i)];
        const auto it = r.points.ids.find(to_long(token, r.lines.path));
        if (it == r.points.ids.end())
            throw std::runtime_error(r.lines.path + ": a facet refers to a point not listed: " + std::string(token));
        poly.push_back(it->second);
    }
    return poly;
}

double coordinate(const Tokens& line, size_t k, const std::string& path) { return to_double(line[k], path); }

PlcFacet read_facet(Reading& r, int64_t number) {
    PlcFacet f;
    f.name = r.lines.path + ": facet " + std::to_string(number);
    const Tokens head = r.lines.next("the facets");
    if (r.smesh) {
        f.polygons.push_back(read_polygon(r, head, "the facets"));
    } else {
        const int32_t polygons = to_long(head[0], r.lines.path);
        const int32_t holes = head.size() > 1 ? to_long(head[1], r.lines.path) : 0;
        for (int32_t i = 0; i < polygons; ++i)
            f.polygons.push_back(read_polygon(r, r.lines.next("a facet's polygons"), "a facet's polygons"));
        for (int32_t i = 0; i < holes; ++i) {
            const Tokens line = r.lines.next("a facet's holes");
            if (line.size() < 4) throw std::runtime_error(f.name + ": a hole line needs an index and x y z");
            for (size_t k = 1; k <= 3; ++k) f.holes.push_back(coordinate(line, k, r.lines.path));
        }
    }
    r.counts.facets += 1;
    r.counts.polygons += f.polygons.size();
    r.counts.facet_holes += f.holes.size() / 3;
    return f;
}

std::vector<PlcFacet> read_facets(Reading& r) {
    const Tokens header = r.lines.next("the facet list");
    const int32_t count = to_long(header[0], r.lines.path);
    if (header.size() > 1) to_long(header[1], r.lines.path);
    std::vector<PlcFacet> facets;
    for (int64_t k = 0; k < count; ++k) facets.push_back(read_facet(r, r.points.first_id + k));
    return facets;
}

// A seed section: a count line, then per seed an index and `values` reals.
std::vector<double> read_seeds(Lines& lines, size_t values, const std::string& ends_before,
                               const std::string& too_short) {
    std::vector<double> seeds;
    const int32_t count = to_long(lines.next(ends_before)[0], lines.path);
    for (int32_t i = 0; i < count; ++i) {
        const Tokens line = lines.next(ends_before);
        if (line.size() < values + 1) throw std::runtime_error(lines.path + too_short);
        for (size_t k = 1; k <= values; ++k) seeds.push_back(to_double(line[k], lines.path));
    }
    return seeds;
}

std::string lower(std::string text) {
    for (char& ch : text) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

}  // namespace

Mesh read_poly(const std::string& path, PlcStats* stats, double h) {
    Lines lines(path);
    Points points;
    {
        const uint64_t at = lines.cursor;
        const Tokens head = lines.next("the node list");
        if (to_long(head[0], path) != 0) {
            lines.cursor = at;
            read_nodes(lines, points);
        } else {
            read_node_file(path, lines.comments[at], points);
        }
    }
    Reading r{lines, points, lower(extension(path)) == ".smesh", {}};
    r.counts.points = points.nodes.size() / 3;
    std::vector<PlcFacet> facets = read_facets(r);

    Mesh m;
    m.nodes = points.nodes;
    refine_edges(facets, m.nodes, h, path);
    for (const PlcFacet& f : facets) {
        bool dropped = false;
        triangulate_facet(f, m.nodes, m.tris, dropped, h, path);
        r.counts.dropped += dropped ? 1 : 0;
    }
    if (lines.left())
        m.holes = read_seeds(lines, 3, "the holes", ": a hole line needs an index and x y z");
    if (lines.left())
        m.regions = read_seeds(lines, 4, "the regions", ": a region line needs an index, x y z and a region number");
    r.counts.triangles = m.tris.size() / 3;
    r.counts.holes = m.holes.size() / 3;
    r.counts.regions = m.regions.size() / 4;
    if (stats) *stats = r.counts;
    return m;
}

}  // namespace tn
