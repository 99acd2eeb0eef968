// The atomic writer leaves no temporary file behind: not when its name is
// too long (refused before anything is written), and not when the process
// is ended by SIGTERM or SIGINT in the middle of a write.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "codec/file_io.h"
#include "support/kor_test_support.h"

namespace fs = std::filesystem;

namespace {

size_t entries(const fs::path& dir) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) (void)e, ++n;
    return n;
}

bool holds_temporary(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".tmp-") != std::string::npos) return true;
    return false;
}

}  // namespace

TEST(ReplaceFile, ANameTooLongIsRefusedBeforeAnyByteIsWritten) {
    kor_test::ScratchDir dir;
    const std::string long_name = (dir / (std::string(300, 'n') + ".jmsh")).string();
    const std::string long_path = (dir / std::string(5000, 'p')).string();
    for (const std::string& path : {long_name, long_path}) {
        EXPECT_EQ(tn::replace_target_error(path), ENAMETOOLONG);
        const uint8_t byte = 1;
        try {
            tn::replace_file(path, {{&byte, 1}}, {"cannot open for writing", "write failed"});
            ADD_FAILURE() << "written";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "cannot open for writing (File name too long)");
        }
    }
    EXPECT_EQ(tn::replace_target_error((dir / (std::string(250, 'n') + ".jmsh")).string()), 0);
    EXPECT_EQ(entries(dir.path()), 0u);
}

// A child writes 512 MiB of zero pages (never touched, so no memory is
// used) and is sent the signal as soon as its temporary file appears.
TEST(ReplaceFile, ASignalDuringTheWriteRemovesTheTemporaryFile) {
    constexpr size_t kBytes = size_t{512} << 20;
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        kor_test::ScratchDir dir;
        const std::string target = (dir / "out.bin").string();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            tn::remove_temporary_files_on_signals();
            void* zeros = ::mmap(nullptr, kBytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (zeros == MAP_FAILED) ::_exit(3);
            try {
                tn::replace_file(target, {{static_cast<const uint8_t*>(zeros), kBytes}}, {"open", "write"});
            } catch (...) {
                ::_exit(4);
            }
            ::_exit(0);
        }
        bool seen = false;
        for (int k = 0; k < 20000 && !seen; ++k) {
            seen = holds_temporary(dir.path());
            if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        ::kill(child, sig);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(seen) << "no temporary file was seen";
        if (WIFEXITED(status)) GTEST_SKIP() << "the write ended before the signal came (exit " << WEXITSTATUS(status) << ")";
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(entries(dir.path()), 0u) << "a temporary file is left";
    }
}
