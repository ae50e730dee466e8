// The cost of serving a packed page: finding the entry and decoding it anew (what the asset
// server does on every request), beside reading the same built file from disk (what a shell that
// served the page build from a folder would do).
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>

#include "app_config/asset_table.h"

namespace {

// The search runs once, on the first call. The pointer outlives the temporary table because
// entries belong to the packed data. On equal sizes the first entry wins, and the table must hold
// at least one.
const sonvar::PackedAsset& largest() {
    static const sonvar::PackedAsset* found = [] {
        const sonvar::PackedAsset* best = nullptr;
        for (const sonvar::PackedAsset& asset : sonvar::AssetTable::packed().assets()) {
            if (best == nullptr || asset.decoded_size > best->decoded_size) {
                best = &asset;
            }
        }
        return best;
    }();
    return *found;
}

// Call it after the timing loop, when the iteration count is final. Throughput counts decoded
// bytes, so packed and on-disk runs of one key compare directly: 1000 iterations of a 2000 B asset
// count as 2,000,000 B.
void set_label(benchmark::State& state, const sonvar::PackedAsset& asset) {
    state.SetLabel(std::string(asset.key) + " " + std::to_string(asset.decoded_size) + " B (" +
                   std::to_string(asset.brotli.size()) + " B packed)");
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(asset.decoded_size));
}

void BM_PackedGet(benchmark::State& state, std::string_view key) {
    const sonvar::AssetTable table = sonvar::AssetTable::packed();
    // An empty key selects the largest asset, resolved here so that the search stays out of the
    // timing.
    const std::string wanted = key.empty() ? std::string(largest().key) : std::string(key);
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.get(wanted));
    }
    // The key must be in the table, since the result of `find` is dereferenced unchecked.
    set_label(state, *table.find(wanted));
}

void BM_ReadBuiltFile(benchmark::State& state, std::string_view key) {
    const sonvar::AssetTable table = sonvar::AssetTable::packed();
    const std::string wanted = key.empty() ? std::string(largest().key) : std::string(key);
    // Keys begin with "/", so no separator is added.
    const std::string path = std::string(SONVAR_UI_DIST) + wanted;
    for (auto _ : state) {
        // Opening and closing the file are timed too. Repeated reads normally come from the
        // system's file cache, not the disk.
        std::ifstream in(path, std::ios::binary);
        std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        benchmark::DoNotOptimize(data);
    }
    set_label(state, *table.find(wanted));
}

// Times hashing and one key comparison alone; the gap to `BM_PackedGet` on the same key is the
// cost of decoding.
void BM_PackedFind(benchmark::State& state) {
    const sonvar::AssetTable table = sonvar::AssetTable::packed();
    const std::string key = "/hud.html";
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.find(key));
    }
}

BENCHMARK_CAPTURE(BM_PackedGet, main_bundle, "");
BENCHMARK_CAPTURE(BM_ReadBuiltFile, main_bundle, "");
BENCHMARK_CAPTURE(BM_PackedGet, hud_page, "/hud.html");
BENCHMARK_CAPTURE(BM_ReadBuiltFile, hud_page, "/hud.html");
BENCHMARK(BM_PackedFind);

}  // namespace

BENCHMARK_MAIN();
