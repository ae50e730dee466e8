// One call to a cloud JSON API: send the request, then read a success reply as JSON. Shared by
// speech-to-text and text enhancement, which wrap the message into their own error kinds.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "core/http/http_client.h"

namespace sonvar {

// The reply's JSON value, or the failure's message:
//   "fallo de red: <description>"   nothing came back (no connection, time-out, invalid request)
//   "HTTP 401 Unauthorized: <body>"  a status outside 200..299, with the body as text (its
//                                    first 4 KiB, then "…"; invalid UTF-8 replaced; an
//                                    unreadable body counts as empty)
//   "JSON inválido: <description>"   the body could not be read whole, is larger than 8 MiB, or
//                                    is not JSON (anything but blanks after the value included)
// In the parts that come from outside (the body, the libraries' descriptions) the request's
// credential (a Bearer token, an x-api-key) reads "[clave oculta]": wherever it appears, or, for
// one shorter than 8 bytes ("x", "none"), only where it stands as a word of its own.
[[nodiscard]] std::expected<nlohmann::json, std::string> call_json_api(const HttpClient& client,
                                                                       const HttpRequest& request);

}  // namespace sonvar
