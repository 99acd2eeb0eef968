// Whole files in and out for every reader and writer: one way to read a
// file's bytes and one way to replace a file, with the system's reason for
// a failure (strerror) in the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace tn {

// A run of bytes to write.
struct ByteSpan {
    const uint8_t* data;
    size_t size;
};

// How a writer's failures begin; " (<the system's reason>)" follows.
struct WriteMessages {
    std::string open;   // the file cannot be created: "cannot open for writing: PATH"
    std::string write;  // writing, flushing or renaming failed: "write failed: PATH"
};

// Refuses an input that is a device or a socket (a link to /dev/zero would
// be read until memory runs out): "PATH: not a regular file (a character
// device); korvane reads files and pipes". Paths that cannot be examined
// pass, for the reader to report.
void refuse_device_input(const std::string& path);

// The most bytes read from a pipe; beyond it the read is refused.
inline constexpr uint64_t kMaxPipeBytes = uint64_t{4} << 30;

// Replaces the file at path by the spans' bytes, in order, so that a reader
// never sees a half-written file and a failure leaves the old file whole:
// - a symbolic link is followed and its target replaced (the link stays);
// - a regular file (or none yet) is written to a new temporary file in the
//   same folder, flushed to the disk (fsync), then renamed over the target;
//   an existing file's permission bits carry over, a new one gets 0666
//   less the umask;
// - an existing file that is not regular (a device, a pipe) is written in
//   place.
// Throws std::runtime_error(messages.open + " (reason)") when the file
// cannot be created, std::runtime_error(messages.write + " (reason)") when
// writing, flushing, closing or renaming fails; the temporary file is
// removed then.
void replace_file(const std::string& path, const std::vector<ByteSpan>& spans, const WriteMessages& messages);

// Whether replace_file could put a file at path, tried without touching it:
// 0 when a temporary file can be created (and is removed at once) in its
// folder, or an existing device or pipe there is writable; else the errno
// that says why not.
int replace_target_error(const std::string& path);

// Installs handlers for SIGINT, SIGTERM and SIGHUP (where the default
// action is set) that remove the temporary files replace_file is writing,
// then end the process by the same signal. For programs, not libraries.
void remove_temporary_files_on_signals();

// The whole file: a regular file to its stated size, anything else (a
// pipe) to its end. Throws std::runtime_error "PATH: cannot open (reason)"
// or "PATH: cannot read (reason)".
std::vector<uint8_t> read_file(const std::string& path);

// The rest of an opened stream, read in blocks (a character iterator costs
// a call per byte); the stream's state tells of read errors.
std::string read_rest(std::istream& in);

}  // namespace tn
