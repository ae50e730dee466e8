// Release → inserted for a 10-second cloud dictation, against the same real parts the app uses:
// its own X display, sound server and keyring (started from the test rig's scripts), the X11
// paste, and a loopback server that answers the transcription at once. Our own overhead is the
// total minus the paste's two fixed sleeps (120 ms + 250 ms). Goal: ≤ 15 ms.
//
//   build/release/bench/dictation_latency_bench [runs]
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dictation/phases.h"
#include "app/shell/app_services.h"
#include "app/shell/glib_app_handle.h"
#include "app/state/app_state.h"
#include "core/audio/resample.h"
#include "core/keychain/keychain.h"
#include "core/log.h"
#include "platform/pulse/pulse_audio_input.h"
#include "platform/secret/secret_keyring.h"
#include "platform/x11/desktop_insert_platform.h"
#include "tests/fixtures/http_test_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int run(const std::string& command) { return std::system(command.c_str()); }

void pump_for(Clock::duration d) {
    const auto until = Clock::now() + d;
    while (Clock::now() < until) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_usleep(500);
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace sonvar;
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::filesystem::path source = SONVAR_SOURCE_DIR;
    char tmpl[] = "/tmp/sonvar-latency-XXXXXX";
    const std::filesystem::path rig = ::mkdtemp(tmpl);
    const auto script = [&](const char* name) { return (source / "scripts/test-rig" / name).string(); };
    const std::string display_number = "93";
    if (run(script("x-display-start") + " " + (rig / "x").string() + " " + display_number) != 0 ||
        run(script("sound-server-start") + " " + (rig / "snd").string() + " 48000 2") != 0 ||
        run(script("keyring-start") + " " + (rig / "kr").string()) != 0) {
        std::fprintf(stderr, "could not start the rig in %s\n", rig.c_str());
        return 1;
    }
    ::setenv("DISPLAY", (":" + display_number).c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("PULSE_SERVER", ("unix:" + (rig / "snd/native").string()).c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (rig / "kr/bus").string()).c_str(), 1);
    gtk_init(nullptr, nullptr);
    log_install(LogFilter::from_env_value("warn"), false, stderr);

    testing::TestHttpServer provider([](const testing::TestHttpServer::Request&) {
        return testing::TestHttpServer::Response{.body = R"({"text":"hola mundo"})"};
    });
    ::setenv("SONVAR_OPENAI_BASE_URL", provider.url().c_str(), 1);

    std::filesystem::create_directories(rig / "data");
    auto state = AppState::create(rig / "data");
    if (!state) return 1;
    PulseAudioInput audio_input;
    SecretKeyring keyring;
    DesktopInsertPlatform insert_platform;
    AppServices services{.audio_input = audio_input, .keyring = keyring, .insert_platform = insert_platform};
    (void)store_api_key(keyring, "openai", "sk-bench");
    (*state)->settings.with([](CoreSettings& s) { s.stt_mode = SttMode::Cloud; });
    auto app = std::make_shared<GlibAppHandle>(**state, services);
    std::mutex mutex;
    std::vector<std::pair<std::string, Clock::time_point>> events;
    app->add_event_listener([&](std::string_view event, const nlohmann::json& payload) {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(event) + ":" + payload.get<std::string>(), Clock::now());
    });

    // The pieces of the worker's own time, each measured alone.
    const auto time_ms = [](auto&& f) {
        const auto start = Clock::now();
        f();
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    std::printf("pieces: key lookup %.1f ms, history row %.1f ms, resampling 10 s %.1f ms\n",
                time_ms([&] { (void)get_api_key(keyring, "openai"); }),
                time_ms([&] {
                    (*state)->history.with([](HistoryStore& h) { (void)history_add(h, "hola mundo", "x", 10.0F, 1); });
                }),
                time_ms([] {
                    std::vector<float> ten_seconds(480'000, 0.1F);
                    (void)resample_to_16k(ten_seconds, 48'000);
                }));

    std::vector<double> overheads;
    for (int i = 0; i < runs; ++i) {
        {
            std::lock_guard lock(mutex);
            events.clear();
        }
        on_dictation_shortcut(app, Accelerator{}, ShortcutState::Pressed);
        pump_for(10s);
        const auto released = Clock::now();
        on_dictation_shortcut(app, Accelerator{}, ShortcutState::Released);
        Clock::time_point idle{};
        Clock::time_point inserting{};
        while (idle == Clock::time_point{}) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            std::lock_guard lock(mutex);
            for (const auto& [name, at] : events) {
                if (name == "phase:idle" || name == "phase:error") idle = at;
                if (name == "phase:inserting") inserting = at;
            }
        }
        std::printf("  release → inserting %.1f ms (capture stop, resampling, key, upload, history); "
                    "inserting → idle %.1f ms (paste, 370 ms of it fixed sleeps)\n",
                    std::chrono::duration<double, std::milli>(inserting - released).count(),
                    std::chrono::duration<double, std::milli>(idle - inserting).count());
        const double total_ms = std::chrono::duration<double, std::milli>(idle - released).count();
        overheads.push_back(total_ms - 370.0);
        std::printf("run %d: release → inserted %.1f ms, own overhead %.1f ms\n", i + 1, total_ms, total_ms - 370.0);
        pump_for(300ms);
    }
    std::sort(overheads.begin(), overheads.end());
    std::printf("median own overhead: %.1f ms (goal ≤ 15 ms)\n", overheads[overheads.size() / 2]);

    run(script("keyring-stop") + " " + (rig / "kr").string());
    run(script("sound-server-stop") + " " + (rig / "snd").string());
    run(script("x-display-stop") + " " + (rig / "x").string());
    std::filesystem::remove_all(rig);
    return 0;
}
