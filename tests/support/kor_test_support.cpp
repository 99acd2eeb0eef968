/*
 * Runs external programs for the tests, finds sample files and reads or writes small files.
 * run_korvane and run_python only build an argument list for run_command, which sends the child's
 * output to files in a ScratchDir and reads them back once it has ended. The sample lookups report
 * an absent file as an empty path, and under_ci decides whether missing_case records a failure or
 * prints a note.
 */
#include "support/kor_test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kor_test {
namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path p = fs::temp_directory_path() / ("korvane-test-" + std::to_string(rd()));
        std::error_code ec;
        // False without an error means the name already exists, so another is tried; the folder
        // kept is always one created here, which the destructor may remove.
        if (fs::create_directory(p, ec)) {
            path_ = p;
            return;
        }
    }
    throw std::runtime_error("cannot create a scratch folder");
}

ScratchDir::~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// A file that cannot be opened gives an empty string, like an empty file.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string break_lines(const std::string& text, size_t width) {
    std::string out;
    // Width 4 turns "abcdefghij" into "abcd", "efgh", "ij". The width must not be 0, or i would
    // never advance.
    for (size_t i = 0; i < text.size(); i += width) {
        if (i > 0) out += '\n';
        out.append(text, i, width);
    }
    return out;
}

size_t replay_corpus(const fs::path& folder, const std::function<void(const std::string& bytes)>& fn) {
    size_t seen = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string bytes = read_file(e.path());
        SCOPED_TRACE(e.path().filename().string());
        fn(bytes);
        ++seen;
    }
    return seen;
}

void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

static std::vector<std::string> merged_environment(const std::vector<std::string>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const std::string& change : changes) {
        std::string name = change.substr(0, change.find('='));
        // Comparing with the "=" included keeps a change to CI from removing a variable such as
        // CI_JOB.
        std::erase_if(env, [&](const std::string& kv) {
            return kv.compare(0, name.size() + 1, name + "=") == 0;
        });
        if (change.find('=') != std::string::npos) env.push_back(change);
    }
    return env;
}

RunResult run_command(const std::vector<std::string>& argv, const fs::path& cwd,
                      const std::vector<std::string>& env_changes) {
    // Files instead of pipes let the child write any amount with nobody reading meanwhile. The
    // folder must live until both are read below.
    ScratchDir io;
    const fs::path out_path = io / "stdout", err_path = io / "stderr";
    std::vector<std::string> env = merged_environment(env_changes);
    // These point into the strings of argv and env, which must stay unchanged until the spawn.
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Actions run in order, so the output files are opened before the folder changes.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    RunResult r;
    // The error number comes back as the result, not in errno; exit_code stays -1 and err tells
    // why.
    if (rc != 0) {
        r.err = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
        return r;
    }
    int status = 0;
    // A signal can interrupt the wait before the child ends, so it is repeated.
    while (waitpid(pid, &status, 0) < 0) {
    }
    // A child killed by signal 9 gives 137.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

RunResult run_korvane(const std::vector<std::string>& args, const fs::path& cwd,
                      const std::vector<std::string>& env) {
#ifdef KORVANE_EXE
    std::vector<std::string> argv{KORVANE_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, cwd, env);
#else
    (void)args; (void)cwd; (void)env;
    throw std::runtime_error("the korvane program is not built");
#endif
}

RunResult run_python(const std::string& script, const std::vector<std::string>& args,
                     const fs::path& cwd) {
    std::vector<std::string> argv{KOR_PYTHON, "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, cwd);
}

static fs::path if_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) ? p : fs::path();
}

bool under_ci() {
    const char* ci = std::getenv("CI");
    // Only the exact text "true" counts; CI=1 does not.
    return ci != nullptr && std::string(ci) == "true";
}

void missing_case(const std::string& what) {
    if (under_ci())
        ADD_FAILURE() << what << " (required under CI=true)";
    else
        std::fprintf(stderr, "[   NOTE   ] not on this machine, case left out: %s\n", what.c_str());
}

fs::path shared_data(const std::string& rel) { return if_exists(fs::path(KOR_SHARED_DATA) / rel); }
fs::path test_data(const std::string& rel) { return if_exists(fs::path(KOR_TEST_DATA) / rel); }
fs::path tests_dir() { return fs::path(KOR_TESTS_DIR); }
fs::path system_file(const std::string& abs) { return if_exists(fs::path(abs)); }

}  // namespace kor_test
