// Whole-file input and atomic replacement. A replaced file goes through a
// temporary file beside it: rename() within one folder swaps the new
// contents in at once, and the fsync before it keeps a crash from leaving
// the new name on contents that never reached the disk. The temporary files
// being written are known to a signal handler that removes them on SIGINT,
// SIGTERM and SIGHUP before the process ends by the signal.
#include "codec/file_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <istream>
#include <stdexcept>

#include "pool/fresh_array.h"

namespace tn {
namespace {

[[noreturn]] void fail(const std::string& head, int err) {
    throw std::runtime_error(head + " (" + std::strerror(err) + ")");
}

// Where a file for path goes.
struct Target {
    std::filesystem::path file;           // path with a symbolic link resolved
    std::filesystem::file_status status;  // of file
    bool in_place = false;                // an existing non-regular file, or no path
};

Target target_of(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    Target t;
    t.file = path;
    if (fs::is_symlink(fs::symlink_status(t.file, ec))) {
        fs::path resolved = fs::weakly_canonical(t.file, ec);
        if (!ec) t.file = resolved;
    }
    t.status = fs::status(t.file, ec);
    t.in_place = path.empty() || (fs::exists(t.status) && !fs::is_regular_file(t.status));
    return t;
}

// The temporary files being written, for the signal handler to remove:
// fixed slots that it reads without locks or allocation. A slot is free
// (0), being filled (1) or names a file that may exist (2).
constexpr int kTempSlots = 64;
constexpr size_t kTempNameBytes = 4096;
// Every member initialised, so the table is constant-initialised (zero
// pages) instead of written slot by slot at start-up, a page fault each.
struct TempSlot {
    std::atomic<int> state{0};
    char name[kTempNameBytes]{};
};
constinit TempSlot g_temps[kTempSlots];

// The slot now holding name, or -1 when none is free (the file is then
// still written, only not removed on a signal).
int remember_temp(const std::string& name) {
    if (name.size() >= kTempNameBytes) return -1;
    for (int i = 0; i < kTempSlots; ++i) {
        int free_slot = 0;
        if (!g_temps[i].state.compare_exchange_strong(free_slot, 1)) continue;
        std::memcpy(g_temps[i].name, name.c_str(), name.size() + 1);
        g_temps[i].state.store(2);
        return i;
    }
    return -1;
}

void forget_temp(int slot) {
    if (slot >= 0) g_temps[slot].state.store(0);
}

// Async-signal-safe: unlink, signal and raise only.
extern "C" void remove_temps_and_die(int sig) {
    for (TempSlot& t : g_temps)
        if (t.state.load() == 2) ::unlink(t.name);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Creates a new, empty temporary file beside the target; returns its
// descriptor (and its name in tmp, remembered in *slot for the signal
// handler: registered before the file exists, so no moment leaves it
// unknown), or -1 with errno set.
int open_temp_beside(const std::filesystem::path& target, std::string& tmp, int* slot) {
    static std::atomic<uint64_t> counter{0};
    const std::filesystem::path dir = target.parent_path();
    // The temporary name stays within the file-name limit of the folder.
    const std::string base = target.filename().string().substr(0, 200);
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        const uint64_t salt = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        char tag[64];
        std::snprintf(tag, sizeof tag, ".tmp-%ld-%llu-%llx", static_cast<long>(::getpid()),
                      static_cast<unsigned long long>(counter.fetch_add(1)),
                      static_cast<unsigned long long>(salt & 0xffffff));
        tmp = (dir / ("." + base + tag)).string();
        *slot = remember_temp(tmp);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) break;
        const int err = errno;
        forget_temp(*slot);
        *slot = -1;
        errno = err;
        if (err != EEXIST) break;
    }
    return fd;
}

// ENAMETOOLONG when the file's name is longer than its folder allows, or
// the whole path longer than PATH_MAX; else 0. The temporary name is cut to
// fit, so only the final rename would find out, after all the work.
int name_length_error(const std::filesystem::path& file) {
    if (file.native().size() >= PATH_MAX) return ENAMETOOLONG;
    const std::string dir = file.has_parent_path() ? file.parent_path().string() : std::string(".");
    long most = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    if (most <= 0) most = NAME_MAX;
    return file.filename().native().size() > static_cast<size_t>(most) ? ENAMETOOLONG : 0;
}

// Writes every span to fd; 0, or the errno of the first failure.
int write_spans(int fd, const std::vector<ByteSpan>& spans) {
    for (const ByteSpan& s : spans) {
        const uint8_t* p = s.data;
        size_t left = s.size;
        while (left > 0) {
            const ssize_t w = ::write(fd, p, std::min<size_t>(left, size_t{1} << 30));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return w < 0 ? errno : EIO;
            p += w;
            left -= static_cast<size_t>(w);
        }
    }
    return 0;
}

}  // namespace

void replace_file(const std::string& path, const std::vector<ByteSpan>& spans, const WriteMessages& messages) {
    const Target target = target_of(path);
    if (target.in_place) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) fail(messages.open, errno);
        int err = write_spans(fd, spans);
        if (::close(fd) != 0 && err == 0) err = errno;
        if (err != 0) fail(messages.write, err);
        return;
    }
    if (const int err = name_length_error(target.file); err != 0) fail(messages.open, err);
    std::string tmp;
    int slot = -1;
    const int fd = open_temp_beside(target.file, tmp, &slot);
    if (fd < 0) fail(messages.open, errno);
    struct Forget {
        int slot;
        ~Forget() { forget_temp(slot); }
    } forget{slot};
    // A file that is replaced keeps its permission bits.
    struct stat old {};
    if (std::filesystem::exists(target.status) && ::stat(target.file.c_str(), &old) == 0)
        (void)::fchmod(fd, old.st_mode & 07777);
    int err = write_spans(fd, spans);
    // A file system that cannot sync (EINVAL, EROFS) has nothing to flush.
    if (err == 0 && ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(tmp.c_str(), target.file.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        fail(messages.write, err);
    }
}

int replace_target_error(const std::string& path) {
    const Target target = target_of(path);
    if (target.in_place) {
        if (path.empty()) return ENOENT;
        if (std::filesystem::is_directory(target.status)) return EISDIR;
        return ::access(path.c_str(), W_OK) == 0 ? 0 : errno;
    }
    if (const int err = name_length_error(target.file); err != 0) return err;
    std::string tmp;
    int slot = -1;
    const int fd = open_temp_beside(target.file, tmp, &slot);
    if (fd < 0) return errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    forget_temp(slot);
    return 0;
}

void remove_temporary_files_on_signals() {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;  // SIG_IGN stays
        struct sigaction act {};
        act.sa_handler = remove_temps_and_die;
        sigemptyset(&act.sa_mask);
        ::sigaction(sig, &act, nullptr);
    }
}

namespace {

// What a file that is neither regular, a folder nor a pipe is, or null.
const char* device_kind(mode_t mode) {
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return nullptr;
}

[[noreturn]] void fail_device(const std::string& path, const char* kind) {
    throw std::runtime_error(path + ": not a regular file (" + kind + "); korvane reads files and pipes");
}

}  // namespace

void refuse_device_input(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    if (const char* kind = device_kind(st.st_mode)) fail_device(path, kind);
}

std::string read_rest(std::istream& in) {
    std::string text;
    char block[65536];
    while (in.read(block, sizeof block) || in.gcount() > 0) text.append(block, static_cast<size_t>(in.gcount()));
    return text;
}

std::vector<uint8_t> read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(path + ": cannot open", errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail(path + ": cannot read", errno);
    if (S_ISDIR(st.st_mode)) fail(path + ": cannot read", EISDIR);
    if (const char* kind = device_kind(st.st_mode)) fail_device(path, kind);
    std::vector<uint8_t> bytes;
    if (S_ISREG(st.st_mode)) {
        // A regular file is read to its stated size.
        reserve_fresh(bytes, static_cast<uint64_t>(st.st_size));
        bytes.resize(static_cast<size_t>(st.st_size));
        size_t have = 0;
        while (have < bytes.size()) {
            const ssize_t r = ::read(fd, bytes.data() + have, bytes.size() - have);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) fail(path + ": cannot read", errno);
            if (r == 0) throw std::runtime_error(path + ": cannot read (the file ended early)");
            have += static_cast<size_t>(r);
        }
    } else {
        // Anything else (a pipe) is read to its end.
        uint8_t chunk[65536];
        for (;;) {
            const ssize_t r = ::read(fd, chunk, sizeof chunk);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) fail(path + ": cannot read", errno);
            if (r == 0) break;
            if (bytes.size() + static_cast<size_t>(r) > kMaxPipeBytes)
                throw std::runtime_error(path + ": more than 4 GiB from a pipe; give a regular file");
            bytes.insert(bytes.end(), chunk, chunk + r);
        }
    }
    return bytes;
}

}  // namespace tn
