// Runs another program (a peer mesher, or korvane itself) to completion with
// its output discarded, and reports its exit, wall and processor time and
// peak resident set, from wait4's usage of that child alone.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/support/process_cpu.h"
#include "bench/support/process_peak.h"

extern char** environ;

namespace kor_bench {

struct ProgramRun {
    int status = -1;  // exit code, 128 + signal, or -1 when it did not start
    double wall_s = 0;
    double cpu_s = 0;  // user + system
    double peak_mb = 0;
};

// argv[0] is a path; dir, when not empty, is the child's working folder.
inline ProgramRun run_program(const std::vector<std::string>& argv, const std::string& dir = "") {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    ProgramRun run;
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
        struct rusage usage {};
        int status = 0;
        wait4(pid, &status, 0, &usage);
        run.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        run.cpu_s = 1e-3 * cpu_ms(usage);
        run.peak_mb = peak_mib(usage);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    return run;
}

}  // namespace kor_bench
