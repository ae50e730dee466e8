// PulseAudio input when the sound server is missing, hung, or goes away mid-capture. Each test
// points PULSE_SERVER at a socket of its own: nothing here touches the shared rig server.
#include "platform/pulse/pulse_audio_input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "core/audio/capture.h"
#include "core/audio/resample.h"
#include "core/log.h"
#include "tests/fixtures/run_process.h"
#include "tests/fixtures/temp_dir.h"

namespace sonvar {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ServerLoss : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("PULSE_SERVER", ("unix:" + socket_path()).c_str(), 1); }
    void TearDown() override {
        if (server_started_) {
            stop_server();
        }
        ::unsetenv("PULSE_SERVER");
    }

    [[nodiscard]] std::string socket_path() const { return dir_ / "native"; }
    [[nodiscard]] static std::string script(const char* name) {
        const char* source = std::getenv("SONVAR_SOURCE_DIR");
        return std::string(source != nullptr ? source : ".") + "/scripts/test-rig/" + name;
    }
    void start_server() {
        server_started_ = true;
        ASSERT_EQ(test::run_process({script("sound-server-start"), dir_.path(), "48000", "2"}).exit_code, 0);
    }
    void stop_server() { EXPECT_EQ(test::run_process({script("sound-server-stop"), dir_.path()}).exit_code, 0); }
    // As a crash would: no goodbye to the clients.
    void kill_server() {
        std::ifstream pid_file(dir_ / "pid");
        pid_t pid = 0;
        ASSERT_TRUE(pid_file >> pid);
        EXPECT_EQ(::kill(pid, SIGKILL), 0);
    }

    test::TempDir dir_;
    bool server_started_ = false;
};

TEST_F(ServerLoss, NoServerMeansNoMicrophonePromptly) {
    // A refused connection is an answer: nothing waits out a timeout. The timeouts are long enough
    // that no machine, however busy, comes near them unless something does.
    constexpr auto kTimeout = 20s;
    PulseAudioInput input("Sonvar Voice", PulseTimeouts{.connect = kTimeout, .request = kTimeout});
    const auto began = Clock::now();
    for (const auto& name : {std::optional<std::string>{}, std::optional<std::string>{"Virtual Microphone"}}) {
        auto handle = start_capture(input, name, false);
        ASSERT_FALSE(handle.has_value());
        EXPECT_EQ(handle.error(), CoreError::audio("no hay micrófono disponible"));
    }
    EXPECT_FALSE(list_input_devices(input).has_value());
    EXPECT_LT(Clock::now() - began, kTimeout);
}

// A server that accepts the connection and never answers: the library alone would wait 30 s.
TEST_F(ServerLoss, HungServerTimesOut) {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket_path();
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);

    PulseAudioInput input("Sonvar Voice", PulseTimeouts{.connect = 300ms, .request = 300ms});
    const auto began = Clock::now();
    auto handle = start_capture(input, "Virtual Microphone", false);
    const auto took = Clock::now() - began;
    ::close(listener);
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error(), CoreError::audio("no hay micrófono disponible"));
    // Two waits (the device search, then the default input), each cut at 300 ms: the call ends
    // long before the library's own 30 s would have.
    EXPECT_LT(took, 20s);
}

std::string read_all(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, n);
    }
    return text;
}

int count_of(const std::string& text, const std::string& what) {
    int count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

TEST_F(ServerLoss, ServerLostMidCaptureIsReportedOnceAndTheSamplesStay) {
    start_server();
    std::FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    log_install(LogFilter::fallback(), false, log);

    PulseAudioInput input;
    auto handle = start_capture(input, std::nullopt, false);
    ASSERT_TRUE(handle.has_value()) << core_error_display(handle.error());
    std::this_thread::sleep_for(300ms);
    kill_server();

    std::string text;
    for (int i = 0; i < 100 && count_of(text, "error de stream de audio: ") == 0; ++i) {
        std::this_thread::sleep_for(20ms);
        text = read_all(log);
    }
    std::this_thread::sleep_for(100ms);
    text = read_all(log);
    EXPECT_EQ(count_of(text, "ERROR sonvar_voice_core::audio::capture: error de stream de audio: "), 1) << text;

    // The capture goes on holding what it recorded before the loss.
    auto clip = stop_and_resample(std::move(*handle));
    ASSERT_TRUE(clip.has_value());
    EXPECT_GT(clip->seconds(), 0.1F);

    // With the server gone there is no microphone; once it is back, the next capture connects
    // again by itself.
    auto none = start_capture(input, std::nullopt, false);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), CoreError::audio("no hay micrófono disponible"));
    start_server();
    auto again = start_capture(input, std::nullopt, false);
    EXPECT_TRUE(again.has_value()) << core_error_display(again.error());

    log_install(LogFilter::fallback(), false, stdout);
    std::fclose(log);
}

}  // namespace
}  // namespace sonvar
