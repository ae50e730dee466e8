// Delayed actions on one thread: each runs once, on that thread, when its delay has passed, in
// the order of their due times. A waiting action is an entry in a queue rather than a thread
// asleep, and the thread is woken early only when an earlier action is added.
//
// The dictation controller keeps its error resets and watchdogs here (dictation_timers): one
// thread for every pending timer of the process, however many dictations are started. At the
// end of the process that timer is stopped, not destroyed: its thread is joined, so no timer
// wakes up inside the process's own tear-down (its static destructors, the leak check), and the
// actions still waiting are kept unrun, so what they hold (the app and its loaded model) is not
// torn down then either.
//
// Thread-safety: run_after, waiting and stop may be called from any thread, actions included.
// Actions run without the timer's lock held; one that blocks holds up the ones due after it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace sonvar {

class TimerThread {
public:
    using Clock = std::chrono::steady_clock;
    using Action = std::move_only_function<void()>;

    TimerThread() = default;
    // Stops, then releases the waiting actions unrun. Not from one of its own actions.
    ~TimerThread();
    TimerThread(const TimerThread&) = delete;
    TimerThread& operator=(const TimerThread&) = delete;

    // Runs `action` once `delay` has passed (on the steady clock: changing the wall clock moves
    // nothing). The thread is started with the first action; false when it cannot be, and the
    // action is then released unrun.
    [[nodiscard]] bool run_after(Clock::duration delay, Action action);

    // Actions that have not started yet.
    [[nodiscard]] std::size_t waiting() const;

    // Ends the thread (an action that is running finishes first; called from an action, the
    // thread ends after it). The waiting actions stay queued, unrun and unreleased, and later
    // ones are refused.
    void stop();

private:
    struct Entry {
        Clock::time_point due;
        std::uint64_t order;  // equal due times run in the order they were added
        Action action;
    };
    static bool later(const Entry& a, const Entry& b);
    void run();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Entry> queue_;  // a heap, the earliest due first; guarded by mutex_
    std::uint64_t added_ = 0;   // guarded by mutex_
    bool stopping_ = false;     // guarded by mutex_
    std::thread thread_;        // guarded by mutex_; started with the first action, ended by stop
};

// The controller's timer, for the whole process: stopped at its end, never destroyed.
TimerThread& dictation_timers();

}  // namespace sonvar
