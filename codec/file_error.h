// Messages of the file readers: every failure met while reading a file
// reaches the user as one line that begins with the file's path and ": ",
// whichever layer raised it (the codec, the JSON library, a format reader).
// The codec is the one library that every reader links, so the helper lives
// here; it names files but touches none.
#pragma once

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

namespace tn {

// path + ": " + what, unless what already begins with that prefix (or the
// path is empty: there is nothing to name).
inline std::string file_message(const std::string& path, const std::string& what) {
    if (path.empty()) return what;
    const std::string head = path + ": ";
    if (what.compare(0, head.size(), head) == 0) return what;
    return head + what;
}

// Runs read() and returns what it returns. An exception of the standard
// family that escapes it is rethrown as std::runtime_error carrying
// file_message(path, its text); running out of memory reads "out of memory".
template <class Read>
decltype(auto) read_naming_file(const std::string& path, Read&& read) {
    try {
        return read();
    } catch (const std::bad_alloc&) {
        throw std::runtime_error(file_message(path, "out of memory"));
    } catch (const std::exception& e) {
        throw std::runtime_error(file_message(path, e.what()));
    }
}

}  // namespace tn
