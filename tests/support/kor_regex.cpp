/*
 * Wraps std::regex: each call compiles its pattern anew and returns plain values, so no result
 * refers back to the text. A malformed pattern throws std::regex_error rather than counting as no
 * match.
 */
#include "support/kor_regex.h"

#include <regex>

namespace kor_test {

namespace {

// A group that took no part gives an empty string, so positions hold: `(a)|(b)` on "b" gives "b",
// "", "b".
std::vector<std::string> groups_of(const std::smatch& m) {
    std::vector<std::string> out;
    for (const auto& g : m) out.push_back(g.str());
    return out;
}

}  // namespace

bool re_search(const std::string& text, const std::string& pattern) {
    return std::regex_search(text, std::regex(pattern));
}

bool re_match(const std::string& text, const std::string& pattern) {
    return std::regex_match(text, std::regex(pattern));
}

std::vector<std::string> re_search_groups(const std::string& text, const std::string& pattern) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? groups_of(m) : std::vector<std::string>{};
}

std::vector<std::string> re_match_groups(const std::string& text, const std::string& pattern) {
    std::smatch m;
    return std::regex_match(text, m, std::regex(pattern)) ? groups_of(m) : std::vector<std::string>{};
}

std::vector<std::vector<std::string>> re_search_all(const std::string& text, const std::string& pattern) {
    // The iterator keeps a pointer to the regex, so it must be a named object that outlives the
    // loop.
    const std::regex re(pattern);
    std::vector<std::vector<std::string>> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back(groups_of(*it));
    return out;
}

std::string re_replace(const std::string& text, const std::string& pattern, const std::string& with) {
    return std::regex_replace(text, std::regex(pattern), with);
}

}  // namespace kor_test
