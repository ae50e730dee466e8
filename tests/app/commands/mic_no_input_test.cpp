// The microphone commands without any microphone: run once on a sound server that offers only
// the monitor of an output, once with no sound server at all. The answers are the same; the
// error's text starts with SONVAR_TEST_MIC_ERROR.
#include "app/commands/mic_commands.h"

#include <cstdlib>
#include <thread>

#include "tests/app/commands/mic_fixture.h"

namespace sonvar {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;
using namespace std::chrono_literals;

class MicWithoutInput : public test::MicCommands {};

TEST_F(MicWithoutInput, TheTestFailsOnceAndTheOtherCommandsSayNo) {
    const char* prefix = std::getenv("SONVAR_TEST_MIC_ERROR");
    ASSERT_NE(prefix, nullptr);

    ASSERT_EQ(call("start_mic_test", json::object(), tagging_).value(), "null");
    ASSERT_TRUE(app_->pump_until([](const auto& t) { return !t.empty(); }, 20s));
    for (int i = 0; i < 2000 && tagging_.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
    const auto timeline = app_->timeline();
    ASSERT_EQ(timeline.size(), 1U);
    EXPECT_THAT(timeline[0], StartsWith(std::string("mic_test_error:") + prefix));
    const std::string text = timeline[0].substr(std::string("mic_test_error:").size());
    EXPECT_THAT(log_.text(), HasSubstr(" WARN sonvar_voice_lib::commands: prueba de micrófono: " + text + "\n"));

    EXPECT_EQ(call("request_mic_permission").value(), "false");
    EXPECT_EQ(call("list_microphones").value(), "[]");
    EXPECT_EQ(call("stop_mic_test").value(), "null");
    EXPECT_EQ(call("stop_mic_test").value(), "null");
    EXPECT_EQ(app_->timeline().size(), 1U);
}

}  // namespace
}  // namespace sonvar
