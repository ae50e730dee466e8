// The native side of a page's call, as the shell makes it: invoke_handler from the name to the
// compact JSON answer. get_settings should stay within 20 µs and history_list of 100 rows within
// 2 ms, since every command holds the main loop while it runs.
//
//   build/release/bench/invoke_handler_bench --benchmark_repetitions=20 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands/invoke_handler.h"
#include "app/shell/app_services.h"
#include "app/shell/glib_app_handle.h"
#include "app/state/app_state.h"
#include "platform/pulse/pulse_audio_input.h"
#include "platform/secret/secret_keyring.h"
#include "tests/fakes/fake_insert_platform.h"

namespace {

using namespace sonvar;

// An AppState in a fresh folder, with `rows` dictations of typical length in its history.
class Rig {
public:
    explicit Rig(int rows) {
        char pattern[] = "/tmp/sonvar-bench-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        state_ = std::move(*AppState::create(dir_));
        state_->history.with([&](HistoryStore& store) {
            for (int i = 0; i < rows; ++i) {
                (void)history_add(store,
                                  fmt::format("Dictado número {}: una frase de unas veinte palabras, con acentos y "
                                              "signos, como las que se dictan a diario en el correo \"de verdad\".",
                                              i),
                                  "whisper-local/large-v3-turbo-q5_0", 2.3F + static_cast<float>(i) * 0.1F,
                                  1'700'000'000'000 + i);
            }
        });
        app_ = std::make_shared<GlibAppHandle>(*state_, services_);
    }
    ~Rig() {
        app_.reset();
        state_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // One call; the answer's length, so that nothing is optimised away.
    std::size_t call(const char* command, const nlohmann::json& arguments) {
        std::size_t length = 0;
        Invocation invocation{command, arguments, "main",
                              InvokeResponder([&](InvokeResponder::Answer a) { length = a ? a->size() : 0; })};
        (void)invoke_handler(app_, invocation);
        return length;
    }

private:
    std::filesystem::path dir_;
    PulseAudioInput audio_input_;
    SecretKeyring keyring_;
    fakes::FakeInsertPlatform insert_platform_;
    AppServices services_{.audio_input = audio_input_, .keyring = keyring_, .insert_platform = insert_platform_};
    std::unique_ptr<AppState> state_;
    std::shared_ptr<GlibAppHandle> app_;
};

void BM_GetSettings(benchmark::State& state) {
    Rig rig(0);
    const auto arguments = nlohmann::json::object();
    for (auto _ : state) benchmark::DoNotOptimize(rig.call("get_settings", arguments));
}
BENCHMARK(BM_GetSettings);

void BM_HistoryList100(benchmark::State& state) {
    Rig rig(100);
    const nlohmann::json arguments = {{"limit", 100}};
    if (rig.call("history_list", arguments) < 100 * 100) state.SkipWithError("the history did not fill");
    for (auto _ : state) benchmark::DoNotOptimize(rig.call("history_list", arguments));
}
BENCHMARK(BM_HistoryList100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
