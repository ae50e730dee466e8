#include "core/stt/cloud.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>
#include <thread>

#include "tests/fixtures/http_test_server.h"
#include "tests/fixtures/run_process.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/temp_dir.h"

namespace sonvar {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using ::testing::StartsWith;
using testing::TestHttpServer;

constexpr const char* kReply = R"({"text":"  hola mundo\n","language":"es","duration":1.0})";

TestHttpServer::Response json_reply(std::string body = kReply) {
    return {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

ProviderConfig config_for(const TestHttpServer& server, std::string model = "whisper-1") {
    return {.api_key = "sk-test", .model = std::move(model), .endpoint = server.url("/v1/audio/transcriptions")};
}

std::string u32(std::uint32_t v) {
    return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF), static_cast<char>((v >> 16) & 0xFF),
            static_cast<char>((v >> 24) & 0xFF)};
}

std::string boundary_of(const TestHttpServer::Request& request) {
    const std::string type = request.header("Content-Type").value_or("");
    const std::string prefix = "multipart/form-data; boundary=";
    return type.starts_with(prefix) ? type.substr(prefix.size()) : std::string();
}

// The WAV file inside the received form's file part.
std::string uploaded_wav(const TestHttpServer::Request& request) {
    const std::string start_marker = "Content-Type: audio/wav\r\n\r\n";
    const auto start = request.body.find(start_marker);
    if (start == std::string::npos) return {};
    const auto from = start + start_marker.size();
    const auto end = request.body.find("\r\n--" + boundary_of(request), from);
    return end == std::string::npos ? std::string() : request.body.substr(from, end - from);
}

TEST(CloudStt, FormCarriesModelWavAndLanguageFieldExactlyAsFramed) {
    // The 0-sample clip: the WAV is the bare header with lengths 36 and 0.
    const std::string empty_wav = "RIFF" + u32(36) + "WAVEfmt " + u32(16) + std::string("\x01\x00\x01\x00", 4) +
                                  u32(16000) + u32(32000) + std::string("\x02\x00\x10\x00", 4) + "data" + u32(0);
    ASSERT_EQ(empty_wav.size(), 44u);
    const struct {
        std::optional<std::string_view> language;
        std::optional<std::string> sent;  // the "language" field's content; none: no field
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"auto", std::nullopt},
        {"es", "es"},
        {"", ""},
        {"AUTO", "AUTO"},
        {"Auto", "Auto"},
    };
    // Four groups of 16 lower-case hex digits joined by "-".
    auto boundary_form = [](const std::string& b) {
        if (b.size() != 67) return false;
        for (std::size_t i = 0; i < b.size(); ++i) {
            const bool dash = i % 17 == 16;
            if (dash != (b[i] == '-') ||
                (!dash && std::string_view("0123456789abcdef").find(b[i]) == std::string_view::npos)) {
                return false;
            }
        }
        return true;
    };
    std::set<std::string> boundaries;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language ? "language \"" + std::string(*c.language) + "\"" : "no language");
        TestHttpServer server([](const TestHttpServer::Request&) { return json_reply(); });
        const auto t = transcribe_cloud(config_for(server), AudioClip{.samples = {}, .sample_rate = 16000}, c.language);
        ASSERT_TRUE(t.has_value()) << core_error_display(t.error());
        ASSERT_EQ(server.request_count(), 1u);
        const auto r = server.requests()[0];
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/v1/audio/transcriptions");
        EXPECT_EQ(r.header("Authorization"), "Bearer sk-test");
        const std::string b = boundary_of(r);
        EXPECT_TRUE(boundary_form(b)) << b;
        boundaries.insert(b);

        std::string expected = "--" + b + "\r\n" + "Content-Disposition: form-data; name=\"model\"\r\n\r\n" +
                               "whisper-1\r\n" + "--" + b + "\r\n" +
                               "Content-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n" +
                               "Content-Type: audio/wav\r\n\r\n" + empty_wav + "\r\n";
        if (c.sent) {
            expected += "--" + b + "\r\n" + "Content-Disposition: form-data; name=\"language\"\r\n\r\n" + *c.sent +
                        "\r\n";
        }
        expected += "--" + b + "--\r\n";
        EXPECT_EQ(r.body, expected);
        EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    }
    EXPECT_EQ(boundaries.size(), std::size(cases)) << "every request gets a fresh boundary";
}

TEST(CloudStt, UploadedWavHoldsConvertedSamplesAndReadsBackWithARealReader) {
    TestHttpServer server([](const TestHttpServer::Request&) { return json_reply(); });
    const AudioClip clip{.samples = {1.5F, -1.5F, 0.5F, std::nanf("")}, .sample_rate = 16000};
    ASSERT_TRUE(transcribe_cloud(config_for(server), clip, "es").has_value());
    const std::string wav = uploaded_wav(server.requests().at(0));
    ASSERT_EQ(wav.size(), 52u);
    EXPECT_EQ(wav.substr(4, 4), u32(44));
    EXPECT_EQ(wav.substr(40, 4), u32(8));
    EXPECT_EQ(wav.substr(44), std::string("\xff\x7f\x01\x80\xff\x3f\x00\x00", 8));

    // Python's wave module parses the RIFF structure strictly enough to catch a wrong length or layout.
    const test::TempDir dir;
    std::ofstream(dir / "upload.wav", std::ios::binary) << wav;
    const auto read = test::run_process({"python3", "-c",
                                         "import sys, wave, struct\n"
                                         "w = wave.open(sys.argv[1])\n"
                                         "n = w.getnframes()\n"
                                         "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), n,\n"
                                         "      *struct.unpack('<%dh' % n, w.readframes(n)))",
                                         (dir / "upload.wav").string()});
    EXPECT_EQ(read.exit_code, 0) << read.err;
    const std::string output = read.out;
    EXPECT_EQ(output, "1 2 16000 4 32767 -32767 16383 0\n");
}

TEST(CloudStt, ReplyTextIsTrimmedAndTheTranscriptDescribesTheCall) {
    const struct {
        std::string reply;
        std::string text;
    } cases[] = {
        {kReply, "hola mundo"},
        {R"({"text":""})", ""},
        {R"({"text":" \n\t "})", ""},
        {"{\"text\":\"\xE3\x80\x80 ok \xC2\xA0\",\"segments\":[1,2]}", "ok"},  // ideographic space, NBSP
        {R"({"x":{"text":1},"text":"dentro \"citado\""})", "dentro \"citado\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        TestHttpServer server([&](const TestHttpServer::Request&) {
            auto reply = json_reply(c.reply);
            reply.delay_before_response = 30ms;
            return reply;
        });
        const AudioClip clip{.samples = std::vector<float>(16000, 0.1F), .sample_rate = 16000};
        const auto before = std::chrono::steady_clock::now();
        const auto t = transcribe_cloud(config_for(server, "whisper-large-v3-turbo"), clip, "auto");
        const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
        ASSERT_TRUE(t.has_value()) << core_error_display(t.error());
        EXPECT_EQ(t->text, c.text);
        EXPECT_EQ(t->engine, "cloud-stt/whisper-large-v3-turbo");
        EXPECT_EQ(t->audio_secs, 1.0F);
        // Milliseconds of the request itself: at least the server's pause, at most the call.
        EXPECT_GE(t->elapsed_ms, 30u);
        EXPECT_LE(t->elapsed_ms, static_cast<std::uint64_t>(wall.count()));
    }
}

TEST(CloudStt, ProviderChoosesTheUrlUnlessAnEndpointIsGiven) {
    TestHttpServer server([](const TestHttpServer::Request&) { return json_reply(); });
    // Trailing slashes on the base addresses must not double the path's slash.
    const ScopedEnv openai(OPENAI_BASE_URL_ENV, server.url("/openai-base/"));
    const ScopedEnv groq(GROQ_BASE_URL_ENV, server.url("/groq-base"));
    const ScopedEnv anthropic(ANTHROPIC_BASE_URL_ENV, server.url("/anthropic-base"));
    const struct {
        CloudProvider provider;
        std::optional<std::string> endpoint;
        std::string target;
    } cases[] = {
        {CloudProvider::OpenAi, std::nullopt, "/openai-base/v1/audio/transcriptions"},
        {CloudProvider::Groq, std::nullopt, "/groq-base/openai/v1/audio/transcriptions"},
        {CloudProvider::Anthropic, std::nullopt, "/openai-base/v1/audio/transcriptions"},
        {CloudProvider::OpenAi, server.url("/custom?x=1"), "/custom?x=1"},
        {CloudProvider::Groq, server.url("/custom?x=1"), "/custom?x=1"},
        {CloudProvider::Anthropic, server.url("/custom?x=1"), "/custom?x=1"},
    };
    for (const auto& c : cases) {
        const ProviderConfig config{.api_key = "k", .model = "m", .endpoint = c.endpoint, .provider = c.provider};
        ASSERT_TRUE(transcribe_cloud(config, AudioClip{.samples = {0.0F}, .sample_rate = 16000}, "es").has_value());
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), std::size(cases));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].target, cases[i].target) << "case " << i;
    }
}

TEST(CloudBaseUrl, DefaultsToTheProvidersHttpsAddressesWhenUnsetOrEmpty) {
    const ScopedEnv openai(OPENAI_BASE_URL_ENV, std::nullopt);
    const ScopedEnv groq(GROQ_BASE_URL_ENV, "");
    const ScopedEnv anthropic(ANTHROPIC_BASE_URL_ENV, std::nullopt);
    EXPECT_EQ(cloud_base_url(CloudProvider::OpenAi), "https://api.openai.com");
    EXPECT_EQ(cloud_base_url(CloudProvider::Groq), "https://api.groq.com");
    EXPECT_EQ(cloud_base_url(CloudProvider::Anthropic), "https://api.anthropic.com");
}

TEST(CloudStt, KeyWithAControlCharacterFailsAsNetworkErrorWithNothingSent) {
    TestHttpServer server([](const TestHttpServer::Request&) { return json_reply(); });
    for (int byte = 0; byte < 128; ++byte) {
        if (!((byte < 0x20 && byte != '\t') || byte == 0x7F)) continue;
        ProviderConfig config = config_for(server);
        config.api_key = "sk-" + std::string(1, static_cast<char>(byte)) + "x";
        const auto t = transcribe_cloud(config, AudioClip{.samples = {0.0F}, .sample_rate = 16000}, "es");
        ASSERT_FALSE(t.has_value()) << "byte " << byte;
        EXPECT_EQ(t.error().kind(), CoreErrorKind::Stt);
        EXPECT_THAT(t.error().message(), StartsWith("fallo de red: ")) << "byte " << byte;
    }
    EXPECT_EQ(server.request_count(), 0u);

    // A tab is a legal header character and goes out unchanged.
    ProviderConfig config = config_for(server);
    config.api_key = "sk-\tx";
    ASSERT_TRUE(transcribe_cloud(config, AudioClip{.samples = {0.0F}, .sample_rate = 16000}, "es").has_value());
    EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer sk-\tx");
}

TEST(CloudStt, SampleRateTooHighForTheWavHeaderFailsBeforeSending) {
    TestHttpServer server([](const TestHttpServer::Request&) { return json_reply(); });
    const auto t = transcribe_cloud(config_for(server), AudioClip{.samples = {0.5F}, .sample_rate = 4'000'000'000U},
                                    "es");
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(core_error_display(t.error()),
              "error de transcripción: WAV finalize: sample rate 4000000000 Hz is too high for a WAV header");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(ApiHttpClient, OneClientWithTheCloudTimeOutsEvenWhenThreadsRaceForIt) {
    constexpr int kThreads = 16;
    std::vector<const HttpClient*> seen(kThreads, nullptr);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            seen[static_cast<std::size_t>(i)] = &api_http_client();
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    for (const auto* client : seen) EXPECT_EQ(client, seen[0]);
    EXPECT_EQ(seen[0]->options().connect_timeout, std::chrono::milliseconds(10'000));
    EXPECT_EQ(seen[0]->options().request_timeout, std::chrono::milliseconds(120'000));
}

}  // namespace
}  // namespace sonvar
