/*
 * Sends a transcript to the configured cloud model in one POST and returns the trimmed text of its
 * reply. The provider picks the body layout, the headers and the place where the reply text is
 * looked up, and these three must agree, so a change to one form touches request_body, headers_for
 * and reply_text together. The helpers share no state: each works from the config or the parsed
 * reply alone. A failed call and a reply of unexpected shape both come back as an enhance error.
 */
#include "core/enhance/enhance.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/http/json_api.h"
#include "core/utf8.h"

namespace sonvar {

namespace {

using Json = nlohmann::json;  // std::map objects: members come out in ascending byte order

// 2 × ceil(L / 3) within 1024..16384, L the text's UTF-8 length (saturated at 32 bits).
std::uint32_t max_tokens_for(std::size_t text_bytes) {
    const std::uint64_t length = std::min<std::uint64_t>(text_bytes, std::numeric_limits<std::uint32_t>::max());
    // Adding 2 before the integer division rounds up: 4000 bytes give 4002 / 3 = 1334, so 2668.
    // The 64-bit type keeps the addition from wrapping at the saturated length.
    const std::uint64_t budget = 2 * ((length + 2) / 3);
    // Up to 1536 bytes the floor of 1024 applies; from 24574 bytes on the result stays at 16384.
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(budget, 1024, 16384));
}

// Tests for Anthropic alone, so a provider added to the enum takes the OpenAI form unless this
// changes.
bool openai_style(CloudProvider provider) { return provider != CloudProvider::Anthropic; }

std::string request_body(const ProviderConfig& config, std::string_view raw_text) {
    const std::string text(raw_text);
    Json body;
    if (openai_style(config.provider)) {
        body = Json{
            {"messages", Json::array({Json{{"content", ENHANCE_SYSTEM_PROMPT}, {"role", "system"}},
                                      Json{{"content", text}, {"role", "user"}}})},
            {"model", config.model},
        };
    } else {
        // Anthropic's messages API requires max_tokens and takes the system prompt as a top-level
        // member, not as a message with a role.
        body = Json{
            {"max_tokens", max_tokens_for(raw_text.size())},
            {"messages", Json::array({Json{{"content", text}, {"role", "user"}}})},
            {"model", config.model},
            {"system", ENHANCE_SYSTEM_PROMPT},
        };
    }
    // Invalid UTF-8 from the caller becomes U+FFFD instead of an exception.
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string url_for(const ProviderConfig& config) {
    // A configured endpoint is used whole: no path is appended, so it must already name the full
    // request URL.
    if (config.endpoint) {
        return *config.endpoint;
    }
    switch (config.provider) {
        case CloudProvider::Groq: return cloud_base_url(CloudProvider::Groq) + "/openai/v1/chat/completions";
        case CloudProvider::Anthropic: return cloud_base_url(CloudProvider::Anthropic) + "/v1/messages";
        case CloudProvider::OpenAi: break;
    }
    return cloud_base_url(CloudProvider::OpenAi) + "/v1/chat/completions";
}

std::vector<HttpHeader> headers_for(const ProviderConfig& config) {
    if (openai_style(config.provider)) {
        return {{"Authorization", "Bearer " + config.api_key}, {"Content-Type", "application/json"}};
    }
    return {{"x-api-key", config.api_key}, {"anthropic-version", "2023-06-01"}, {"Content-Type", "application/json"}};
}

// The first element of the array member `name` when it is a non-empty array; nullptr otherwise.
const Json* first_of(const Json& object, const char* name) {
    // On a JSON value that is not an object, find gives end(), so a reply that is a bare array or
    // string ends as nullptr, not as an exception.
    const auto member = object.find(name);
    if (member == object.end() || !member->is_array() || member->empty()) {
        return nullptr;
    }
    return &member->front();
}

// The string at the place where the provider's reply carries its text; nullptr for any other shape.
const Json* reply_text(const Json& reply, CloudProvider provider) {
    if (!openai_style(provider)) {
        const Json* block = first_of(reply, "content");
        if (block == nullptr) return nullptr;
        const auto text = block->find("text");
        return text != block->end() && text->is_string() ? &*text : nullptr;
    }
    const Json* choice = first_of(reply, "choices");
    if (choice == nullptr) return nullptr;
    const auto message = choice->find("message");
    if (message == choice->end()) return nullptr;
    const auto content = message->find("content");
    return content != message->end() && content->is_string() ? &*content : nullptr;
}

}  // namespace

CoreResult<std::string> enhance_text(const ProviderConfig& config, std::string_view raw_text) {
    return enhance_text(api_http_client(), config, raw_text);
}

CoreResult<std::string> enhance_text(const HttpClient& client, const ProviderConfig& config, std::string_view raw_text) {
    const auto reply = call_json_api(client, {
                                                 .method = "POST",
                                                 .url = url_for(config),
                                                 .headers = headers_for(config),
                                                 .body = request_body(config, raw_text),
                                                 .follow_redirects = false,
                                             });
    if (!reply) {
        return std::unexpected(CoreError::enhance(reply.error()));
    }
    // Points into the parsed reply, which must therefore outlive it; the return below builds its
    // own string before the reply goes.
    const Json* text = reply_text(*reply, config.provider);
    if (text == nullptr) {
        return std::unexpected(CoreError::enhance("respuesta del proveedor sin campo de texto"));
    }
    return std::string(trim_unicode(text->get_ref<const std::string&>()));
}

}  // namespace sonvar
