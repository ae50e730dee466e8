/*
 * Sends an audio clip to a cloud transcription endpoint as one multipart form and turns the JSON
 * reply into a Transcript. transcribe_cloud draws a boundary, appends the model, the WAV file and
 * an optional language to a single body string, posts it with the bearer key through
 * call_json_api, then reads "text" from the reply. A failure while encoding the WAV ends the call
 * before anything is sent. What outlives a call is the shared client and one random generator per
 * thread.
 */
#include "core/stt/cloud.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "core/audio/wav.h"
#include "core/http/json_api.h"
#include "core/utf8.h"

namespace sonvar {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Four random 64-bit numbers as 16 lower-case hex digits each, joined by "-": 67 characters.
std::string make_boundary() {
    // One generator per thread, seeded from the system's entropy once. A boundary only has to be
    // absent from the body, so the clock will do in the unlikely case there is no entropy source.
    thread_local std::mt19937_64 generator = [] {
        try {
            // random_device may throw when opened or read, which leads to the clock seed below.
            // Otherwise eight draws go through seed_seq, which spreads them over the generator's
            // much larger state.
            std::random_device device;
            std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
            return std::mt19937_64(seed);
        } catch (const std::exception&) {
            return std::mt19937_64(static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()));
        }
    }();
    const std::array<std::uint64_t, 4> parts{generator(), generator(), generator(), generator()};
    // Zero padding keeps the length fixed at 4 * 16 + 3 = 67, within the 70 characters multipart
    // allows for a boundary.
    return fmt::format("{:016x}-{:016x}-{:016x}-{:016x}", parts[0], parts[1], parts[2], parts[3]);
}

// Ends with the blank line that separates headers from content. The caller appends the content and
// then "\r\n", which must stand before the next delimiter.
void open_part(std::string& body, std::string_view boundary, std::string_view disposition_and_headers) {
    body += "--";
    body += boundary;
    body += "\r\n";
    body += disposition_and_headers;
    body += "\r\n\r\n";
}

std::string transcription_url(const ProviderConfig& config) {
    // A configured endpoint is used as it stands: no path is added and the environment variables
    // are not consulted.
    if (config.endpoint) {
        return *config.endpoint;
    }
    if (config.provider == CloudProvider::Groq) {
        return cloud_base_url(CloudProvider::Groq) + "/openai/v1/audio/transcriptions";
    }
    return cloud_base_url(CloudProvider::OpenAi) + "/v1/audio/transcriptions";
}

std::uint64_t elapsed_ms_since(Clock::time_point start) {
    const auto elapsed = Clock::now() - start;
    // A negative count would wrap to a huge number in the unsigned cast below.
    if (elapsed < Clock::duration::zero()) {
        return 0;
    }
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

std::string cloud_base_url(CloudProvider provider) {
    const char* variable = nullptr;
    std::string_view fallback;
    switch (provider) {
        case CloudProvider::OpenAi:
            variable = OPENAI_BASE_URL_ENV;
            fallback = "https://api.openai.com";
            break;
        case CloudProvider::Groq:
            variable = GROQ_BASE_URL_ENV;
            fallback = "https://api.groq.com";
            break;
        case CloudProvider::Anthropic:
            variable = ANTHROPIC_BASE_URL_ENV;
            fallback = "https://api.anthropic.com";
            break;
    }
    // A provider value outside the switch leaves the variable null, and getenv must not be given a
    // null name.
    const char* value = variable != nullptr ? std::getenv(variable) : nullptr;
    std::string_view base = value != nullptr && *value != '\0' ? std::string_view(value) : fallback;
    // The paths appended to this address start with "/", so every trailing slash is removed, not
    // just one.
    while (base.ends_with('/')) {
        base.remove_suffix(1);
    }
    return std::string(base);
}

const HttpClient& api_http_client() {
    // Deliberately never destroyed (see the header); a static reference keeps it reachable.
    static const HttpClient& client = *new HttpClient([] {
        auto created = HttpClient::create({.connect_timeout = 10s, .request_timeout = 120s});
        // This choice is made once: if create fails, the default client stays in use for the rest
        // of the process.
        return created ? std::move(*created) : HttpClient::default_client();
    }());
    return client;
}

std::string cloud_engine_label(std::string_view model) { return fmt::format("cloud-stt/{}", model); }

CoreResult<Transcript> transcribe_cloud(const ProviderConfig& config, const AudioClip& clip,
                                        std::optional<std::string_view> language) {
    return transcribe_cloud(api_http_client(), config, clip, language);
}

CoreResult<Transcript> transcribe_cloud(const HttpClient& client, const ProviderConfig& config, const AudioClip& clip,
                                        std::optional<std::string_view> language) {
    // Taken before the form is built, so elapsed_ms covers encoding as well as the request and its
    // reply.
    const auto start = Clock::now();

    // The form is built whole, with the WAV file written straight into its file part.
    const std::string boundary = make_boundary();
    std::string body;
    // A 16-bit sample takes two bytes, so 10 seconds at 16000 Hz need 320000. Reserving up front
    // spares repeated copying as the body grows; the 512 is room for delimiters and headers, not a
    // limit.
    body.reserve(512 + config.model.size() + WAV_HEADER_BYTES + 2 * clip.samples.size() +
                 (language ? language->size() : 0));
    open_part(body, boundary, R"(Content-Disposition: form-data; name="model")");
    body += config.model;
    body += "\r\n";
    open_part(body, boundary,
              "Content-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
              "Content-Type: audio/wav");
    WavWriter wav(body, clip.sample_rate);
    for (const float sample : clip.samples) {
        if (auto written = wav.write_sample(pcm16_from_float(sample)); !written) {
            return std::unexpected(CoreError::stt(fmt::format("WAV sample: {}", written.error())));
        }
    }
    // The WAV has to be complete before the "\r\n" below ends its part.
    if (auto finished = wav.finish(); !finished) {
        return std::unexpected(CoreError::stt(fmt::format("WAV finalize: {}", finished.error())));
    }
    body += "\r\n";
    // The comparison is exact, so "Auto" would be sent as a language, and so would an empty
    // string.
    if (language && *language != "auto") {
        open_part(body, boundary, R"(Content-Disposition: form-data; name="language")");
        body += *language;
        body += "\r\n";
    }
    // The closing delimiter differs from the others by the "--" after the boundary; it marks the
    // end of the form.
    body += "--";
    body += boundary;
    body += "--\r\n";

    // The boundary in the header must be the one used in the body. The body is moved into the
    // request and must not be used afterwards.
    const auto reply = call_json_api(client,
                                     {
                                         .method = "POST",
                                         .url = transcription_url(config),
                                         .headers = {{"Authorization", "Bearer " + config.api_key},
                                                     {"Content-Type", "multipart/form-data; boundary=" + boundary}},
                                         .body = std::move(body),
                                         .follow_redirects = false,
                                     });
    if (!reply) {
        return std::unexpected(CoreError::stt(reply.error()));
    }
    const auto text = reply->find("text");  // end() unless the reply is an object with that member
    // The end() test has to come first, since an end iterator must not be dereferenced. An empty
    // string passes and gives an empty transcript.
    if (text == reply->end() || !text->is_string()) {
        return std::unexpected(CoreError::stt("respuesta del proveedor sin campo 'text'"));
    }
    // The type was checked above, so get_ref cannot throw here. It refers into the reply, and the
    // trimmed text is copied out before the reply goes away.
    const auto& value = text->get_ref<const std::string&>();
    return Transcript{
        .text = std::string(trim_unicode(value)),
        .engine = cloud_engine_label(config.model),
        .elapsed_ms = elapsed_ms_since(start),
        .audio_secs = clip.seconds(),
    };
}

}  // namespace sonvar
