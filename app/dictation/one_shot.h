// A one-shot channel: exactly one value from a sender to a receiver. Dropping the sender without
// sending wakes the receiver with "no value", so a task discarded unrun cannot leave its waiter
// blocked forever.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace sonvar {

template <typename T>
class OneShot {
    struct Slot {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<T> value;
        bool closed = false;  // sent, or the sender is gone
    };

public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&&) noexcept = default;
        Sender(const Sender&) = delete;
        Sender& operator=(const Sender&) = delete;
        ~Sender() { close(); }

        // The value is dropped when nobody waits any more.
        void send(T value) {
            if (!slot_) return;
            {
                std::lock_guard lock(slot_->mutex);
                slot_->value = std::move(value);
                slot_->closed = true;
            }
            slot_->ready.notify_all();
            slot_.reset();
        }

    private:
        void close() {
            if (!slot_) return;
            {
                std::lock_guard lock(slot_->mutex);
                slot_->closed = true;
            }
            slot_->ready.notify_all();
            slot_.reset();
        }
        std::shared_ptr<Slot> slot_;
    };

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
        // Blocks until the value arrives or the sender is dropped without one.
        [[nodiscard]] std::optional<T> wait() {
            std::unique_lock lock(slot_->mutex);
            slot_->ready.wait(lock, [&] { return slot_->closed; });
            return std::move(slot_->value);
        }

    private:
        std::shared_ptr<Slot> slot_;
    };

    [[nodiscard]] static std::pair<Sender, Receiver> make() {
        auto slot = std::make_shared<Slot>();
        return {Sender(slot), Receiver(slot)};
    }
};

}  // namespace sonvar
