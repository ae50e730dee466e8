// Fuzzes the reply path of the cloud calls: a loopback server answers one call with the input as
// its body. The first byte steers and is not sent: bit 0 set answers 500 instead of 200, and the
// rest of it picks the call that reads the reply (speech-to-text, OpenAI-style enhancement or
// Anthropic enhancement). Nothing may crash, every failure message must be valid UTF-8, and a
// text that comes back must be valid UTF-8 with no blank at either end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "core/enhance/enhance.h"
#include "core/stt/cloud.h"
#include "core/utf8.h"
#include "tests/fixtures/http_test_server.h"

namespace {

std::mutex g_mutex;
std::string g_body;
int g_status = 200;

// The loopback server keeps a thread for every connection until it is destroyed: a fresh one
// every few hundred runs keeps the fuzzer's memory flat.
sonvar::testing::TestHttpServer& server() {
    static std::unique_ptr<sonvar::testing::TestHttpServer> s;
    static int uses = 0;
    if (!s || ++uses % 256 == 0) {
        s.reset();
        s = std::make_unique<sonvar::testing::TestHttpServer>([](const sonvar::testing::TestHttpServer::Request&) {
            std::lock_guard lock(g_mutex);
            return sonvar::testing::TestHttpServer::Response{.status = g_status, .body = g_body};
        });
    }
    return *s;
}

void check(const sonvar::CoreError& error) {
    if (!sonvar::is_valid_utf8(error.message())) std::abort();
}

void check(const std::string& text) {
    if (!sonvar::is_valid_utf8(text) || sonvar::trim_unicode(text) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace std::chrono_literals;
    static const auto client = sonvar::HttpClient::create({.connect_timeout = 2s, .request_timeout = 5s});
    if (size == 0) {
        return 0;
    }
    {
        std::lock_guard lock(g_mutex);
        g_status = (data[0] & 1U) != 0 ? 500 : 200;
        g_body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    }
    const std::string endpoint = server().url("/v1");
    switch ((data[0] >> 1U) % 3) {
        case 0: {
            const sonvar::ProviderConfig stt{
                .api_key = "k", .model = "m", .endpoint = endpoint, .provider = sonvar::CloudProvider::OpenAi};
            const auto t = sonvar::transcribe_cloud(*client, stt,
                                                    sonvar::AudioClip{.samples = {0.0F}, .sample_rate = 16000}, "es");
            if (t) {
                check(t->text);
            } else {
                check(t.error());
            }
            break;
        }
        default: {
            const auto provider = (data[0] >> 1U) % 3 == 1 ? sonvar::CloudProvider::OpenAi
                                                           : sonvar::CloudProvider::Anthropic;
            const sonvar::ProviderConfig enhance{
                .api_key = "k", .model = "m", .endpoint = endpoint, .provider = provider};
            const auto e = sonvar::enhance_text(*client, enhance, "hola");
            if (e) {
                check(*e);
            } else {
                check(e.error());
            }
            break;
        }
    }
    return 0;
}
