// The worker team kept across loops: many short loops in a row on one team
// (the way an iterative solver uses it) each run every index exactly once,
// on more than one thread; a throw reaches the caller and the team keeps
// working afterwards; a team of one thread runs in order on the caller; work
// set aside for the caller runs once on it beside the loop.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pool/team.h"

namespace tp = tn::pool;

namespace {

TEST(Team, ManyLoopsEachIndexOnceThenThrowAndRecover) {
    tp::Team team(4);
    ASSERT_EQ(team.threads(), 4);
    std::vector<std::atomic<int>> runs(777);
    std::set<std::thread::id> ids;
    std::mutex ids_mutex;
    // loops of 0, 1, a few and many indices, back to back
    for (int loop = 0; loop < 400; ++loop) {
        const uint64_t count = (uint64_t)(loop % 5 == 0 ? loop % 3 : 777);
        team.run(count, [&](uint64_t i) {
            runs[i]++;
            std::lock_guard<std::mutex> lock(ids_mutex);
            ids.insert(std::this_thread::get_id());
        });
    }
    int expect_each = 0;
    for (int loop = 0; loop < 400; ++loop) expect_each += loop % 5 == 0 ? 0 : 1;
    // indices 0 and 1 also ran in the short loops (counts 1 and 2)
    int short0 = 0, short1 = 0;
    for (int loop = 0; loop < 400; loop += 5) {
        short0 += loop % 3 >= 1;
        short1 += loop % 3 >= 2;
    }
    EXPECT_EQ(runs[0].load(), expect_each + short0);
    EXPECT_EQ(runs[1].load(), expect_each + short1);
    for (uint64_t i = 2; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), expect_each) << i;
    EXPECT_GT(ids.size(), 1u);

    // a throw reaches the caller; no index runs twice; the next loop is whole
    std::vector<std::atomic<int>> seen(1000);
    EXPECT_THROW(team.run(1000,
                          [&](uint64_t i) {
                              seen[i]++;
                              if (i == 500) throw std::runtime_error("x");
                          }),
                 std::runtime_error);
    for (auto& r : seen) EXPECT_LE(r.load(), 1);
    std::atomic<uint64_t> sum{0};
    team.run_ranges(1000, 64, [&](uint64_t b, uint64_t e) {
        for (uint64_t i = b; i < e; ++i) sum += i;
    });
    EXPECT_EQ(sum.load(), 999u * 1000u / 2u);
}

// A loop returns without waiting for workers that have not woken; one that
// wakes late must neither run the finished loop's calls (their state lives
// in the caller's frame, reused by the next loop) nor miss the next loop.
TEST(Team, LateWorkersNeverRunAFinishedLoop) {
    tp::Team team(8);
    for (int loop = 0; loop < 20000; ++loop) {
        std::atomic<int> hits[4] = {0, 0, 0, 0};
        const uint64_t count = 2 + uint64_t(loop % 3);
        team.run(count, [&](uint64_t i) { hits[i].fetch_add(1); });
        for (uint64_t i = 0; i < 4; ++i)
            ASSERT_EQ(hits[i].load(), i < count ? 1 : 0) << "loop " << loop << " index " << i;
    }
}

// The caller's own work beside a loop: once, on the caller, for loops of
// fewer indices than threads, uneven shares and many indices, on one
// thread and eight; every index still runs once. A throw from it reaches
// the caller, and the team runs the next loop whole.
TEST(Team, AsideRunsOnceOnTheCallerBesideTheLoop) {
    const auto self = std::this_thread::get_id();
    for (int threads : {1, 8}) {
        tp::Team team(threads);
        for (uint64_t count : {0u, 1u, 3u, 7u, 8u, 9u, 1000u}) {
            SCOPED_TRACE("threads " + std::to_string(threads) + " count " + std::to_string(count));
            std::vector<std::atomic<int>> runs(count);
            int asides = 0;
            bool aside_on_caller = false;
            team.run_ranges_aside(
                count, 3,
                [&](uint64_t b, uint64_t e) {
                    for (uint64_t i = b; i < e; ++i) runs[i]++;
                },
                [&] {
                    ++asides;
                    aside_on_caller = std::this_thread::get_id() == self;
                });
            EXPECT_EQ(asides, 1);
            EXPECT_TRUE(aside_on_caller);
            for (uint64_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
        }
        std::vector<std::atomic<int>> seen(500);
        EXPECT_THROW(team.run_aside(
                         500, [&](uint64_t i) { seen[i]++; }, [] { throw std::runtime_error("aside"); }),
                     std::runtime_error);
        for (auto& r : seen) EXPECT_LE(r.load(), 1);
        std::atomic<uint64_t> sum{0};
        team.run(1000, [&](uint64_t i) { sum += i; });
        EXPECT_EQ(sum.load(), 999u * 1000u / 2u);
    }
}

TEST(Team, OneThreadRunsInOrderOnTheCaller) {
    tp::Team team(1);
    EXPECT_EQ(team.threads(), 1);
    std::vector<uint64_t> order;
    const auto self = std::this_thread::get_id();
    team.run_ranges(10, 3, [&](uint64_t b, uint64_t e) {
        EXPECT_EQ(std::this_thread::get_id(), self);
        for (uint64_t i = b; i < e; ++i) order.push_back(i);
    });
    std::vector<uint64_t> want(10);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(order, want);
}

}  // namespace
