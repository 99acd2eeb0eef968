// Whole-file input and write-beside-then-rename output for the image library.
#include "volume/detail/file_io.h"

#include "volume/detail/big_alloc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace dorv::detail {

namespace {

// The file-creation mask, read without changing it (umask() would change it
// for every thread for a moment); 022 when /proc does not tell.
mode_t process_umask() {
    mode_t mask = 022;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        unsigned value = 0;
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "Umask: %o", &value) == 1) {
                mask = static_cast<mode_t>(value);
                break;
            }
        std::fclose(f);
    }
    return mask;
}

}  // namespace

std::vector<uint8_t> read_file_bytes(const std::string& path, const std::string& open_error,
                                     const std::string& read_error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(open_error);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        ::close(fd);
        throw std::runtime_error(S_ISDIR(st.st_mode) ? open_error : read_error);
    }
    std::vector<uint8_t> bytes;
    try {
        reserve_big(bytes, static_cast<size_t>(st.st_size));
        bytes.resize(static_cast<size_t>(st.st_size));
    } catch (...) {
        ::close(fd);
        throw std::runtime_error(read_error);
    }
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {  // error, or the file shrank under us
            ::close(fd);
            throw std::runtime_error(read_error);
        }
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    return bytes;
}

void write_file_replacing(const std::string& path, const void* data, size_t size,
                          const std::string& open_error, const std::string& write_error) {
    std::string tmp = path + ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) throw std::runtime_error(open_error);
    tmp.assign(name.data());
    // mkstemp creates the file private; give it the mode a plain create would.
    ::fchmod(fd, 0666 & ~process_umask());

    const auto* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    bool ok = true;
    while (done < size) {
        const ssize_t n = ::write(fd, p + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (ok && ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) ok = false;
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        ::unlink(tmp.c_str());
        throw std::runtime_error(write_error);
    }
}

bool ends_with(const std::string& path, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return path.size() >= n && path.compare(path.size() - n, n, suffix) == 0;
}

}  // namespace dorv::detail
