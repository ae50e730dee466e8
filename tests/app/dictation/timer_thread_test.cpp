// The controller's timer thread on its own: due order, actions added from inside an action, and
// what its end does to actions that wait or run.
#include "app/dictation/timer_thread.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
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

// Whether the kernel has the thread `tid` of this process asleep (state S: blocked in a wait).
// Reads into a buffer on the stack: the caller polls it while another thread is being watched.
bool thread_asleep(pid_t tid) {
    std::array<char, 64> path{};
    std::snprintf(path.data(), path.size(), "/proc/self/task/%d/stat", static_cast<int>(tid));
    const int fd = ::open(path.data(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::array<char, 512> stat{};
    const ssize_t n = ::read(fd, stat.data(), stat.size() - 1);
    ::close(fd);
    if (n <= 0) return false;
    // "tid (name) S ...": the state follows the last closing bracket (a name may hold brackets).
    const std::string_view line(stat.data(), static_cast<std::size_t>(n));
    const auto close = line.rfind(')');
    return close != std::string_view::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// An action that is running when the timer ends finishes before the timer is gone. The action
// goes on only once the thread that ends the timer has either fallen asleep (waiting, as it must,
// for the action) or come back from the end: an end that does not wait comes back first, every
// time, and finds the action unfinished.
TEST(TimerThreadTest, ItsEndWaitsForTheRunningAction) {
    // In place, so that a thread the end failed to wait for meets a destroyed timer, not freed memory.
    std::optional<TimerThread> timer;
    timer.emplace();
    std::promise<void> started;
    std::promise<pid_t> ender;
    std::future<pid_t> ender_id = ender.get_future();
    std::atomic<bool> came_back = false;
    std::atomic<bool> finished = false;
    std::atomic<bool> gave_up = false;
    ASSERT_TRUE(timer->run_after(0ms, [&] {
        started.set_value();
        if (ender_id.wait_for(kCap) != std::future_status::ready) {
            gave_up = true;
            return;
        }
        const pid_t tid = ender_id.get();
        const auto cap = Clock::now() + kCap;
        while (!came_back.load() && !thread_asleep(tid)) {
            if (Clock::now() > cap) {
                gave_up = true;
                return;
            }
            std::this_thread::yield();
        }
        finished = true;
    }));
    ASSERT_EQ(started.get_future().wait_for(kCap), std::future_status::ready);
    std::atomic<bool> finished_at_the_end = false;
    std::future<void> ended = std::async(std::launch::async, [&] {
        ender.set_value(::gettid());
        timer.reset();
        finished_at_the_end = finished.load();
        came_back = true;
    });
    ASSERT_EQ(ended.wait_for(kCap), std::future_status::ready);
    EXPECT_FALSE(gave_up.load());
    EXPECT_TRUE(finished_at_the_end.load()) << "the timer was gone while its action still ran";
    // An end that did not wait leaves the action running on this case's variables.
    const auto cap = Clock::now() + kCap;
    while (!finished.load() && !gave_up.load() && Clock::now() < cap) std::this_thread::yield();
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
