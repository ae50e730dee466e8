#include "app/dictation/timer_thread.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace sonvar {

TimerThread::~TimerThread() {
    stop();
    std::vector<Entry> dropped;
    {
        const std::lock_guard lock(mutex_);
        dropped = std::move(queue_);
    }
    // `dropped` goes here, off the lock: an action's captures may be the last owners of state
    // whose destructors take locks of their own.
}

void TimerThread::stop() {
    std::thread ending;
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        ending = std::move(thread_);
    }
    wake_.notify_all();
    if (ending.joinable()) {
        if (ending.get_id() == std::this_thread::get_id()) {
            ending.detach();  // stopped by one of its own actions: it returns after this one
        } else {
            ending.join();
        }
    }
}

bool TimerThread::later(const Entry& a, const Entry& b) { return a.due != b.due ? a.due > b.due : a.order > b.order; }

bool TimerThread::run_after(Clock::duration delay, Action action) {
    const Clock::time_point due = Clock::now() + delay;
    bool earliest = false;
    {
        const std::lock_guard lock(mutex_);
        if (stopping_) return false;
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([this] { run(); });
            } catch (const std::system_error&) {
                return false;
            }
        }
        queue_.push_back(Entry{.due = due, .order = added_++, .action = std::move(action)});
        std::push_heap(queue_.begin(), queue_.end(), &TimerThread::later);
        earliest = queue_.front().order == added_ - 1;
    }
    if (earliest) wake_.notify_one();
    return true;
}

std::size_t TimerThread::waiting() const {
    const std::lock_guard lock(mutex_);
    return queue_.size();
}

void TimerThread::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (queue_.empty()) {
            wake_.wait(lock);
            continue;
        }
        // Woken early by a signal, a spurious wake-up or an earlier action: the loop looks again
        // and sleeps for whatever remains.
        if (const Clock::time_point due = queue_.front().due; Clock::now() < due) {
            wake_.wait_until(lock, due);
            continue;
        }
        std::pop_heap(queue_.begin(), queue_.end(), &TimerThread::later);
        Action action = std::move(queue_.back().action);
        queue_.pop_back();
        lock.unlock();
        action();
        action = nullptr;  // its captures are released before the lock is taken again
        lock.lock();
    }
}

namespace {

// Stops the process's timer when static objects are destroyed at the end of the process.
struct StopAtExit {
    TimerThread& timer;
    ~StopAtExit() { timer.stop(); }
};

}  // namespace

TimerThread& dictation_timers() {
    // Never destroyed: its waiting actions hold the app, whose loaded model must not be freed
    // while the libraries' own static objects are being destroyed.
    static TimerThread* const timers = new TimerThread;
    static const StopAtExit stop_at_exit{*timers};
    return *timers;
}

}  // namespace sonvar
