// download_model and its thread against a real HTTP server on 127.0.0.1 (the model base address
// points there), with the events as the pages would receive them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <future>

#include "app/commands/model_commands.h"
#include "core/download/model_download.h"
#include "tests/app/commands/commands_fixture.h"
#include "tests/fixtures/http_test_server.h"

namespace sonvar {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;
using testing::TestHttpServer;
using namespace std::chrono_literals;

constexpr std::uint64_t kSize = 10'485'760;
constexpr std::uint64_t kMiB4 = 4ULL << 20;

std::string sha256_of(std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), md.data(), &length, EVP_sha256(), nullptr), 1);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", md[i]);
    return hex;
}

std::string model_content() {
    std::string content(kSize, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 9));
    return content;
}

std::string progress(std::uint64_t downloaded, std::uint64_t total) {
    return fmt::format("model_download_progress:{}/{}", downloaded, total);
}

// The reports of a fresh 10 MiB download: at the start, each time at least 4 MiB more have been
// written (where a read ends, so a little past the mark), and at the end.
void expect_fresh_download_reports(const std::vector<std::string>& events) {
    ASSERT_GE(events.size(), 4U);
    EXPECT_EQ(events[0], progress(0, kSize));
    std::uint64_t previous = 0;
    for (std::size_t i = 1; i <= 2; ++i) {
        std::uint64_t downloaded = 0;
        std::uint64_t total = 0;
        ASSERT_EQ(std::sscanf(events[i].c_str(), "model_download_progress:%lu/%lu", &downloaded, &total), 2) << events[i];
        EXPECT_EQ(total, kSize);
        EXPECT_GE(downloaded, previous + kMiB4) << events[i];
        EXPECT_LT(downloaded, kSize) << events[i];
        previous = downloaded;
    }
    EXPECT_EQ(events[3], progress(kSize, kSize));
}

class DownloadCommand : public test::CommandsTest {
protected:
    // The events of downloads as short texts: progress as "downloaded/total" after checking the
    // payload's text (members in the record's order, the model id), the others with their payload.
    std::vector<std::string> download_events(const std::string& model) {
        std::vector<std::string> out;
        for (const auto& e : app_->events()) {
            const auto payload = json::parse(e.payload);
            if (e.name == "model_download_progress") {
                const auto downloaded = payload["downloaded"].get<std::uint64_t>();
                const auto total = payload["total"].get<std::uint64_t>();
                EXPECT_EQ(e.payload,
                          fmt::format(R"({{"model_id":"{}","downloaded":{},"total":{}}})", model, downloaded, total));
                out.push_back(progress(downloaded, total));
            } else if (e.name.starts_with("model_download_")) {
                out.push_back(e.name + ":" + payload.get<std::string>());
            }
        }
        return out;
    }

    // Waits for the download's last event and then for the flag, which is cleared right after it.
    bool wait_for_end(const std::string& last_event_prefix) {
        const bool ended = app_->pump_until(
            [&](const std::vector<std::string>& t) {
                return std::any_of(t.begin(), t.end(),
                                   [&](const std::string& e) { return e.starts_with(last_event_prefix); });
            },
            60s);
        for (int i = 0; i < 3000 && DOWNLOADING.load(); ++i) std::this_thread::sleep_for(10ms);
        return ended && !DOWNLOADING.load();
    }

    std::filesystem::path models() const { return data_ / "models"; }
};

TEST_F(DownloadCommand, OneDownloadAtATimeWithItsProgressAndTheDigestCheck) {
    const std::string content = model_content();
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    TestHttpServer server([&](const TestHttpServer::Request& r) {
        released.wait();  // the first download stays under way until the test lets it go
        return TestHttpServer::serve_range(r, content);
    });
    test::ScopedEnv base(MODEL_BASE_URL_ENV, server.url("/m/"));

    ASSERT_EQ(call("download_model", json{{"modelId", "small-q8_0"}}).value(), "null");
    EXPECT_TRUE(DOWNLOADING.load());
    EXPECT_EQ(call("download_model", json{{"modelId", "small-q8_0"}}).error(), "ya hay una descarga en curso");
    EXPECT_EQ(call("download_model", json{{"modelId", "large-v3-turbo-q5_0"}}).error(), "ya hay una descarga en curso");
    EXPECT_EQ(call("download_model", json{{"modelId", "tiny"}}).error(), "modelo desconocido: tiny");
    go.set_value();

    // Not the published model: every byte arrives, then the digest refuses it.
    ASSERT_TRUE(wait_for_end("model_download_error"));
    const auto events = download_events("small-q8_0");
    ASSERT_EQ(events.size(), 5U);
    expect_fresh_download_reports(events);
    EXPECT_THAT(events[4], StartsWith("model_download_error:error de modelo: "));
    const std::string text = events[4].substr(std::string("model_download_error:").size());
    EXPECT_THAT(log_.text(), HasSubstr("ERROR sonvar_voice_lib::commands: descarga de modelo: " + text + "\n"));
    EXPECT_FALSE(std::filesystem::exists(models() / "ggml-small-q8_0.bin"));
    EXPECT_EQ(server.request_count(), 1U);
    EXPECT_EQ(server.requests()[0].target, "/m/ggml-small-q8_0.bin");

    // The flag is down again: the next download starts.
    ASSERT_EQ(call("download_model", json{{"modelId", "small-q8_0"}}).value(), "null");
    ASSERT_TRUE(wait_for_end("model_download_error"));
    EXPECT_EQ(server.request_count(), 2U);
}

TEST_F(DownloadCommand, TheThreadInstallsAVerifiedFileAndSaysDone) {
    const std::string content = model_content();
    TestHttpServer server([&](const TestHttpServer::Request& r) { return TestHttpServer::serve_range(r, content); });
    test::ScopedEnv base(MODEL_BASE_URL_ENV, server.url("/m/"));
    const std::string digest = sha256_of(content);
    const ModelInfo entry{"test-model", "Prueba", "ggml-test-model.bin", 10, 1, digest};

    ASSERT_FALSE(DOWNLOADING.exchange(true));
    std::thread(download_thread_main, DownloadJob(app_, entry, models())).detach();
    ASSERT_TRUE(wait_for_end("model_download_done"));
    const auto events = download_events("test-model");
    ASSERT_EQ(events.size(), 5U);
    expect_fresh_download_reports(events);
    EXPECT_EQ(events[4], "model_download_done:test-model");
    EXPECT_EQ(test::read_file(models() / "ggml-test-model.bin"), content);
    EXPECT_FALSE(std::filesystem::exists(models() / "ggml-test-model.bin.part"));
}

TEST_F(DownloadCommand, AFileAlreadyInPlaceIsDoneAtOnce) {
    TestHttpServer server([](const TestHttpServer::Request&) { return TestHttpServer::Response{.status = 500}; });
    test::ScopedEnv base(MODEL_BASE_URL_ENV, server.url("/m/"));
    std::filesystem::create_directories(models());
    std::ofstream(models() / "ggml-large-v3-turbo-q8_0.bin") << "already here";

    ASSERT_EQ(call("download_model", json{{"modelId", "large-v3-turbo-q8_0"}}).value(), "null");
    ASSERT_TRUE(wait_for_end("model_download_done"));
    EXPECT_THAT(download_events("large-v3-turbo-q8_0"), ElementsAre("model_download_done:large-v3-turbo-q8_0"));
    EXPECT_EQ(server.request_count(), 0U);
    EXPECT_EQ(call("model_downloaded", json{{"modelId", "large-v3-turbo-q8_0"}}).value(), "true");
}

TEST_F(DownloadCommand, AFailedDownloadIsAnEventAndALogLine) {
    TestHttpServer server([](const TestHttpServer::Request&) { return TestHttpServer::Response{.status = 404}; });
    test::ScopedEnv base(MODEL_BASE_URL_ENV, server.url("/m/"));

    ASSERT_EQ(call("download_model", json{{"modelId", "large-v3-turbo-q5_0"}}).value(), "null");
    ASSERT_TRUE(wait_for_end("model_download_error"));
    const auto events = download_events("large-v3-turbo-q5_0");
    ASSERT_EQ(events.size(), 1U);
    ASSERT_THAT(events[0], StartsWith("model_download_error:error de modelo: "));
    EXPECT_THAT(log_.text(), HasSubstr("ERROR sonvar_voice_lib::commands: descarga de modelo: error de modelo: "));
    EXPECT_EQ(call("model_downloaded", json{{"modelId", "large-v3-turbo-q5_0"}}).value(), "false");
}

TEST_F(DownloadCommand, ReleasingAJobThatNeverRanClearsTheFlag) {
    ASSERT_FALSE(DOWNLOADING.exchange(true));
    {
        DownloadJob job(app_, MODEL_CATALOG[0], models());
        DownloadJob moved(std::move(job));
        {
            DownloadJob emptied(app_, MODEL_CATALOG[1], models());
            DownloadJob taker(std::move(emptied));
            DOWNLOADING = true;
        }
        EXPECT_FALSE(DOWNLOADING.load());  // the one that held it let go
        DOWNLOADING = true;
    }
    EXPECT_FALSE(DOWNLOADING.load());
    EXPECT_TRUE(app_->events().empty());
}

}  // namespace
}  // namespace sonvar
