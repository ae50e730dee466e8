/*
 * Passes pieces through a ring of blocks from one producer to several stages. submit() publishes a
 * piece by raising a shared count; each stage follows with its own count, and block() holds the
 * producer back until the slowest stage has freed the slot. One mutex guards the counts and
 * lengths, while the stages themselves run outside it.
 */
#include "core/download/block_pipeline.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace sonvar {

BlockPipeline::BlockPipeline(std::vector<Stage> stages)
    : storage_(kBlocks * kBlockSize), lengths_(kBlocks, 0), workers_(stages.size()) {
    for (std::size_t i = 0; i < stages.size(); ++i) {
        workers_[i].stage = std::move(stages[i]);
    }
    // The vector never grows again: each thread keeps a reference to its worker.
    for (Worker& worker : workers_) {
        try {
            worker.thread = std::thread([this, &worker] { run(worker); });
        } catch (const std::system_error&) {
            // No thread to spare: this stage runs inside submit().
        }
    }
}

BlockPipeline::~BlockPipeline() {
    {
        // Set under the mutex so that a worker cannot miss it between testing its condition and
        // going to sleep. The threads must be joined before the members they use are destroyed.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    for (Worker& worker : workers_) {
        if (worker.thread.joinable()) {
            worker.thread.join();
        }
    }
}

std::size_t BlockPipeline::slowest() const {
    // The caller must hold mutex_. Without stages this returns submitted_, so block() never waits.
    std::size_t least = submitted_;
    for (const Worker& worker : workers_) {
        least = std::min(least, worker.consumed);
    }
    return least;
}

std::span<char> BlockPipeline::block() {
    std::unique_lock lock(mutex_);
    // With 9 pieces submitted and the slowest stage at 1, the difference is 8 and the producer
    // waits; once that stage reaches 2, slot 9 % 8 = 1 is free.
    progress_.wait(lock, [this] { return submitted_ - slowest() < kBlocks; });
    return {storage_.data() + (submitted_ % kBlocks) * kBlockSize, kBlockSize};
}

void BlockPipeline::submit(std::size_t length) {
    // Gives the same block the producer filled, since submitted_ has not moved yet. A length above
    // kBlockSize is cut to it.
    const std::span<char> filled = block().first(std::min(length, kBlockSize));
    {
        std::lock_guard lock(mutex_);
        lengths_[submitted_ % kBlocks] = filled.size();
        ++submitted_;
    }
    work_.notify_all();
    for (Worker& worker : workers_) {
        if (!worker.thread.joinable()) {
            const bool handled = consume(worker, filled);
            std::lock_guard lock(mutex_);
            ++worker.consumed;
            worker.succeeded += handled ? 1 : 0;
        }
    }
}

std::expected<void, std::string> BlockPipeline::wait_for(std::size_t stage) {
    std::unique_lock lock(mutex_);
    Worker& worker = workers_.at(stage);
    // A stage records its failure before it raises `consumed` under the mutex, so once the counts
    // match, `failed` and `failure` can be read here.
    progress_.wait(lock, [&] { return worker.consumed == submitted_; });
    if (worker.failed) {
        return std::unexpected(worker.failure);
    }
    return {};
}

void BlockPipeline::run(Worker& worker) {
    std::unique_lock lock(mutex_);
    while (true) {
        work_.wait(lock, [&] { return worker.consumed < submitted_ || stopping_; });
        // Tested before taking a piece, so queued pieces are dropped on destruction.
        if (stopping_) {
            return;
        }
        const std::size_t slot = worker.consumed % kBlocks;
        const std::span<const char> piece(storage_.data() + slot * kBlockSize, lengths_[slot]);
        // The slot cannot be refilled while unlocked, because `consumed` rises only after the
        // stage returns.
        lock.unlock();
        const bool handled = consume(worker, piece);
        lock.lock();
        ++worker.consumed;
        worker.succeeded += handled ? 1 : 0;
        progress_.notify_all();
    }
}

std::size_t BlockPipeline::succeeded(std::size_t stage) const {
    std::lock_guard lock(mutex_);
    return workers_.at(stage).succeeded;
}

bool BlockPipeline::failed(std::size_t stage) const {
    std::lock_guard lock(mutex_);
    const Worker& worker = workers_.at(stage);
    // Worked out from the counts because `worker.failed` is written without the mutex. After a
    // failure `succeeded` stands still: 3 succeeded of 5 consumed means piece 3 failed.
    return worker.succeeded < worker.consumed;
}

// Runs outside the lock. `failed` and `failure` belong to the stage's own thread; others read
// `failure` only after a wait_for, which orders it before them.
bool BlockPipeline::consume(Worker& worker, std::span<const char> piece) {
    // A failed stage still has its pieces counted as consumed, so it never blocks the producer or
    // the other stages.
    if (worker.failed) {
        return false;
    }
    if (auto done = worker.stage(piece); !done) {
        worker.failure = std::move(done.error());
        worker.failed = true;
        return false;
    }
    return true;
}

}  // namespace sonvar
