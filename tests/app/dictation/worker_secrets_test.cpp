// No API key in the log: failed cloud dictations and failed enhancements, against loopback
// servers that refuse the key, some of them echoing it back as real services do. The whole
// captured log, every level, is searched for each key.
#include <gmock/gmock.h>

#include <functional>
#include <thread>

#include "core/keychain/keychain.h"
#include "tests/app/dictation/controller_fixture.h"
#include "tests/fixtures/http_test_server.h"
#include "tests/fixtures/scoped_env.h"

namespace sonvar::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TestHttpServer;

// Distinctive keys, one per provider, so that any piece of the log that holds one is found.
constexpr const char* kOpenAiKey = "sk-proj-LEAKCHECK-openai-5c1f0a9e";
constexpr const char* kGroqKey = "gsk_LEAKCHECK_groq_71b3d2";
constexpr const char* kAnthropicKey = "sk-ant-LEAKCHECK-anthropic-77d2e9";

// The credential a request carried: a Bearer token or the x-api-key header.
std::string credential(const TestHttpServer::Request& request) {
    std::string value = request.header("Authorization").value_or(request.header("x-api-key").value_or(""));
    if (value.starts_with("Bearer ")) value.erase(0, 7);
    return value;
}

// A refusal that quotes the key it was given, twice, in a JSON error as the services write them.
TestHttpServer::Response echoing_refusal(const TestHttpServer::Request& request) {
    const std::string key = credential(request);
    return {.status = 401,
            .body = R"({"error":{"message":"Incorrect API key provided: )" + key + R"(","key":")" + key + R"("}})"};
}

class WorkerSecretsTest : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        log_.capture_every_level();
        for (const auto& [provider, key] :
             {std::pair{"openai", kOpenAiKey}, std::pair{"groq", kGroqKey}, std::pair{"anthropic", kAnthropicKey}}) {
            ASSERT_TRUE(store_api_key(keyring_, provider, key).has_value());
        }
    }

    void TearDown() override {
        ControllerTest::TearDown();
        for (const char* provider : {"openai", "groq", "anthropic"}) (void)remove_api_key(keyring_, provider);
    }

    // One dictation of the virtual microphone's silence, to its end (idle or error).
    void dictate() {
        const std::size_t before = app_->timeline().size();
        press();
        std::this_thread::sleep_for(700ms);  // the length of the recording, not a wait for an event
        release();
        ASSERT_TRUE(app_->pump_until(
            [&](const std::vector<std::string>& t) {
                for (std::size_t i = before; i < t.size(); ++i) {
                    if (t[i] == "phase:idle" || t[i] == "phase:error") return !BUSY.load();
                }
                return false;
            },
            60s));
    }
};

TEST_F(WorkerSecretsTest, NoKeyInTheLogOfAFailedCloudDictationOrEnhancement) {
    struct Case {
        const char* name;
        TestHttpServer::Handler transcription;  // what the speech-to-text server answers
        TestHttpServer::Handler chat;           // what the enhancement server answers
        std::function<void(CoreSettings&)> settings;
        std::string logged;  // the failure's log line, which must be there
        std::vector<std::string> keys_sent;
    };
    const auto transcribed = [](const TestHttpServer::Request&) {
        return TestHttpServer::Response{.body = R"({"text":"hola mundo"})"};
    };
    const auto server_error = [](const TestHttpServer::Request&) {
        return TestHttpServer::Response{.status = 500, .body = "boom"};
    };
    const Case cases[] = {
        {"openai_transcription_refused_echoing_the_key",
         echoing_refusal,
         {},
         [](CoreSettings& s) { s.cloud_stt_provider = "openai"; },
         "ERROR sonvar_voice_lib::state: STT cloud: error de transcripción: HTTP 401 Unauthorized: ",
         {kOpenAiKey}},
        {"groq_transcription_server_error",
         server_error,
         {},
         [](CoreSettings& s) { s.cloud_stt_provider = "groq"; },
         "ERROR sonvar_voice_lib::state: STT cloud: error de transcripción: HTTP 500 Internal Server Error: boom",
         {kGroqKey}},
        {"openai_enhancement_refused_echoing_the_key",
         transcribed,
         echoing_refusal,
         [](CoreSettings& s) {
             s.enhance_enabled = true;
             s.enhance_provider = "openai";
         },
         "WARN sonvar_voice_lib::state: mejora IA falló, uso texto crudo: error de mejora con IA: HTTP 401 "
         "Unauthorized: ",
         {kOpenAiKey, kOpenAiKey}},
        {"anthropic_enhancement_refused_echoing_the_key",
         transcribed,
         echoing_refusal,
         [](CoreSettings& s) {
             s.enhance_enabled = true;
             s.enhance_provider = "anthropic";
         },
         "WARN sonvar_voice_lib::state: mejora IA falló, uso texto crudo: error de mejora con IA: HTTP 401 "
         "Unauthorized: ",
         {kOpenAiKey, kAnthropicKey}},
        {"groq_enhancement_server_error",
         transcribed,
         server_error,
         [](CoreSettings& s) {
             s.enhance_enabled = true;
             s.enhance_provider = "groq";
         },
         "WARN sonvar_voice_lib::state: mejora IA falló, uso texto crudo: error de mejora con IA: HTTP 500 Internal "
         "Server Error: boom",
         {kOpenAiKey, kGroqKey}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One server per provider, each answering transcriptions and chats as the case says.
        auto serve = [&c](const TestHttpServer::Request& r) {
            const bool chat = r.target.find("/chat/completions") != std::string::npos ||
                              r.target.find("/messages") != std::string::npos;
            return chat ? c.chat(r) : c.transcription(r);
        };
        TestHttpServer openai(serve), groq(serve), anthropic(serve);
        ScopedEnv openai_base("SONVAR_OPENAI_BASE_URL", openai.url());
        ScopedEnv groq_base("SONVAR_GROQ_BASE_URL", groq.url());
        ScopedEnv anthropic_base("SONVAR_ANTHROPIC_BASE_URL", anthropic.url());
        change_settings([&](CoreSettings& s) {
            s = core_settings_default();
            s.stt_mode = SttMode::Cloud;
            c.settings(s);
        });
        const std::size_t logged_before = log_text().size();
        dictate();

        // The keys went out, the failure was logged, and nothing of the log holds a key.
        std::vector<std::string> sent;
        for (const auto* server : {&openai, &groq, &anthropic}) {
            for (const auto& request : server->requests()) sent.push_back(credential(request));
        }
        EXPECT_EQ(sent, c.keys_sent);
        const std::string log = log_text().substr(logged_before);
        EXPECT_THAT(log, HasSubstr(c.logged));
        for (const char* key : {kOpenAiKey, kGroqKey, kAnthropicKey}) {
            EXPECT_THAT(log, Not(HasSubstr(key))) << log;
            EXPECT_THAT(log, Not(HasSubstr("LEAKCHECK"))) << "a piece of a key";
        }
        ASSERT_TRUE(app_->pump_until(
            [](const std::vector<std::string>& t) { return !t.empty() && t.back() == "phase:idle"; }, 15s));
    }
}

}  // namespace
}  // namespace sonvar::test
