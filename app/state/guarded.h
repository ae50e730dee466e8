// A value and the one lock that guards it. `with` runs a function on the value under the lock;
// nothing else reaches the value.
#pragma once

#include <mutex>
#include <utility>

namespace sonvar {

template <typename T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    template <typename F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(value_);
    }

private:
    std::mutex mutex_;
    T value_;
};

}  // namespace sonvar
