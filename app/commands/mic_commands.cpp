#include "app/commands/mic_commands.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "app/commands/json_reply.h"
#include "app/shell/app_services.h"
#include "core/audio/capture.h"
#include "core/audio/resample.h"
#include "core/log.h"

namespace sonvar {

Guarded<MicTestStop> MIC_TEST;

namespace {

// The test threads still running, started or stopped: they read the services until they end.
struct MicTestThreadCount {
    std::mutex mutex;
    std::condition_variable ended;
    int count = 0;
};
MicTestThreadCount& mic_test_thread_count() {
    static MicTestThreadCount running;
    return running;
}

// Counts one test thread from before it starts until its last use of the app. Built in place in
// its job and never moved, so every one counted is let go exactly once.
class MicTestThreadCountGuard {
public:
    MicTestThreadCountGuard() {
        const std::lock_guard lock(mic_test_thread_count().mutex);
        ++mic_test_thread_count().count;
    }
    MicTestThreadCountGuard(const MicTestThreadCountGuard&) = delete;
    MicTestThreadCountGuard& operator=(const MicTestThreadCountGuard&) = delete;
    ~MicTestThreadCountGuard() {
        MicTestThreadCount& running = mic_test_thread_count();
        const std::lock_guard lock(running.mutex);
        if (--running.count == 0) running.ended.notify_all();
    }
};

// What one test thread holds. Members go in reverse order, so the count is let go last, after the
// app: once it is 0 no test thread holds anything of the app. A unique_ptr, moved whole into the
// thread's body, because what stays in a closure goes only after the body has returned.
struct MicTestJob {
    MicTestThreadCountGuard counted;
    AppHandlePtr app;
    std::optional<std::string> device;
    MicTestStop stop;
};

// Sleeps the whole duration: std::this_thread::sleep_until resumes after a signal on its own.
void sleep_for_whole(std::chrono::milliseconds duration) {
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + duration);
}

}  // namespace

CommandReply list_microphones(AppHandle& app) {
    const auto names = list_input_devices(app.services().audio_input);
    if (!names) return std::string("[]");
    std::string out = "[";
    for (const auto& name : *names) {
        if (out.size() > 1) out += ',';
        out += json_string(name);
    }
    out += ']';
    return out;
}

CommandReply stop_mic_test() {
    MicTestStop running = MIC_TEST.with([](MicTestStop& slot) { return std::exchange(slot, nullptr); });
    if (running) running->store(true);
    return reply_null();
}

CommandReply start_mic_test(const AppHandlePtr& app, std::optional<std::string> device) {
    (void)stop_mic_test();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    MIC_TEST.with([&](MicTestStop& slot) { slot = stop; });
    try {
        // Braces build the count in place: make_unique would have to move it.
        std::unique_ptr<MicTestJob> job(new MicTestJob{{}, app, std::move(device), stop});
        std::thread([job = std::move(job)]() mutable {
            // The job goes with this body, app before count, so nothing of it outlives the count.
            const std::unique_ptr<MicTestJob> owned = std::move(job);
            run_mic_test(*owned->app, owned->device, *owned->stop);
        }).detach();
    } catch (const std::system_error& error) {
        log_warn(COMMANDS_LOG_TARGET, "prueba de micrófono: {}", error.code().message());
    }
    return reply_null();
}

void end_mic_tests() {
    (void)stop_mic_test();
    MicTestThreadCount& running = mic_test_thread_count();
    std::unique_lock lock(running.mutex);
    running.ended.wait(lock, [&] { return running.count == 0; });
}

void run_mic_test(AppHandle& app, const std::optional<std::string>& device, const std::atomic<bool>& stop) {
    auto capture = start_capture(app.services().audio_input, device, /*level_only=*/true);
    if (!capture) {
        const std::string text = core_error_display(capture.error());
        log_warn(COMMANDS_LOG_TARGET, "prueba de micrófono: {}", text);
        (void)app.emit("mic_test_error", json_string(text));
        return;
    }
    while (!stop.load()) {
        // The float's shortest digits, as written here: 1e-7, not 1e-07; null when not finite.
        (void)app.emit("mic_level", json_f32(current_level(*capture)));
        sleep_for_whole(MIC_LEVEL_PERIOD);
    }
}

CommandReply request_mic_permission(AppHandle& app) {
    auto capture = start_capture(app.services().audio_input, std::nullopt, /*level_only=*/false);
    if (!capture) {
        log_warn(COMMANDS_LOG_TARGET, "prueba de micrófono: {}", core_error_display(capture.error()));
        return reply_bool(false);
    }
    sleep_for_whole(MIC_PERMISSION_PROBE);
    (void)stop_and_resample(std::move(*capture));
    return reply_bool(true);
}

}  // namespace sonvar
