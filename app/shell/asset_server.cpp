#include "app/shell/asset_server.h"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_config/app_context.h"
#include "core/log.h"
#include "core/random_bytes.h"
#include "core/unique_c_ptr.h"

namespace sonvar {
namespace {

constexpr std::string_view kLogTarget = "sonvar_voice_lib::shell";

// What a style or script element's nonce attribute holds in the packed page; replaced per response.
constexpr std::string_view kNoncePlaceholder = STYLE_NONCE_PLACEHOLDER;

std::string origin_prefix() { return std::string(APP_ORIGIN) + "/"; }

std::expected<std::string, std::string> make_nonce() {
    std::array<std::byte, 16> bytes{};
    if (auto filled = system_random_bytes(bytes); !filled) return std::unexpected(std::move(filled.error()));
    const UniqueCPtr<gchar, g_free> text(g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()));
    return text.get();
}

// The tag name of the element whose attribute holds the text at `at`.
std::string_view enclosing_tag(std::string_view html, std::size_t at) {
    const auto open = html.rfind('<', at);
    if (open == std::string_view::npos) return {};
    std::size_t end = open + 1;
    while (end < html.size() && (std::isalnum(static_cast<unsigned char>(html[end])) != 0)) ++end;
    return html.substr(open + 1, end - open - 1);
}

// Adds `source` to the named directive of the policy, creating the directive from default-src's
// sources when the policy has none.
void add_source(std::vector<std::pair<std::string, std::string>>& directives, std::string_view name,
                std::string_view source) {
    auto it = std::ranges::find_if(directives, [&](const auto& d) { return d.first == name; });
    if (it == directives.end()) {
        const auto def = std::ranges::find_if(directives, [](const auto& d) { return d.first == "default-src"; });
        directives.emplace_back(std::string(name), def == directives.end() ? std::string() : def->second);
        it = directives.end() - 1;
    }
    if (!it->second.empty()) it->second += ' ';
    it->second += source;
}

std::vector<std::pair<std::string, std::string>> parse_policy(std::string_view policy) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!policy.empty()) {
        const auto semi = policy.find(';');
        std::string_view part = policy.substr(0, semi);
        policy = semi == std::string_view::npos ? std::string_view() : policy.substr(semi + 1);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        if (part.empty()) continue;
        const auto space = part.find(' ');
        out.emplace_back(std::string(part.substr(0, space)),
                         space == std::string_view::npos ? std::string() : std::string(part.substr(space + 1)));
    }
    return out;
}

std::string join_policy(const std::vector<std::pair<std::string, std::string>>& directives) {
    std::string out;
    for (const auto& [name, sources] : directives) {
        if (!out.empty()) out += "; ";
        out += name;
        if (!sources.empty()) out += ' ' + sources;
    }
    return out;
}

void respond(WebKitURISchemeRequest* request, guint status, const std::string& type, std::string body,
             SoupMessageHeaders* headers) {
    auto* owned = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream,
                                                                       static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void fail(WebKitURISchemeRequest* request, guint status, std::string_view text) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", "text/plain; charset=utf-8");
    respond(request, status, "text/plain; charset=utf-8", std::string(text), headers);
}

}  // namespace

bool is_local_uri(const char* uri) { return uri != nullptr && std::string_view(uri).starts_with(origin_prefix()); }

std::string local_page_uri(std::string_view page) {
    std::string uri = origin_prefix();
    if (page.starts_with('/')) page.remove_prefix(1);
    uri += page;
    return uri;
}

void AssetServer::serve_scheme_of(WebKitWebContext* web_context) {
    const std::string scheme(APP_SCHEME);
    webkit_web_context_register_uri_scheme(
        web_context, scheme.c_str(),
        +[](WebKitURISchemeRequest* request, gpointer data) { static_cast<const AssetServer*>(data)->serve(request); },
        this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
}

void AssetServer::serve(WebKitURISchemeRequest* request) const {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (uri == nullptr || (!is_local_uri(uri) && std::string_view(uri) != APP_ORIGIN)) {
        fail(request, 403, "forbidden");
        return;
    }
    std::string scratch;
    const std::string_view key = AssetTable::page_key(path != nullptr ? path : "", scratch);
    const PackedAsset* asset = context_.assets.find(key);
    auto content = asset != nullptr ? context_.assets.get(key) : std::nullopt;
    if (!content) {
        fail(request, 404, "not found");
        return;
    }
    std::optional<std::string> policy;
    if (key.ends_with(".html")) {
        auto made = page_policy(key, *content);
        if (!made) {
            log_error(kLogTarget, "no se pudo servir {}: sin bytes aleatorios para su nonce ({})", key, made.error());
            fail(request, 500, "no random source for the page's nonce: " + made.error());
            return;
        }
        policy = std::move(*made);
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    const std::string type(asset->content_type);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (policy) soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
    respond(request, 200, type, std::move(*content), headers);
}

// The policy for one page response: the declared policy, the script sources with the
// table's hashes, and a fresh nonce in place of every placeholder of the page.
std::expected<std::string, std::string> AssetServer::page_policy(std::string_view key, std::string& html) const {
    auto directives = parse_policy(context_.config.security.csp);
    if (!context_.config.security.shell_may_modify_csp) return join_policy(directives);
    const auto hashes = context_.assets.script_hashes(key);
    if (!hashes.empty()) {
        // WebKit admits an external script by hash only with an integrity attribute: keep the
        // default sources beside the hashes so the packed scripts still load.
        add_source(directives, "script-src", "");
        for (const auto& hash : hashes) add_source(directives, "script-src", hash);
    }
    if (html.find(kNoncePlaceholder) != std::string::npos) {
        const auto made = make_nonce();
        if (!made) return std::unexpected(made.error());
        const std::string& nonce = *made;
        bool style = false, script = false;
        for (auto at = html.find(kNoncePlaceholder); at != std::string::npos; at = html.find(kNoncePlaceholder, at)) {
            const auto tag = enclosing_tag(html, at);
            style = style || tag == "style" || tag == "link";
            script = script || tag == "script";
            html.replace(at, kNoncePlaceholder.size(), nonce);
            at += nonce.size();
        }
        const std::string source = "'nonce-" + nonce + "'";
        if (style) add_source(directives, "style-src", source);
        if (script) add_source(directives, "script-src", source);
    }
    for (auto& d : directives) {
        // add_source("") above may leave a double blank.
        std::string& s = d.second;
        for (auto p = s.find("  "); p != std::string::npos; p = s.find("  ")) s.erase(p, 1);
        while (!s.empty() && s.front() == ' ') s.erase(0, 1);
    }
    return join_policy(directives);
}

}  // namespace sonvar
