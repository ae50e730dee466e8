// A byte stream produced on one thread and consumed, in order, by several stages that each run
// on a thread of their own: a download writes a piece to disk and hashes it while the next piece
// arrives, so the slowest stage, not the sum of them, sets the pace.
//
//   BlockPipeline pipeline({write_to_file, hash});
//   while (...) {
//       std::span<char> block = pipeline.block();  // waits while every block is still in use
//       const std::size_t n = fill(block);
//       pipeline.submit(n);                        // each stage sees these n bytes, in order
//   }
//   auto written = pipeline.wait_for(0);           // the first stage has seen everything
//
// Memory: kBlocks blocks of kBlockSize bytes (zero-filled), whatever the length of the stream;
// a block is reused once every stage is done with it. A stage whose thread cannot be started
// runs inside submit() instead: slower, same result.
//
// Thread-safety: one producer thread calls block/submit/wait_for. Each stage is called from one
// thread at a time, in submission order. Objects a stage uses must outlive the pipeline (declare
// them before it) or be used only after a wait_for of that stage.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace sonvar {

class BlockPipeline {
public:
    static constexpr std::size_t kBlockSize = 262'144;
    static constexpr std::size_t kBlocks = 8;

    // Called with each submitted piece. After its first failure a stage is called no more; the
    // failure is what wait_for reports.
    using Stage = std::function<std::expected<void, std::string>(std::span<const char>)>;

    explicit BlockPipeline(std::vector<Stage> stages);
    BlockPipeline(const BlockPipeline&) = delete;
    BlockPipeline& operator=(const BlockPipeline&) = delete;
    // Stages see nothing more that is still queued; their threads are joined.
    ~BlockPipeline();

    // The block to fill next (kBlockSize bytes); the same one until it is submitted.
    [[nodiscard]] std::span<char> block();
    // Hands the first `length` bytes of the current block to every stage.
    void submit(std::size_t length);
    // Waits until `stage` has taken every submitted piece; gives its first failure, if any.
    [[nodiscard]] std::expected<void, std::string> wait_for(std::size_t stage);
    // How many pieces `stage` has handled successfully so far (pieces are numbered from 0 in
    // submission order), and whether it has failed; without waiting.
    [[nodiscard]] std::size_t succeeded(std::size_t stage) const;
    [[nodiscard]] bool failed(std::size_t stage) const;

private:
    struct Worker {
        Stage stage;
        std::size_t consumed = 0;   // pieces taken so far
        std::size_t succeeded = 0;  // of those, handled without failure
        std::string failure;        // empty while it succeeds
        bool failed = false;
        std::thread thread;  // not joinable: the stage runs inside submit()
    };

    void run(Worker& worker);
    bool consume(Worker& worker, std::span<const char> piece);
    [[nodiscard]] std::size_t slowest() const;

    std::vector<char> storage_;
    std::vector<std::size_t> lengths_;
    std::vector<Worker> workers_;

    // Pieces are numbered from 0; piece i lives in block i % kBlocks. The producer may fill piece
    // `submitted_` once the slowest stage has taken piece `submitted_ - kBlocks`.
    mutable std::mutex mutex_;
    std::condition_variable work_;      // stages wait for a piece
    std::condition_variable progress_;  // the producer waits for a stage
    std::size_t submitted_ = 0;
    bool stopping_ = false;
};

}  // namespace sonvar
