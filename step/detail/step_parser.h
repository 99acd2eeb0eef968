// The ISO 10303-21 exchange-file parser: every entity instance of the
// file's DATA sections, keyed by its instance number, with its type name
// and its argument values. It knows no schema; meaning is left to the
// entity model (step_model.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tn::step {

// One parameter value. Values own their text and list; copies are deep.
struct Val {
    enum Kind : int32_t { Unset = 0, Derived = 1, Number = 2, Text = 3, Enum = 4, Ref = 5, List = 6, Typed = 7 };
    Kind kind = Unset;
    double num = 0;          // Number
    int32_t ref = 0;         // Ref: the instance number
    std::string text;        // Text characters, Enum word (case kept), Typed name (upper-cased)
    std::vector<Val> list;   // List elements, Typed arguments
};

// One partial instance of a complex instance.
struct EntPart {
    std::string name;        // upper-cased
    std::vector<Val> args;
};

// One entity instance: simple (name and args) or complex (parts only).
struct Ent {
    std::string name;            // upper-cased type name; empty for a complex instance
    std::vector<Val> args;       // simple instance arguments, in file order
    std::vector<EntPart> parts;  // complex instance parts, in file order
};

using EntTable = std::unordered_map<int32_t, Ent>;

// Lists and typed values nest at most this deep.
constexpr int kMaxNesting = 1000;

// The reading state over the whole file text.
struct Parser {
    const std::string& src;  // the whole file
    size_t pos = 0;          // next unread byte of src
    std::string path;        // for messages
    int depth = 0;           // nesting of the value being read
    std::unordered_map<int32_t, size_t> defined_at;  // instance number -> offset of its '#'

    Parser(const std::string& text, size_t start, std::string file) : src(text), pos(start), path(std::move(file)) {}

    // One value at pos (white space and comments skipped first); pos ends
    // just behind it. Throws through fail().
    Val value();
    // Throws std::runtime_error "<path>: line N: <msg>", N counting line
    // feeds before pos.
    [[noreturn]] void fail(const std::string& msg) const;

    void skip();                        // white space and comments
    bool name(std::string& out);        // a run of [A-Za-z0-9_-], upper-cased; false if none
    int32_t digits();                   // decimal digits at pos, saturating; 0 if none
    void step_over_group();             // a parenthesised group, quotes not looked at
    void read_section(EntTable& table);  // instances up to ENDSEC or the end

  private:
    std::vector<std::vector<Val>> scratch_;  // list elements being read, one per depth
    Val list_value();
    Val number_value();
    Val string_value();
};

// Reads the file at path whole and fills table (empty on entry). Throws
// std::runtime_error beginning with the path; the table then holds the
// instances read so far.
void parse_step(const std::string& path, EntTable& table);
// The same on a text already in memory; path is used in messages only.
void parse_step_text(const std::string& src, const std::string& path, EntTable& table);

}  // namespace tn::step
