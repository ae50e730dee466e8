#include "core/http/json_api.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/utf8.h"

namespace sonvar {

namespace {

// Far above any transcript or completion; a larger reply is refused before it is all in memory.
constexpr std::size_t kMaxReplyBytes = std::size_t{8} << 20U;
// What of a failure's body goes into its message (and so into the log).
constexpr std::size_t kMaxErrorBodyBytes = 4096;

bool ascii_iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// What stands in a failure's message where a credential of the request was.
constexpr std::string_view kHiddenKey = "[clave oculta]";

// The credentials the request carries: the token of a Bearer authorization and the value of an
// API-key header. A server may echo them in its reply; messages go to the log.
std::vector<std::string_view> credentials(const HttpRequest& request) {
    std::vector<std::string_view> out;
    for (const auto& [name, value] : request.headers) {
        std::string_view secret = value;
        if (ascii_iequals(name, "Authorization")) {
            if (secret.size() > 7 && ascii_iequals(secret.substr(0, 7), "Bearer ")) secret.remove_prefix(7);
        } else if (!ascii_iequals(name, "x-api-key")) {
            continue;
        }
        if (!secret.empty()) out.push_back(secret);
    }
    return out;
}

// Below this length a key ("x", "none": local servers take any) is also a common word or a piece
// of one, so it is hidden only where it stands alone; a longer one is hidden wherever it appears.
constexpr std::size_t kMinKeyHiddenInWords = 8;

// A byte that continues a word or a token: a key glued to one of these is part of something else.
bool word_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || c == '_' || c == '-' ||
           u >= 0x80;
}

bool stands_alone(std::string_view text, std::size_t at, std::size_t length) {
    return (at == 0 || !word_byte(text[at - 1])) && (at + length == text.size() || !word_byte(text[at + length]));
}

// One pass over `text`: each credential where it can be one becomes kHiddenKey, and the text put
// in its place is never looked at again. At one position the longest credential wins.
std::string hide_credentials(std::string_view text, const std::vector<std::string_view>& secrets) {
    if (secrets.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t matched = 0;
        for (const auto secret : secrets) {
            if (secret.size() > matched && text.substr(at).starts_with(secret) &&
                (secret.size() >= kMinKeyHiddenInWords || stands_alone(text, at, secret.size()))) {
                matched = secret.size();
            }
        }
        if (matched > 0) {
            out += kHiddenKey;
            at += matched;
        } else {
            out += text[at++];
        }
    }
    return out;
}

// The first `limit` bytes of the body (the rest is left unread), with "…" when there was more,
// and no credential in it: a credential that straddles the limit is read whole and hidden before
// the cut. An unreadable body counts as empty.
std::string body_head(HttpResponse& response, std::size_t limit, const std::vector<std::string_view>& secrets) {
    std::size_t longest = 0;
    for (const auto secret : secrets) longest = std::max(longest, secret.size());
    std::string head(limit + longest + 1, '\0');
    std::size_t filled = 0;
    while (filled < head.size()) {
        const auto n = response.read(std::span<char>(head).subspan(filled));
        if (!n) return {};
        if (*n == 0) break;
        filled += *n;
    }
    const bool unread = filled == head.size();
    head.resize(filled);
    head = hide_credentials(head, secrets);
    const bool more = unread || head.size() > limit;
    head.resize(std::min(head.size(), limit));
    std::string text = utf8_lossy(head);
    if (more) text += "…";
    return text;
}

std::expected<nlohmann::json, std::string> parse_body(HttpResponse& response,
                                                      const std::vector<std::string_view>& secrets) {
    auto body = response.read_all(kMaxReplyBytes);
    if (!body) {
        return std::unexpected(fmt::format("no se pudo leer el cuerpo: {}", hide_credentials(body.error(), secrets)));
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
        return std::unexpected(utf8_lossy(hide_credentials(what, secrets)));
    }
}

}  // namespace

std::expected<nlohmann::json, std::string> call_json_api(const HttpClient& client, const HttpRequest& request) {
    // Only what came from outside (the peer's body, the HTTP and JSON libraries' descriptions)
    // can hold a credential; our own words around it are left as they are.
    const auto secrets = credentials(request);
    auto response = client.send(request);
    if (!response) {
        return std::unexpected(fmt::format("fallo de red: {}", hide_credentials(response.error(), secrets)));
    }
    if (response->status() < 200 || response->status() > 299) {
        return std::unexpected(fmt::format("HTTP {}: {}", http_status_text(response->status()),
                                           body_head(*response, kMaxErrorBodyBytes, secrets)));
    }
    auto reply = parse_body(*response, secrets);
    if (!reply) {
        return std::unexpected(fmt::format("JSON inválido: {}", reply.error()));
    }
    return reply;
}

}  // namespace sonvar
