// Progress of long stages. While a ProgressWatch is alive (and enabled: the
// run's -v), a watcher thread prints "TAG still working, N s: STATUS" every
// period (10 s by default), so a stage that runs for minutes is never
// silent; STATUS is what the stage last said it was doing through
// progress_status ("repair round 3", "interface-fit", ...), empty at the
// start of each watch. The stage's own lines are unchanged.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "pool/log.h"

namespace tn {

namespace detail {
struct ProgressStatus {
    std::mutex mutex;
    std::string text;
};
inline ProgressStatus& progress_status_record() {
    static ProgressStatus status;
    return status;
}
}  // namespace detail

// What the running stage is doing now (any thread).
inline void progress_status(const std::string& text) {
    detail::ProgressStatus& s = detail::progress_status_record();
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.text = text;
}

class ProgressWatch {
public:
    ProgressWatch(const char* tag, bool enabled, std::chrono::milliseconds period = std::chrono::seconds(10))
        : tag_(tag), period_(period), start_(std::chrono::steady_clock::now()) {
        if (!enabled) return;
        progress_status("");
        thread_ = std::thread([this] { watch(); });
    }
    ~ProgressWatch() {
        if (!thread_.joinable()) return;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    ProgressWatch(const ProgressWatch&) = delete;
    ProgressWatch& operator=(const ProgressWatch&) = delete;

private:
    void watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        auto next = start_ + period_;
        while (!wake_.wait_until(lock, next, [this] { return stop_; })) {
            std::string status;
            {
                detail::ProgressStatus& s = detail::progress_status_record();
                const std::lock_guard<std::mutex> status_lock(s.mutex);
                status = s.text;
            }
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
            log_fprintf(stderr, "%s still working, %.0f s%s%s\n", tag_.c_str(), seconds,
                        status.empty() ? "" : ": ", status.c_str());
            next += period_;
        }
    }

    std::string tag_;
    std::chrono::milliseconds period_;
    std::chrono::steady_clock::time_point start_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace tn
