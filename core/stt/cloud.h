// Cloud speech-to-text through an OpenAI-compatible transcription endpoint (OpenAI or Groq), and
// the pieces every cloud call shares: the provider settings and the process-wide API client.
//
//   ProviderConfig config{.api_key = key, .model = "whisper-1", .provider = CloudProvider::OpenAi};
//   CoreResult<Transcript> t = transcribe_cloud(config, clip, "es");
//
// Every call blocks its thread until the reply is in or the call fails; nothing is retried or
// logged here. The API key never leaves this module except in the request's header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/audio/audio_clip.h"
#include "core/error.h"
#include "core/http/http_client.h"
#include "core/stt/transcript.h"

namespace sonvar {

enum class CloudProvider : std::uint8_t {
    OpenAi = 0,
    Groq = 1,
    Anthropic = 2,
};

// The settings of one cloud call; built by the caller, only read here.
struct ProviderConfig {
    std::string api_key;                  // sent unchanged
    std::string model;                    // sent unchanged
    std::optional<std::string> endpoint;  // a full URL replacing the provider's default one
    CloudProvider provider = CloudProvider::OpenAi;
};

// Environment variables that replace the providers' base addresses (a compatible server, a
// mirror, a test peer). Read each time a URL is formed; unset or empty means the default.
inline constexpr const char* OPENAI_BASE_URL_ENV = "SONVAR_OPENAI_BASE_URL";
inline constexpr const char* GROQ_BASE_URL_ENV = "SONVAR_GROQ_BASE_URL";
inline constexpr const char* ANTHROPIC_BASE_URL_ENV = "SONVAR_ANTHROPIC_BASE_URL";

// "https://api.openai.com", "https://api.groq.com" or "https://api.anthropic.com", or the
// variable's value without a trailing slash.
[[nodiscard]] std::string cloud_base_url(CloudProvider provider);

// The one client of every cloud API call: connect time-out 10 s, request time-out 120 s (for the
// response, then again for reading its body); the plain default client if that cannot be built.
// Created on first use, exactly once even when threads race for it; never destroyed, so a call
// still running on a detached thread at exit cannot reach a dead client.
[[nodiscard]] const HttpClient& api_http_client();

// "cloud-stt/" followed by the model name: the engine text of cloud transcripts.
[[nodiscard]] std::string cloud_engine_label(std::string_view model);

// Uploads the clip as a 16-bit PCM WAV and returns the reply's "text" member, trimmed. The
// language goes out as the "language" field unless it is absent or exactly "auto". The clip's
// sample rate must not be 0. Errors are always of kind Stt.
[[nodiscard]] CoreResult<Transcript> transcribe_cloud(const ProviderConfig& config, const AudioClip& clip,
                                                      std::optional<std::string_view> language);
// The same through a given client instead of `api_http_client()`.
[[nodiscard]] CoreResult<Transcript> transcribe_cloud(const HttpClient& client, const ProviderConfig& config,
                                                      const AudioClip& clip, std::optional<std::string_view> language);

}  // namespace sonvar
