// The controller's timer thread on its own: due order, actions added from inside an action, and
// what its end does to actions that wait or run.
#include "app/dictation/timer_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace sonvar {
namespace {

using namespace std::chrono_literals;
using Clock = TimerThread::Clock;

// Every wait here ends at its event; the cap only bounds a failure.
constexpr auto kCap = 60s;

struct Ran {
    int id;
    Clock::duration after;
};

TEST(TimerThreadTest, ActionsRunInDueOrderNoEarlierThanTheirDelay) {
    TimerThread timer;
    std::mutex mutex;
    std::vector<Ran> ran;
    std::promise<void> all_ran;
    const auto start = Clock::now();
    // Added latest first: each earlier one must wake the sleeping thread before its time.
    const std::vector<std::pair<int, Clock::duration>> plan = {{3, 300ms}, {2, 200ms}, {1, 100ms}, {0, 0ms}};
    for (const auto& [id, delay] : plan) {
        ASSERT_TRUE(timer.run_after(delay, [&, id = id] {
            const std::lock_guard lock(mutex);
            ran.push_back({id, Clock::now() - start});
            if (ran.size() == 4) all_ran.set_value();
        }));
    }
    ASSERT_EQ(all_ran.get_future().wait_for(kCap), std::future_status::ready);
    const std::lock_guard lock(mutex);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ran[static_cast<std::size_t>(i)].id, i);
        EXPECT_GE(ran[static_cast<std::size_t>(i)].after, i * 100ms);
    }
    EXPECT_EQ(timer.waiting(), 0u);
}

TEST(TimerThreadTest, AnActionCanAddAnother) {
    TimerThread timer;
    std::promise<int> second;
    ASSERT_TRUE(timer.run_after(0ms, [&] { EXPECT_TRUE(timer.run_after(10ms, [&] { second.set_value(2); })); }));
    auto result = second.get_future();
    ASSERT_EQ(result.wait_for(kCap), std::future_status::ready);
    EXPECT_EQ(result.get(), 2);
}

// The end of the timer (for the process's timer: the end of the process) does not wait for what
// is due later: those actions are released unrun, with what they hold.
TEST(TimerThreadTest, ItsEndReleasesWaitingActionsUnrun) {
    auto held = std::make_shared<int>(0);
    std::atomic<bool> ran = false;
    {
        TimerThread timer;
        ASSERT_TRUE(timer.run_after(1h, [&ran, held] { ran = true; }));
        ASSERT_TRUE(timer.run_after(2h, [&ran, held] { ran = true; }));
        EXPECT_EQ(held.use_count(), 3);
        EXPECT_EQ(timer.waiting(), 2u);
    }
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(held.use_count(), 1);
}

// An action that is running when the timer ends finishes before the timer is gone.
TEST(TimerThreadTest, ItsEndWaitsForTheRunningAction) {
    auto timer = std::make_unique<TimerThread>();
    std::promise<void> started;
    std::promise<void> go_on;
    std::atomic<bool> finished = false;
    ASSERT_TRUE(timer->run_after(0ms, [&] {
        started.set_value();
        go_on.get_future().wait();
        finished = true;
    }));
    ASSERT_EQ(started.get_future().wait_for(kCap), std::future_status::ready);
    std::future<void> ended = std::async(std::launch::async, [&] { timer.reset(); });
    go_on.set_value();
    ASSERT_EQ(ended.wait_for(kCap), std::future_status::ready);
    EXPECT_TRUE(finished.load());
}

// Stopping (the end of the process, for the process's timer) keeps what waits unrun and
// unreleased, and refuses what comes later.
TEST(TimerThreadTest, StopKeepsWaitingActionsUnrunAndRefusesNewOnes) {
    auto held = std::make_shared<int>(0);
    std::atomic<bool> ran = false;
    TimerThread timer;
    std::promise<void> first;
    ASSERT_TRUE(timer.run_after(0ms, [&] { first.set_value(); }));
    ASSERT_EQ(first.get_future().wait_for(kCap), std::future_status::ready);  // the thread runs
    ASSERT_TRUE(timer.run_after(1h, [&ran, held] { ran = true; }));
    timer.stop();
    EXPECT_FALSE(timer.run_after(0ms, [&ran] { ran = true; }));
    EXPECT_EQ(timer.waiting(), 1u);
    EXPECT_EQ(held.use_count(), 2);
    EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace sonvar
