// The microphone commands' fixture: the commands' fixture plus a handle double that notes which
// thread sent each "mic_level", and the client captures open on the sound server.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "tests/app/commands/commands_fixture.h"
#include "tests/fixtures/run_process.h"

namespace sonvar::test {

using Clock = std::chrono::steady_clock;

// Notes which thread sent each "mic_level", and when; everything else goes to the recording app.
class TaggingApp final : public AppHandle {
public:
    struct Level {
        std::thread::id thread;
        Clock::time_point at;
        std::string text;  // as sent
        float value;
    };

    explicit TaggingApp(RecordingApp& inner) : inner_(inner) {}

    std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) override {
        if (event == "mic_level") {
            const auto payload = nlohmann::json::parse(payload_json, nullptr, false);
            std::lock_guard lock(mutex_);
            levels_.push_back({std::this_thread::get_id(), Clock::now(), std::string(payload_json),
                               payload.is_number() ? payload.get<float>() : -1.0F});
        }
        return inner_.emit(event, payload_json);
    }
    std::expected<void, std::string> post_to_main(MainThreadTask task) override {
        return inner_.post_to_main(std::move(task));
    }
    std::expected<void, std::string> run_after(std::chrono::milliseconds delay, MainThreadTask task) override {
        return inner_.run_after(delay, std::move(task));
    }
    AppState& state() override { return inner_.state(); }
    PanelRegistry& panels() override { return inner_.panels(); }
    AppServices& services() override { return inner_.services(); }

    std::vector<Level> levels() const {
        std::lock_guard lock(mutex_);
        return levels_;
    }

private:
    RecordingApp& inner_;
    mutable std::mutex mutex_;
    std::vector<Level> levels_;
};

class MicCommands : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        tagging_ = std::make_shared<TaggingApp>(*app_);
    }
    void TearDown() override {
        (void)call("stop_mic_test");
        for (int i = 0; i < 6000 && tagging_.use_count() > 1; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(tagging_.use_count(), 1) << "a test thread still runs";
        CommandsTest::TearDown();
    }

    // Waits until `done` holds for the levels sent so far.
    bool wait_levels(const std::function<bool(const std::vector<TaggingApp::Level>&)>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            if (done(tagging_->levels())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done(tagging_->levels());
    }

    // Recording streams of clients (the rig's own remaps and loopbacks run inside the server).
    static std::size_t captures() {
        const auto listed = test::run_process({"pactl", "list", "short", "source-outputs"});
        std::size_t count = 0;
        std::istringstream lines(listed.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("protocol-native") != std::string::npos) ++count;
        }
        return count;
    }
    bool wait_no_capture() {
        for (int i = 0; i < 2000 && captures() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return captures() == 0;
    }

    std::shared_ptr<TaggingApp> tagging_ = nullptr;
};

}  // namespace sonvar::test
