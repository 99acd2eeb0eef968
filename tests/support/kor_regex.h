// ECMAScript regular expressions over a program's messages, for the tests.
// They are compiled once, in kor_regex.cpp: <regex>'s templates add about
// 9 s of compile time (plain and sanitizer builds alike) to every test file
// that instantiates them itself.
#pragma once

#include <string>
#include <vector>

namespace kor_test {

// re_search: some part of text matches; re_match: the whole text does.
bool re_search(const std::string& text, const std::string& pattern);
bool re_match(const std::string& text, const std::string& pattern);

// The groups of the first match ([0] the whole match), or empty when nothing
// matches; re_match_groups matches the whole text.
std::vector<std::string> re_search_groups(const std::string& text, const std::string& pattern);
std::vector<std::string> re_match_groups(const std::string& text, const std::string& pattern);

// The groups of every match, left to right.
std::vector<std::vector<std::string>> re_search_all(const std::string& text, const std::string& pattern);

// text with every match replaced by `with` ($1 and the like name groups).
std::string re_replace(const std::string& text, const std::string& pattern, const std::string& with);

}  // namespace kor_test
