// The native side's events as the main page meets them in the real application on the rig:
// payloads reach the page as their producer wrote them.
#include "tests/app/pages/main_page_fixture.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "app/commands/json_reply.h"
#include "app/shell/glib_app_handle.h"
#include "tests/fixtures/http_test_server.h"
#include "tests/fixtures/scoped_env.h"

namespace sonvar::test {
namespace {

using sonvar::testing::TestHttpServer;
using ::testing::Contains;
using json = nlohmann::json;

class PageEvents : public MainPageOnTheRig {
protected:
    struct Sent {
        std::mutex mutex;
        std::vector<std::pair<std::string, std::string>> events;  // name, payload text
    };

    // From now on, every event the native side sends, with its payload as the producer wrote it.
    void record_sent_events() {
        desktop_->app()->add_event_listener([sent = sent_](std::string_view event, std::string_view payload) {
            std::lock_guard lock(sent->mutex);
            sent->events.emplace_back(event, payload);
        });
    }

    std::vector<std::string> sent(std::string_view event) {
        std::lock_guard lock(sent_->mutex);
        std::vector<std::string> out;
        for (const auto& [name, payload] : sent_->events) {
            if (name == event) out.push_back(payload);
        }
        return out;
    }

    // From now on the page keeps the text of every JSON.parse call in it: the shell hands each
    // payload to the page as text, which the page parses, so these are the bytes that arrived.
    void keep_parsed_texts() {
        js(R"JS(
          if (!window.__parsed) {
            window.__parsed = [];
            const parse = JSON.parse;
            JSON.parse = function (text, reviver) { window.__parsed.push(String(text)); return parse.call(this, text, reviver); };
          }
        )JS");
    }

    std::vector<std::string> parsed() {
        const json texts = js("return window.__parsed;");
        return texts.is_array() ? texts.get<std::vector<std::string>>() : std::vector<std::string>{};
    }

    std::shared_ptr<Sent> sent_ = std::make_shared<Sent>();
};

TEST_F(PageEvents, DownloadProgressReachesThePageAsWritten) {
    const std::string model(10U << 20U, 'm');
    TestHttpServer mirror(
        [&](const TestHttpServer::Request& request) { return TestHttpServer::serve_range(request, model); });
    ScopedEnv base("SONVAR_MODEL_BASE_URL", mirror.url("/"));
    place_model();
    start();
    wait_for_text("Listo para dictar");
    js("await click('Ajustes'); await until('the settings', () => select('Modo de inserción'));");
    keep_parsed_texts();
    record_sent_events();
    // The settings page listens to the download's events; the command is the page's own.
    js("await window.__SONVAR_INTERNALS__.invoke('download_model', {modelId: 'small-q8_0'});");
    ASSERT_TRUE(pump_until([&] { return !sent("model_download_error").empty(); }, 60s))
        << "the mirror's bytes are not the model: the digest refuses them";
    const auto error = sent("model_download_error")[0];
    js("await until('the error', () => window.__parsed.includes(" + json(error).dump() + "));");

    const auto progress = sent("model_download_progress");
    ASSERT_GE(progress.size(), 2U);
    EXPECT_EQ(progress.front(), R"({"model_id":"small-q8_0","downloaded":0,"total":10485760})");
    EXPECT_EQ(progress.back(), R"({"model_id":"small-q8_0","downloaded":10485760,"total":10485760})");
    std::vector<std::string> arrived;
    for (const auto& text : parsed()) {
        if (text.starts_with("{\"model_id\"")) arrived.push_back(text);
    }
    EXPECT_EQ(arrived, progress) << "each payload reaches the page byte for byte, in order";
    EXPECT_THAT(parsed(), Contains(error));
}

// A level of a few millionths: in the JSON layout of the record's floats it is written
// 0.0000019699012, where a double's writer would put 1.9699012e-06.
bool faint(const std::string& text) {
    const float value = std::strtof(text.c_str(), nullptr);
    return value > 0.0F && value < 1e-5F;
}

// A 48 kHz stereo WAV of 16-bit silence with a one-step pulse on the left channel every 500
// frames: the faintest sound a 16-bit microphone hears, so the levels are 0 or a few millionths.
std::filesystem::path faint_pulses(const std::filesystem::path& dir) {
    constexpr std::uint32_t kRate = 48000, kFrames = kRate * 4;
    std::vector<std::int16_t> samples(kFrames * 2, 0);
    for (std::uint32_t f = 0; f < kFrames; f += 500) samples[f * 2] = 1;
    const auto path = dir / "faint.wav";
    std::ofstream out(path, std::ios::binary);
    const auto put32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto put16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    put32(36 + bytes);
    out.write("WAVEfmt ", 8);
    put32(16);
    put16(1);
    put16(2);
    put32(kRate);
    put32(kRate * 4);
    put16(4);
    put16(16);
    out.write("data", 4);
    put32(bytes);
    out.write(reinterpret_cast<const char*>(samples.data()), bytes);
    return path;
}

TEST_F(PageEvents, MicLevelsReachThePageInTheFloatsShortestForm) {
    const auto wav = faint_pulses(dir_.path());
    place_model();
    write_settings({{"mic_device", nullptr}});
    start();
    wait_for_text("Listo para dictar");
    keep_parsed_texts();
    record_sent_events();
    // The settings page runs the microphone test while it is shown.
    js("await click('Ajustes'); await until('the settings', () => select('Modo de inserción'));");
    ASSERT_TRUE(pump_until([&] { return !sent("mic_level").empty(); }, 30s)) << "the microphone test did not start";
    const std::string play = "paplay --device=virtual_mic_sink '" + wav.string() + "'";
    EXPECT_EQ(std::system(play.c_str()), 0);
    ASSERT_TRUE(pump_until([&] { return std::ranges::any_of(sent("mic_level"), faint); }, 30s))
        << "no faint level was sent: " << json(sent("mic_level")).dump();
    js("await click('Inicio'); await until('home', () => hasText('Listo para dictar'));");

    const auto levels = sent("mic_level");
    std::vector<std::string> arrived;
    for (const auto& text : parsed()) {
        const json value = json::parse(text, nullptr, false);
        if (value.is_number() || value.is_null()) arrived.push_back(text);
    }
    // The page unsubscribes before the test stops: the last few may not reach it.
    ASSERT_GE(arrived.size(), 2U);
    ASSERT_LE(arrived.size(), levels.size());
    EXPECT_TRUE(std::equal(arrived.begin(), arrived.end(), levels.begin())) << "each level reaches the page as sent";
    EXPECT_THAT(arrived, Contains("0.0")) << "silence";
    EXPECT_TRUE(std::ranges::any_of(arrived, faint));
    for (const auto& text : arrived) {
        EXPECT_EQ(text, json_f32(std::strtof(text.c_str(), nullptr))) << "a 32-bit float's shortest form";
    }
}

}  // namespace
}  // namespace sonvar::test
