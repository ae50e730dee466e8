#include "core/http/api_reply.h"

#include <fmt/format.h>

#include "core/utf8.h"

namespace sonvar {

std::string http_failure_message(HttpResponse& response) {
    const std::string body = response.read_all().value_or(std::string());
    return fmt::format("HTTP {}: {}", http_status_text(response.status()), utf8_lossy(body));
}

std::expected<nlohmann::json, std::string> read_json_body(HttpResponse& response) {
    auto body = response.read_all();
    if (!body) {
        return std::unexpected(fmt::format("no se pudo leer el cuerpo: {}", body.error()));
    }
    try {
        return nlohmann::json::parse(*body);
    } catch (const nlohmann::json::exception& e) {
        // Drop nlohmann's "[json.exception.parse_error.101] " tag; the rest says what and where.
        // It quotes the bytes last read, which may be invalid UTF-8.
        std::string_view what = e.what();
        if (what.starts_with("[json.exception.")) {
            if (const auto end = what.find("] "); end != std::string_view::npos) {
                what.remove_prefix(end + 2);
            }
        }
        return std::unexpected(utf8_lossy(what));
    }
}

}  // namespace sonvar
