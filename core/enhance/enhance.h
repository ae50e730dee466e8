// Text enhancement: a cloud language model tidies a raw transcript up (punctuation, capitals,
// formatting, same language, nothing added or removed). OpenAI and Groq get the OpenAI-style
// chat-completions request, Anthropic its messages request; the provider alone decides the form,
// also when `endpoint` replaces the URL.
//
//   CoreResult<std::string> better = enhance_text(config, transcript.text);
//
// Blocks the caller's thread; goes through `api_http_client()`; nothing is retried or logged.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/http/http_client.h"
#include "core/stt/cloud.h"

namespace sonvar {

inline constexpr std::string_view ENHANCE_SYSTEM_PROMPT =
    "Sos un corrector de dictado por voz. Recibís texto transcrito y devolvés SOLO el texto corregido: "
    "puntuación, mayúsculas y formato naturales, respetando el idioma original y sin agregar ni quitar "
    "contenido. No expliques nada, no uses comillas: devolvé únicamente el texto corregido.";

// The model's reply text, trimmed (it may be empty). Errors are always of kind Enhance.
[[nodiscard]] CoreResult<std::string> enhance_text(const ProviderConfig& config, std::string_view raw_text);
// The same through a given client instead of `api_http_client()`.
[[nodiscard]] CoreResult<std::string> enhance_text(const HttpClient& client, const ProviderConfig& config,
                                                   std::string_view raw_text);

}  // namespace sonvar
