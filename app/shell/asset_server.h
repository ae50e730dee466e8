// The packed pages served on the app's own URI scheme: every response typed and unsniffable,
// every page with its content security policy (script hashes and a fresh style/script nonce
// added when the configuration lets the shell modify the policy).
//
// Main thread only. Also says which URIs are the app's own, for whoever guards the views.
#pragma once

#include <expected>
#include <string>
#include <string_view>

using WebKitWebContext = struct _WebKitWebContext;
using WebKitURISchemeRequest = struct _WebKitURISchemeRequest;

namespace sonvar {

struct AppContext;

// Whether `uri` (may be null) is a document the asset server serves.
[[nodiscard]] bool is_local_uri(const char* uri);
// The URI a packed page is served under.
[[nodiscard]] std::string local_page_uri(std::string_view page);

class AssetServer {
public:
    // The context must outlive the server.
    explicit AssetServer(const AppContext& context) : context_(context) {}
    AssetServer(const AssetServer&) = delete;
    AssetServer& operator=(const AssetServer&) = delete;

    // Serves the app's scheme for every view of `web_context`, which must go before the server.
    void serve_scheme_of(WebKitWebContext* web_context);

private:
    void serve(WebKitURISchemeRequest* request) const;
    // The policy, or why the page cannot have one (no random bytes for its nonce).
    [[nodiscard]] std::expected<std::string, std::string> page_policy(std::string_view key, std::string& html) const;

    const AppContext& context_;
};

}  // namespace sonvar
