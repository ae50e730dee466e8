// Release → Control+V sent for a 10-second cloud dictation, against the same real parts the app
// uses: its own X display, sound server and keyring (started from the test rig's scripts), the
// X11 clipboard and XTest keystrokes, the GTK main loop blocking as the app's does, and a
// loopback transcription service in this process that answers at once.
//
// The services are wrapped only to read the clock: when the key lookup runs, when the request
// reaches the service and its answer leaves, when the insertion starts on the main thread, the
// 120 ms settle sleep before the keystroke, and when Control+V has been sent. Own overhead is
// release → Control+V sent minus that sleep's nominal 120 ms and the service's own time. One
// dictation warms up, then `runs` are measured; each prints its steps, the end prints medians.
// Goal: median own overhead ≤ 15 ms.
//
//   dictation_latency_bench [runs (10)] [X display number (the test rig's)]
//
// It starts its rig on the test suite's display, so do not run it beside the suite.
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dictation/phases.h"
#include "app/shell/app_services.h"
#include "app/shell/glib_app_handle.h"
#include "app/state/app_state.h"
#include "core/audio/capture.h"
#include "core/audio/resample.h"
#include "core/history/history_store.h"
#include "core/keychain/keychain.h"
#include "core/log.h"
#include "platform/pulse/pulse_audio_input.h"
#include "platform/secret/secret_keyring.h"
#include "platform/x11/desktop_insert_platform.h"
#include "tests/fixtures/http_test_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kSettleSleep = 120ms;

// The moments of one dictation, by name; the first time each is reached counts.
class Stamps {
public:
    void mark(const std::string& name) {
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        times_.try_emplace(name, now);
    }
    void clear() {
        std::lock_guard lock(mutex_);
        times_.clear();
    }
    [[nodiscard]] std::optional<Clock::time_point> at(const std::string& name) const {
        std::lock_guard lock(mutex_);
        const auto found = times_.find(name);
        if (found == times_.end()) return std::nullopt;
        return found->second;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, Clock::time_point> times_;
};

Stamps g_stamps;

class TimedKeyring final : public sonvar::Keyring {
public:
    explicit TimedKeyring(const sonvar::Keyring& inner) : inner_(inner) {}
    sonvar::KeyringResult<void> check_names(std::string_view service, std::string_view account) const override {
        return inner_.check_names(service, account);
    }
    sonvar::KeyringResult<std::string> read(std::string_view service, std::string_view account) const override {
        g_stamps.mark("key lookup starts");
        auto result = inner_.read(service, account);
        g_stamps.mark("key lookup ends");
        return result;
    }
    sonvar::KeyringResult<void> write(std::string_view service, std::string_view account,
                                      std::string_view secret) const override {
        return inner_.write(service, account, secret);
    }
    sonvar::KeyringResult<void> remove(std::string_view service, std::string_view account) const override {
        return inner_.remove(service, account);
    }

private:
    const sonvar::Keyring& inner_;
};

class TimedSynthesizer final : public sonvar::KeystrokeSynthesizer {
public:
    explicit TimedSynthesizer(std::unique_ptr<sonvar::KeystrokeSynthesizer> inner) : inner_(std::move(inner)) {}
    sonvar::ServiceResult<void> press(sonvar::SynthKey key) override { return inner_->press(key); }
    sonvar::ServiceResult<void> release(sonvar::SynthKey key) override { return inner_->release(key); }
    sonvar::ServiceResult<void> click(sonvar::SynthKey key) override {
        auto clicked = inner_->click(key);
        g_stamps.mark("Control+V sent");
        return clicked;
    }
    sonvar::ServiceResult<void> type_text(std::string_view text) override { return inner_->type_text(text); }

private:
    std::unique_ptr<sonvar::KeystrokeSynthesizer> inner_;
};

class TimedInsertPlatform final : public sonvar::InsertPlatform {
public:
    sonvar::ServiceResult<std::unique_ptr<sonvar::Clipboard>> open_clipboard() override {
        g_stamps.mark("insertion starts on the main thread");
        return inner_.open_clipboard();
    }
    sonvar::ServiceResult<std::unique_ptr<sonvar::KeystrokeSynthesizer>> create_synthesizer() override {
        auto created = inner_.create_synthesizer();
        if (!created) return created;
        return std::make_unique<TimedSynthesizer>(std::move(*created));
    }
    void sleep(std::chrono::milliseconds duration) override {
        if (duration == kSettleSleep) g_stamps.mark("settle sleep starts");
        inner_.sleep(duration);
        if (duration == kSettleSleep) g_stamps.mark("settle sleep ends");
    }
    bool keystrokes_permitted() override { return inner_.keystrokes_permitted(); }

private:
    sonvar::DesktopInsertPlatform inner_;
};

int run(const std::string& command) { return std::system(command.c_str()); }

// Runs the main loop as the app does (blocking until a source is ready) until `done` holds; a
// slow tick makes sure `done` is looked at even when nothing else wakes the loop.
template <typename Done>
void run_main_loop_until(Done done) {
    const guint tick = g_timeout_add(
        5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done()) {
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
}

void run_main_loop_for(Clock::duration d) {
    const auto until = Clock::now() + d;
    run_main_loop_until([&] { return Clock::now() >= until; });
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    using namespace sonvar;
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const std::string display_number = argc > 2 ? argv[2] : SONVAR_BENCH_DISPLAY;
    const std::filesystem::path source = SONVAR_SOURCE_DIR;
    char tmpl[] = "/tmp/sonvar-latency-XXXXXX";
    const std::filesystem::path rig = ::mkdtemp(tmpl);
    const auto script = [&](const char* name) { return (source / "scripts/test-rig" / name).string(); };
    const auto stop_rig = [&] {
        run(script("keyring-stop") + " " + (rig / "kr").string());
        run(script("sound-server-stop") + " " + (rig / "snd").string());
        run(script("x-display-stop") + " " + (rig / "x").string());
        std::filesystem::remove_all(rig);
    };
    if (run(script("x-display-start") + " " + (rig / "x").string() + " " + display_number) != 0 ||
        run(script("sound-server-start") + " " + (rig / "snd").string() + " 48000 2") != 0 ||
        run(script("keyring-start") + " " + (rig / "kr").string()) != 0) {
        std::fprintf(stderr, "could not start the rig in %s\n", rig.c_str());
        stop_rig();
        return 1;
    }
    ::setenv("DISPLAY", (":" + display_number).c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("PULSE_SERVER", ("unix:" + (rig / "snd/native").string()).c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (rig / "kr/bus").string()).c_str(), 1);
    gtk_init(nullptr, nullptr);
    log_install(LogFilter::from_env_value("warn"), false, stderr);

    testing::TestHttpServer provider([](const testing::TestHttpServer::Request&) {
        g_stamps.mark("request at the service");
        testing::TestHttpServer::Response response{.body = R"({"text":"hola mundo"})"};
        g_stamps.mark("service answers");
        return response;
    });
    ::setenv("SONVAR_OPENAI_BASE_URL", provider.url().c_str(), 1);

    std::filesystem::create_directories(rig / "data");
    auto state = AppState::create(rig / "data");
    if (!state) return 1;
    PulseAudioInput audio_input;
    SecretKeyring secret_keyring;
    const TimedKeyring keyring(secret_keyring);
    TimedInsertPlatform insert_platform;
    AppServices services{.audio_input = audio_input, .keyring = keyring, .insert_platform = insert_platform};
    (void)store_api_key(keyring, "openai", "sk-bench");
    (*state)->settings.with([](CoreSettings& s) { s.stt_mode = SttMode::Cloud; });
    auto app = std::make_shared<GlibAppHandle>(**state, services);
    app->add_event_listener([](std::string_view event, std::string_view payload_json) {
        if (event == "phase") g_stamps.mark("phase " + nlohmann::json::parse(payload_json).get<std::string>());
    });

    // Pieces of the worker's path, each timed alone.
    const auto time_ms = [](auto&& f) {
        const auto start = Clock::now();
        f();
        return ms(Clock::now() - start);
    };
    double capture_stop_ms = 0;
    if (auto capture = start_capture(audio_input, std::nullopt, false)) {
        run_main_loop_for(1s);
        capture_stop_ms = time_ms([&] { (void)stop_and_resample(std::move(*capture)); });
    }
    std::printf(
        "pieces alone: capture stop + resampling of 1 s %.1f ms, key lookup %.1f ms, history row %.1f ms, "
        "resampling 10 s in memory %.1f ms\n",
        capture_stop_ms, time_ms([&] { (void)get_api_key(keyring, "openai"); }), time_ms([&] {
            (*state)->history.with([](HistoryStore& h) { (void)history_add(h, "hola mundo", "x", 10.0F, 1); });
        }),
        time_ms([] {
            std::vector<float> ten_seconds(480'000, 0.1F);
            (void)resample_to_16k(ten_seconds, 48'000);
        }));

    struct Step {
        const char* name;
        const char* from;
        const char* to;
        std::vector<double> values;
    };
    std::vector<Step> steps = {
        {"release → request at the service (capture stop, resampling, key, upload)", "release", "request at the service", {}},
        {"reply → phase inserting (parse; the history row is written beside the insertion)",
         "service answers",
         "phase inserting",
         {}},
        {"phase inserting → insertion on the main thread", "phase inserting", "insertion starts on the main thread", {}},
        {"clipboard saved and written", "insertion starts on the main thread", "settle sleep starts", {}},
        {"settle sleep beyond its 120 ms", "settle sleep starts", "settle sleep ends", {}},
        {"synthesizer and Control+V", "settle sleep ends", "Control+V sent", {}},
    };
    std::vector<double> own;
    std::vector<double> key_ends;
    for (int i = -1; i < runs; ++i) {
        g_stamps.clear();
        on_dictation_shortcut(app, Accelerator{}, ShortcutState::Pressed);
        run_main_loop_for(10s);
        g_stamps.mark("release");
        on_dictation_shortcut(app, Accelerator{}, ShortcutState::Released);
        run_main_loop_until([] { return g_stamps.at("phase idle") || g_stamps.at("phase error"); });
        run_main_loop_for(300ms);
        if (g_stamps.at("phase error") || !g_stamps.at("Control+V sent")) {
            std::fprintf(stderr, "run %d: the dictation failed\n", i + 1);
            stop_rig();
            return 1;
        }
        const auto t = [](const char* name) { return *g_stamps.at(name); };
        const double service_ms = ms(t("service answers") - t("request at the service"));
        const double total_ms = ms(t("Control+V sent") - t("release"));
        const double own_ms = total_ms - ms(kSettleSleep) - service_ms;
        if (i < 0) {
            std::printf("warm-up: release → Control+V sent %.1f ms, own %.1f ms\n", total_ms, own_ms);
            continue;
        }
        own.push_back(own_ms);
        key_ends.push_back(ms(t("key lookup ends") - t("release")));
        std::printf("run %2d: release → Control+V sent %.1f ms, own %.1f ms (key lookup %.1f to %.1f ms from release):",
                    i + 1, total_ms, own_ms, ms(t("key lookup starts") - t("release")), key_ends.back());
        for (Step& step : steps) {
            double value = ms(t(step.to) - t(step.from));
            if (std::string_view(step.from) == "settle sleep starts") value -= ms(kSettleSleep);
            step.values.push_back(value);
            std::printf(" %.1f", value);
        }
        std::printf("\n");
    }
    std::printf("\nmedian of %d warm dictations, per step:\n", runs);
    for (const Step& step : steps) {
        std::printf("  %-78s %6.1f ms\n", step.name, median(step.values));
    }
    const double key_end = median(key_ends);
    if (key_end <= 0.0) {
        std::printf("  (the key lookup ends %.1f ms before release, while the user speaks)\n", -key_end);
    } else {
        std::printf("  (the key lookup ends %.1f ms after release, inside the first step)\n", key_end);
    }
    std::printf(
        "own overhead, release → Control+V sent minus the 120 ms sleep and the service's own time: "
        "median %.1f ms, min %.1f ms (goal ≤ 15 ms)\n",
        median(own), *std::min_element(own.begin(), own.end()));
    stop_rig();
    return 0;
}
