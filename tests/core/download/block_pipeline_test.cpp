/*
 * Drives a BlockPipeline with two stages that record what they are given. The caller fills the
 * span from block(), hands over its first n bytes with submit(n), and calls wait_for(stage) before
 * reading what that stage recorded. The recording variables are declared before the pipeline, so
 * they outlive the stages that refer to them.
 */
#include "core/download/block_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

namespace sonvar {
namespace {

// Pieces of every size from 0 to a whole block, many times round the ring of blocks.
TEST(BlockPipeline, EveryStageSeesTheWholeStreamInOrder) {
    std::mt19937 engine(7);
    std::string sent;
    std::string seen_by_first;
    std::string seen_by_second;
    {
        BlockPipeline pipeline({
            [&](std::span<const char> piece) -> std::expected<void, std::string> {
                seen_by_first.append(piece.data(), piece.size());
                return {};
            },
            [&](std::span<const char> piece) -> std::expected<void, std::string> {
                seen_by_second.append(piece.data(), piece.size());
                return {};
            },
        });
        const std::size_t sizes[] = {1, 0, BlockPipeline::kBlockSize, BlockPipeline::kBlockSize - 1, 4096};
        for (int i = 0; i < 40 * static_cast<int>(BlockPipeline::kBlocks); ++i) {
            const std::span<char> block = pipeline.block();
            ASSERT_EQ(block.size(), BlockPipeline::kBlockSize);
            // Every seventh piece has a random size below a full block, which keeps the five fixed
            // sizes from falling into a regular pattern.
            const std::size_t n = i % 7 == 6 ? engine() % BlockPipeline::kBlockSize : sizes[i % 5];
            for (std::size_t k = 0; k < n; ++k) block[k] = static_cast<char>(engine());
            // The copy is taken before submit(), while the block still belongs to the caller.
            sent.append(block.data(), n);
            pipeline.submit(n);
        }
        EXPECT_TRUE(pipeline.wait_for(0).has_value());
        EXPECT_TRUE(pipeline.wait_for(1).has_value());
        EXPECT_TRUE(seen_by_first == sent);
    }
    EXPECT_TRUE(seen_by_second == sent);
}

TEST(BlockPipeline, AFailedStageStopsAloneAndReportsItsFirstFailure) {
    int calls = 0;
    std::size_t other_bytes = 0;
    BlockPipeline pipeline({
        [&](std::span<const char>) -> std::expected<void, std::string> {
            ++calls;
            // A further call after the fifth would raise the count and could replace the message,
            // so "failure 5" and calls == 5 together show that the stage stopped.
            if (calls >= 5) return std::unexpected("failure " + std::to_string(calls));
            return {};
        },
        [&](std::span<const char> piece) -> std::expected<void, std::string> {
            other_bytes += piece.size();
            return {};
        },
    });
    for (int i = 0; i < 30; ++i) {
        std::memset(pipeline.block().data(), 'x', 10);
        pipeline.submit(10);
    }
    EXPECT_EQ(pipeline.wait_for(0).error(), "failure 5");
    EXPECT_EQ(calls, 5);
    EXPECT_EQ(pipeline.succeeded(0), 4u);
    EXPECT_TRUE(pipeline.failed(0));
    EXPECT_TRUE(pipeline.wait_for(1).has_value());
    // The healthy stage gets all 30 pieces of 10 bytes, despite the other's failure.
    EXPECT_EQ(other_bytes, 300u);
    EXPECT_EQ(pipeline.succeeded(1), 30u);
    EXPECT_FALSE(pipeline.failed(1));
}

}  // namespace
}  // namespace sonvar
