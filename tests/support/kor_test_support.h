// Helpers every test program shares: running the korvane program (or any
// command) in a scratch folder and reading what it printed, scratch folders,
// and the paths of the sample data that tests use when the machine has it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kor_test {

// The line korvane prints after a command-line error, under that error's line.
inline const std::string kOptionsHint = "korvane -h lists the options\n";

struct RunResult {
    int exit_code = -1;  // the program's exit status; 128 + signal when killed
    std::string out;     // everything it wrote to standard output
    std::string err;     // everything it wrote to standard error
};

// A fresh empty folder below the system temp folder, removed on destruction.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Runs argv[0] with the given arguments in `cwd` (no shell), with `env`
// entries ("NAME=VALUE", or "NAME" to remove it) applied on top of the
// current environment, and an empty standard input.
RunResult run_command(const std::vector<std::string>& argv,
                      const std::filesystem::path& cwd = std::filesystem::current_path(),
                      const std::vector<std::string>& env = {});

// Runs the korvane program built with these tests.
RunResult run_korvane(const std::vector<std::string>& args,
                      const std::filesystem::path& cwd = std::filesystem::current_path(),
                      const std::vector<std::string>& env = {});

// Runs python3 (the system one, with numpy, scipy and nibabel) on a script.
RunResult run_python(const std::string& script, const std::vector<std::string>& args = {},
                     const std::filesystem::path& cwd = std::filesystem::current_path());

// Path of a file of the shared sample data (shared/data/<rel>), of the
// tests' own fixtures (tests/data/<rel>), or of a file that a Debian
// package installs; empty when the file is absent.
std::filesystem::path shared_data(const std::string& rel);
std::filesystem::path test_data(const std::string& rel);

// The tests' source folder (tests/), absolute: __FILE__ may be relative
// (compiler caches rewrite paths), so folders beside a test come from here.
std::filesystem::path tests_dir();
std::filesystem::path system_file(const std::string& abs);

std::string read_file(const std::filesystem::path& p);

// text with a line break after every `width` characters but the last ones
// (a base64 payload as some writers wrap it).
std::string break_lines(const std::string& text, size_t width);

// Hands fn the bytes of every file of a fuzz corpus folder, each under a
// trace naming the file; returns how many files there were.
size_t replay_corpus(const std::filesystem::path& folder, const std::function<void(const std::string& bytes)>& fn);

// True when the environment says CI=true.
bool under_ci();

// For one case of a table whose sample or peer is missing while the test goes
// on with the others: a failure under CI=true, a note otherwise.
void missing_case(const std::string& what);
void write_file(const std::filesystem::path& p, const std::string& bytes);

}  // namespace kor_test

// Skips the current test for a missing optional sample or peer; under
// CI=true, where every one of them is installed, the test fails instead, so
// a lost sample cannot turn a comparison into one that checks nothing.
#define KOR_SKIP_MISSING(what)                                                     \
    do {                                                                           \
        if (kor_test::under_ci()) FAIL() << what << " (required under CI=true)";   \
        GTEST_SKIP() << what;                                                      \
    } while (0)

// The one test of that rule: skips (fails under CI=true) unless cond holds.
// `what` names the missing sample or peer and may be a stream expression.
#define KOR_SKIP_UNLESS(cond, what)              \
    do {                                         \
        if (!(cond)) KOR_SKIP_MISSING(what);     \
    } while (0)

// Skips (or, under CI=true, fails) the current test when a sample file is absent.
#define KOR_REQUIRE_FILE(path_expr) KOR_SKIP_UNLESS(!(path_expr).empty(), "sample file not on this machine: " #path_expr)
