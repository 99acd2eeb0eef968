// ISO 10303-21 parser: the file is read once into one string and parsed by
// offsets into it. Values are read by recursive descent; nesting is bounded
// so that a file of a million "(" fails with a message instead of
// exhausting the stack. List elements gather in one scratch vector per
// depth and move into an exactly sized list, so the table holds no slack.
//
// Characters are classified as the C library does in the "C" locale, by
// our own ASCII tests: the result never depends on a locale.
#include "step/detail/step_parser.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tn::step {

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_name_char(char c) { return is_alpha(c) || is_digit(c) || c == '_' || c == '-'; }
char to_upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// Keeps the nesting depth of the parser for the life of one list or typed
// value.
struct DepthGuard {
    Parser& parser;
    explicit DepthGuard(Parser& p) : parser(p) {
        if (++parser.depth > kMaxNesting) parser.fail("lists nested too deeply");
    }
    ~DepthGuard() { --parser.depth; }
};

// A byte as a message shows it: printable ASCII as itself, any other byte
// (a NUL would cut the message short) as \xNN.
std::string shown(char c) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7f) return std::string(1, c);
    static const char hex[] = "0123456789ABCDEF";
    return std::string("\\x") + hex[b >> 4] + hex[b & 15];
}

std::string read_whole_file(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) throw std::runtime_error(path + ": cannot open");
    std::string text;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        const long size = std::ftell(f);
        if (size > 0) text.reserve(size_t(size));
        std::rewind(f);
    }
    char buf[1 << 16];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, got);
    const bool failed = std::ferror(f);
    std::fclose(f);
    if (failed) throw std::runtime_error(path + ": cannot open");
    return text;
}

}  // namespace

void Parser::fail(const std::string& msg) const {
    const size_t end = std::min(pos, src.size());
    const auto lines = 1 + std::count(src.begin(), src.begin() + std::ptrdiff_t(end), '\n');
    throw std::runtime_error(path + ": line " + std::to_string(lines) + ": " + msg);
}

void Parser::skip() {
    const size_t n = src.size();
    while (pos < n) {
        const char c = src[pos];
        if (is_space(c)) {
            ++pos;
        } else if (c == '/' && pos + 1 < n && src[pos + 1] == '*') {
            const size_t end = src.find("*/", pos + 2);
            pos = end == std::string::npos ? n : end + 2;
        } else {
            return;
        }
    }
}

bool Parser::name(std::string& out) {
    const size_t start = pos, n = src.size();
    while (pos < n && is_name_char(src[pos])) ++pos;
    out.resize(pos - start);
    for (size_t k = start; k < pos; ++k) out[k - start] = to_upper(src[k]);
    return pos > start;
}

int32_t Parser::digits() {
    int64_t v = 0;
    const size_t n = src.size();
    while (pos < n && is_digit(src[pos])) {
        v = std::min<int64_t>(v * 10 + (src[pos] - '0'), INT32_MAX);
        ++pos;
    }
    return int32_t(v);
}

void Parser::step_over_group() {
    int open = 0;
    const size_t n = src.size();
    for (; pos < n; ++pos) {
        if (src[pos] == '(') ++open;
        else if (src[pos] == ')' && --open == 0) {
            ++pos;
            return;
        }
    }
}

Val Parser::string_value() {
    Val v;
    v.kind = Val::Text;
    ++pos;  // the opening quote
    for (;;) {
        const size_t q = src.find('\'', pos);
        if (q == std::string::npos) {
            pos = src.size();
            fail("an unterminated string");
        }
        v.text.append(src, pos, q - pos);
        pos = q + 1;
        if (pos < src.size() && src[pos] == '\'') {
            v.text.push_back('\'');
            ++pos;
        } else {
            return v;
        }
    }
}

// Reads what strtod reads. A plain decimal (a digit or "." after the sign,
// no "0x") goes through from_chars, which rounds as correctly as strtod and
// stops at the same byte; anything else, and anything from_chars refuses
// (such as a value out of range), through strtod itself.
Val Parser::number_value() {
    const char* start = src.c_str() + pos;
    const char* const text_end = src.c_str() + src.size();
    const char* end = nullptr;
    double num = 0;
    const char* body = start + (*start == '+' || *start == '-');
    const bool plain = (is_digit(*body) || *body == '.') && !(body[0] == '0' && (body[1] == 'x' || body[1] == 'X'));
    if (plain) {
        const char* from = *start == '+' ? body : start;
        const auto [stop, ec] = std::from_chars(from, text_end, num);
        if (ec == std::errc()) end = stop;
    }
    if (!end) {
        char* stop = nullptr;
        num = std::strtod(start, &stop);
        end = stop;
    }
    if (end == start) fail("a bad number");
    pos += size_t(end - start);
    Val v;
    v.kind = Val::Number;
    v.num = num;
    return v;
}

Val Parser::list_value() {
    DepthGuard guard(*this);
    ++pos;  // "("
    Val v;
    v.kind = Val::List;
    skip();
    if (pos < src.size() && src[pos] == ')') {
        ++pos;
        return v;
    }
    const size_t level = size_t(depth);
    if (scratch_.size() <= level) scratch_.resize(level + 1);
    for (;;) {
        Val element = value();
        scratch_[level].push_back(std::move(element));  // value() may grow scratch_
        skip();
        if (pos < src.size() && src[pos] == ')') {
            ++pos;
            break;
        }
        if (pos < src.size() && src[pos] == ',') {
            ++pos;
            continue;
        }
        scratch_[level].clear();
        fail("expected ','");
    }
    std::vector<Val>& items = scratch_[level];
    v.list.reserve(items.size());
    std::move(items.begin(), items.end(), std::back_inserter(v.list));
    items.clear();
    return v;
}

Val Parser::value() {
    skip();
    if (pos >= src.size()) fail("unexpected end");
    const char c = src[pos];
    Val v;
    switch (c) {
    case '$': v.kind = Val::Unset, ++pos; return v;
    case '*': v.kind = Val::Derived, ++pos; return v;
    case '"': {
        v.kind = Val::Text;
        const size_t q = src.find('"', pos + 1);
        pos = q == std::string::npos ? src.size() : q + 1;
        return v;
    }
    case '\'': return string_value();
    case '.': {
        const size_t q = src.find('.', pos + 1);
        if (q == std::string::npos) {
            pos = src.size();
            fail("an unterminated enumeration");
        }
        v.kind = Val::Enum;
        v.text.assign(src, pos + 1, q - pos - 1);
        pos = q + 1;
        return v;
    }
    case '#':
        ++pos;
        v.kind = Val::Ref;
        v.ref = digits();
        return v;
    case '(': return list_value();
    default: break;
    }
    if (c == '+' || c == '-' || is_digit(c)) return number_value();
    if (is_alpha(c)) {
        DepthGuard guard(*this);
        v.kind = Val::Typed;
        name(v.text);
        Val inner = value();
        if (inner.kind == Val::List) v.list = std::move(inner.list);
        else v.list.push_back(std::move(inner));
        return v;
    }
    fail("unexpected '" + shown(c) + "'");
}

// Instances up to "ENDSEC" or the end of the text.
void Parser::read_section(EntTable& table) {
    const size_t n = src.size();
    for (;;) {
        skip();
        if (pos >= n) return;
        if (src.compare(pos, 6, "ENDSEC") == 0) {
            pos += 6;
            return;
        }
        if (src[pos] != '#') fail("expected '#'");
        const size_t start = pos;
        ++pos;
        const int32_t id = digits();
        // One number, one instance: a second definition would silently
        // replace the first. The same text read again is the same instance.
        if (const auto [at, fresh] = defined_at.emplace(id, start); !fresh && at->second != start) {
            const auto first = 1 + std::count(src.begin(), src.begin() + std::ptrdiff_t(at->second), '\n');
            pos = start;
            fail("#" + std::to_string(id) + " is defined twice (first on line " + std::to_string(first) + ")");
        }
        skip();
        if (pos >= n || src[pos] != '=') fail("expected '='");
        ++pos;
        skip();
        Ent ent;
        if (pos < n && src[pos] == '(') {
            ++pos;
            for (;;) {
                skip();
                if (pos < n && src[pos] == ')') {
                    ++pos;
                    break;
                }
                EntPart part;
                if (!name(part.name)) fail("expected a name");
                Val args = value();
                if (args.kind != Val::List) fail("expected an argument list");
                part.args = std::move(args.list);
                ent.parts.push_back(std::move(part));
            }
        } else {
            if (!name(ent.name)) fail("expected a name");
            Val args = value();
            if (args.kind != Val::List) fail("expected an argument list");
            ent.args = std::move(args.list);
        }
        skip();
        if (pos >= n || src[pos] != ';') fail("expected ';'");
        ++pos;
        table.insert_or_assign(id, std::move(ent));
    }
}

void parse_step_text(const std::string& src, const std::string& path, EntTable& table) {
    if (src.find("ISO-10303-21") == std::string::npos)
        throw std::runtime_error(path + ": not a STEP file (no ISO-10303-21 header)");
    Parser parser{src, 0, path};
    // One bucket per ";" (at most one per 32 bytes) spares the rehashes.
    table.reserve(std::min<size_t>(size_t(std::count(src.begin(), src.end(), ';')), src.size() / 32));
    // The span of the last section read. A "DATA ... ;" hit inside it
    // would read text already read as instances again: at an instance
    // boundary it stores the same values once more, inside a string such as
    // 'DATA;' it would start in the middle of an instance and fail on a
    // sound file. Such hits are passed over, which also keeps the read
    // linear.
    size_t read_from = 0, read_to = 0;
    size_t search = 0;
    for (;;) {
        const size_t hit = src.find("DATA", search);
        if (hit == std::string::npos) break;
        search = hit + 4;
        if (hit >= read_from && hit < read_to) continue;
        parser.pos = hit + 4;
        parser.skip();
        if (parser.pos < src.size() && src[parser.pos] == '(') parser.step_over_group();
        parser.skip();
        if (parser.pos >= src.size() || src[parser.pos] != ';') continue;
        ++parser.pos;
        read_from = parser.pos;
        parser.read_section(table);
        read_to = parser.pos;
    }
    if (table.empty()) throw std::runtime_error(path + ": no DATA section");
}

void parse_step(const std::string& path, EntTable& table) {
    const std::string src = read_whole_file(path);
    parse_step_text(src, path, table);
}

}  // namespace tn::step
