// Model files that pass for Whisper models but that whisper.cpp cannot run. Each goes through the
// whole worker path (load, transcription of the virtual microphone's silence) in a child process
// of its own, so a crash fails its case instead of the whole suite: the process must survive and
// the file must be set aside.
#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/catalog/model_catalog.h"
#include "tests/app/dictation/controller_fixture.h"
#include "tests/fixtures/tiny_whisper_model.h"

namespace sonvar::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kModelId = "small-q8_0";

class HostileModelTest : public ControllerTest {
protected:
    // One dictation of a second of silence; true when it ended as `expected_phase`.
    bool dictate_once(const std::string& expected_phase) {
        press();
        std::this_thread::sleep_for(1s);
        release();
        const bool ended = app_->pump_until(
            [](const std::vector<std::string>& t) {
                return std::find_if(t.begin(), t.end(),
                                    [](const std::string& e) {
                                        return e == "phase:idle" || e.starts_with("phase_error:");
                                    }) != t.end() &&
                       !BUSY.load();
            },
            120s);
        const auto t = app_->timeline();
        return ended && std::find_if(t.begin(), t.end(),
                                     [&](const std::string& e) { return e.starts_with(expected_phase); }) != t.end();
    }
};

TEST_F(HostileModelTest, EveryVariantIsSetAsideAndTheProcessSurvives) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        TinyWhisperModelShape shape;
        bool runs;  // whisper.cpp can run it: transcribed, kept in place
    };
    const std::vector<Case> cases = {
        {"the intact model", {}, true},
        {"token table longer than the vocabulary", {.text_tokens = 51866}, false},
        {"text context of 1", {.text_ctx = 1}, false},
        {"text context of 2", {.text_ctx = 2}, false},
        {"text context of 3 in a distilled model", {.layers = 2, .text_ctx = 3}, false},
        {"text context of 4 in a distilled model", {.layers = 2, .text_ctx = 4}, true},
        {"more languages than whisper.cpp knows", {.vocab = 51867}, false},
        {"a full large-v3 vocabulary", {.vocab = 51866, .text_tokens = 51866}, true},
    };
    const std::filesystem::path file = model_path(dir_.path(), kModelId);
    const std::filesystem::path aside = std::filesystem::path(file).replace_extension("bin.corrupto");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                std::filesystem::create_directories(file.parent_path());
                if (!write_tiny_whisper_model(file.string(), c.shape)) std::_Exit(2);
                change_settings([](CoreSettings& s) {
                    s.model_id = kModelId;
                    s.language = "es";
                });
                const bool ended = dictate_once(c.runs ? "phase:idle" : "phase_error:");
                const bool in_place = std::filesystem::exists(file) && !std::filesystem::exists(aside);
                std::_Exit(!ended ? 3 : in_place == c.runs ? 0 : 4);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace sonvar::test
