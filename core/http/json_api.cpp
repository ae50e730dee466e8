#include "core/http/json_api.h"

#include <fmt/format.h>

#include "core/utf8.h"

namespace sonvar {

namespace {

std::expected<nlohmann::json, std::string> parse_body(HttpResponse& response) {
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

}  // namespace

std::expected<nlohmann::json, std::string> call_json_api(const HttpClient& client, const HttpRequest& request) {
    auto response = client.send(request);
    if (!response) {
        return std::unexpected(fmt::format("fallo de red: {}", response.error()));
    }
    if (response->status() < 200 || response->status() > 299) {
        const std::string body = response->read_all().value_or(std::string());
        return std::unexpected(fmt::format("HTTP {}: {}", http_status_text(response->status()), utf8_lossy(body)));
    }
    auto reply = parse_body(*response);
    if (!reply) {
        return std::unexpected(fmt::format("JSON inválido: {}", reply.error()));
    }
    return reply;
}

}  // namespace sonvar
