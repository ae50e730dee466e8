#include "core/http/json_api.h"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "core/utf8.h"

namespace sonvar {

namespace {

// Far above any transcript or completion; a larger reply is refused before it is all in memory.
constexpr std::size_t kMaxReplyBytes = std::size_t{8} << 20U;
// What of a failure's body goes into its message (and so into the log).
constexpr std::size_t kMaxErrorBodyBytes = 4096;

// The first `limit` bytes of the body (the rest is left unread), with "…" when there was more.
// An unreadable body counts as empty.
std::string body_head(HttpResponse& response, std::size_t limit) {
    std::string head(limit + 1, '\0');
    std::size_t filled = 0;
    while (filled < head.size()) {
        const auto n = response.read(std::span<char>(head).subspan(filled));
        if (!n) return {};
        if (*n == 0) break;
        filled += *n;
    }
    const bool more = filled > limit;
    head.resize(std::min(filled, limit));
    std::string text = utf8_lossy(head);
    if (more) text += "…";
    return text;
}

std::expected<nlohmann::json, std::string> parse_body(HttpResponse& response) {
    auto body = response.read_all(kMaxReplyBytes);
    if (!body) {
        return std::unexpected(fmt::format("no se pudo leer el cuerpo: {}", body.error()));
    }
    try {
        auto value = nlohmann::json::parse(*body);
        // nlohmann's lexer takes a NUL byte for the end of the input; in a value it is an error
        // already, so one that got this far trails the value.
        if (const auto nul = body->find('\0'); nul != std::string::npos) {
            return std::unexpected(fmt::format("trailing characters at byte {}", nul));
        }
        return value;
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
        return std::unexpected(
            fmt::format("HTTP {}: {}", http_status_text(response->status()), body_head(*response, kMaxErrorBodyBytes)));
    }
    auto reply = parse_body(*response);
    if (!reply) {
        return std::unexpected(fmt::format("JSON inválido: {}", reply.error()));
    }
    return reply;
}

}  // namespace sonvar
