// Cloud speech-to-text against a peer we did not write: whisper.cpp's own HTTP server, built from
// the same source, serving the OpenAI transcription path with the tiny generated model. It parses
// our multipart form and our WAV file with its own code (cpp-httplib and miniaudio).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <thread>

#include "core/stt/cloud.h"
#include "core/utf8.h"
#include "tests/fixtures/http_test_server.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/tiny_whisper_model.h"

extern char** environ;

namespace sonvar {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool accepts_connections(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// whisper-server on a free loopback port with the OpenAI path; stopped (by its PID) at the end.
class WhisperServer {
public:
    WhisperServer(const fs::path& model, const fs::path& log) : log_(log) {
        // Another process may take the chosen port before the server binds it: try a few.
        for (int attempt = 0; attempt < 3 && pid_ <= 0; ++attempt) {
            start(model, testing::TestHttpServer::unused_port());
        }
    }
    WhisperServer(const WhisperServer&) = delete;
    WhisperServer& operator=(const WhisperServer&) = delete;
    ~WhisperServer() { stop(); }

    [[nodiscard]] bool running() const { return pid_ > 0; }
    [[nodiscard]] std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    [[nodiscard]] std::string log() const { return read_file(log_); }

private:
    void start(const fs::path& model, std::uint16_t port) {
        const std::vector<std::string> argv_text = {
            SONVAR_WHISPER_SERVER,
            "--model",
            model.string(),
            "--host",
            "127.0.0.1",
            "--port",
            std::to_string(port),
            "--inference-path",
            "/v1/audio/transcriptions",
            "--threads",
            "2",
        };
        std::vector<char*> argv;
        for (const auto& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = 0;
        const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) return;

        // Loading the model comes before binding the port, so a connection means it is ready.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) return;  // exited: bind failed or bad model
            if (accepts_connections(port)) {
                pid_ = pid;
                port_ = port;
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(50ms);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    fs::path log_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

class WhisperServerInterop : public ::testing::Test {
protected:
    void SetUp() override {
        const auto model = dir_ / "ggml-tiny-random.bin";
        const auto written = test::write_tiny_whisper_model(model.string());
        ASSERT_TRUE(written.has_value()) << written.error();
        server_ = std::make_unique<WhisperServer>(model, dir_ / "server.log");
        ASSERT_TRUE(server_->running()) << "whisper-server did not start:\n" << server_->log();
    }
    void TearDown() override { server_.reset(); }

    ProviderConfig config() const {
        return {.api_key = "sk-unused", .model = "whisper-1", .endpoint = server_->url("/v1/audio/transcriptions")};
    }

    test::TempDir dir_;
    std::unique_ptr<WhisperServer> server_;  // stopped before the folder it logs into goes
};

TEST_F(WhisperServerInterop, TranscribesOurUploadAndReturnsATranscript) {
    // A second of a falling tone then half a second of silence; the random model's words are
    // garbage, but the reply must be a well-formed transcript of the whole clip.
    AudioClip clip{.samples = {}, .sample_rate = 16000};
    for (int i = 0; i < 16000; ++i) {
        const double t = i / 16000.0;
        clip.samples.push_back(static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * (440.0 - 200.0 * t) * t)));
    }
    clip.samples.resize(24000, 0.0F);

    for (const std::optional<std::string_view> language :
         {std::optional<std::string_view>("es"), std::optional<std::string_view>("auto")}) {
        const auto t = transcribe_cloud(config(), clip, language);
        ASSERT_TRUE(t.has_value()) << core_error_display(t.error()) << "\nserver log:\n" << server_->log();
        EXPECT_EQ(t->engine, "cloud-stt/whisper-1");
        EXPECT_EQ(t->audio_secs, 1.5F);
        EXPECT_TRUE(is_valid_utf8(t->text));
        EXPECT_EQ(t->text, trim_unicode(t->text));
    }
    // The server took the file part by its name and decoded every sample of our WAV, with our
    // language field the first time and its own default ("en") when "auto" left the field out.
    const std::string log = server_->log();
    const auto first = log.find("processing 'audio.wav' (24000 samples, 1.5 sec)");
    ASSERT_NE(first, std::string::npos) << log;
    const auto second = log.find("processing 'audio.wav' (24000 samples, 1.5 sec)", first + 1);
    ASSERT_NE(second, std::string::npos) << log;
    EXPECT_THAT(log.substr(first, second - first), ::testing::HasSubstr("lang = es"));
    EXPECT_THAT(log.substr(second), ::testing::HasSubstr("lang = en"));
}

TEST_F(WhisperServerInterop, ItsErrorReplyBecomesTheHttpStatusMessage) {
    ProviderConfig wrong_path = config();
    wrong_path.endpoint = server_->url("/v1/nope");
    const auto t = transcribe_cloud(wrong_path, AudioClip{.samples = {0.0F}, .sample_rate = 16000}, "es");
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(core_error_display(t.error()), "error de transcripción: HTTP 404 Not Found: File Not Found (/v1/nope)");
}

}  // namespace
}  // namespace sonvar
