// Reading the reply of a cloud API call: the failure text of a non-success status and the body
// as JSON. Shared by speech-to-text and text enhancement, which wrap the texts into their own
// error kinds.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "core/http/http_client.h"

namespace sonvar {

// "HTTP 401 Unauthorized: <body text>": the status with its standard reason phrase and the whole
// body, invalid UTF-8 replaced; an unreadable body counts as empty.
[[nodiscard]] std::string http_failure_message(HttpResponse& response);

// The whole body parsed as JSON, or a description of why it could not be read or parsed.
[[nodiscard]] std::expected<nlohmann::json, std::string> read_json_body(HttpResponse& response);

}  // namespace sonvar
