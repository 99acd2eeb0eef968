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

#include "pool/internal_error.h"

namespace tn {

// path + ": " + what, unless what already begins with that prefix (or the
// path is empty: there is nothing to name). A reader's text that ends by
// naming the path (": PATH", " in PATH") loses that tail, so the path is
// named once, in front; any other text that names the path already is
// kept as it is ("shapes: cannot open PATH").
inline std::string file_message(const std::string& path, const std::string& what) {
    if (path.empty()) return what;
    const std::string head = path + ": ";
    if (what.compare(0, head.size(), head) == 0) return what;
    for (const char* joint : {": ", " in "}) {
        const std::string tail = joint + path;
        if (what.size() > tail.size() && what.compare(what.size() - tail.size(), tail.size(), tail) == 0)
            return head + what.substr(0, what.size() - tail.size());
    }
    if (what.find(path) != std::string::npos) return what;
    return head + what;
}

// Runs read() and returns what it returns. An exception of the standard
// family that escapes it is rethrown as std::runtime_error carrying
// file_message(path, its text); running out of memory reads "out of memory".
// A std::logic_error (std::out_of_range included) is a fault of the program,
// not of the file: it leaves as an InternalError of the stage "read", for the
// driver to report as one.
template <class Read>
decltype(auto) read_naming_file(const std::string& path, Read&& read) {
    try {
        return read();
    } catch (const std::bad_alloc&) {
        throw std::runtime_error(file_message(path, "out of memory"));
    } catch (const InternalError&) {
        throw;
    } catch (const std::logic_error& e) {
        throw InternalError("read", e.what());
    } catch (const std::exception& e) {
        throw std::runtime_error(file_message(path, e.what()));
    }
}

}  // namespace tn
