// Settings are written on every change and read at start and on every set_settings: both must
// stay in the microseconds.
#include <benchmark/benchmark.h>

#include "core/settings.h"

namespace {

void BM_WritePretty(benchmark::State& state) {
    const auto s = sonvar::core_settings_default();
    for (auto _ : state) {
        benchmark::DoNotOptimize(sonvar::write_settings_pretty(s));
    }
}
BENCHMARK(BM_WritePretty);

void BM_ReadText(benchmark::State& state) {
    const auto text = sonvar::write_settings_pretty(sonvar::core_settings_default());
    for (auto _ : state) {
        benchmark::DoNotOptimize(sonvar::read_settings_text(text));
    }
}
BENCHMARK(BM_ReadText);

}  // namespace

BENCHMARK_MAIN();
