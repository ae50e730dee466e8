// A small blocking HTTP client on libcurl, shared by the cloud calls and the model download.
//
//   auto client = HttpClient::create({.connect_timeout = 10s, .request_timeout = 120s});
//   auto response = client->send({.method = "POST", .url = url, .headers = {...}, .body = form});
//   if (response) { int status = response->status(); auto text = response->read_all(1 << 20); }
//
// `send` returns once the final status line and headers are in; the body is then read with
// `read` (streamed, into the caller's buffer) or `read_all`. The request time-out bounds the
// wait for the response and then each single read of the body (for `read_all`, the whole body).
// Errors are description texts; callers wrap them into their own messages.
//
// Thread-safety: a client is immutable after creation and serves any number of threads at once
// (connections, DNS and TLS sessions are shared under a lock). A response belongs to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonvar {

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<HttpHeader> headers;
    std::string body;  // sent with its Content-Length when the method is not GET
    // Requests that carry a credential turn this off: a followed redirect would hand the key to
    // whichever host the Location names, over whichever scheme. The 3xx is then the response.
    bool follow_redirects = true;
};

struct HttpClientOptions {
    std::optional<std::chrono::milliseconds> connect_timeout;  // none: the library's own
    std::chrono::milliseconds request_timeout{30'000};
};

class HttpResponse {
public:
    struct Transfer;  // the running transfer; defined in the source

    explicit HttpResponse(std::unique_ptr<Transfer> transfer);
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;
    ~HttpResponse();

    [[nodiscard]] int status() const;
    // The body's exact length when the response announced one (Content-Length).
    [[nodiscard]] std::optional<std::uint64_t> content_length() const;
    // The first header of that name (case-insensitive), without surrounding blanks.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;

    // 1 to buffer.size() bytes, 0 at the end of the body, or an error (also on time-out).
    [[nodiscard]] std::expected<std::size_t, std::string> read(std::span<char> buffer);
    // The rest of the body as bytes. A body longer than `limit` bytes fails as soon as that is
    // known (from its announced length, or once that much has come), without reading the rest.
    [[nodiscard]] std::expected<std::string, std::string> read_all(std::size_t limit);

private:
    std::unique_ptr<Transfer> transfer_;
};

class HttpClient {
public:
    [[nodiscard]] static std::expected<HttpClient, std::string> create(const HttpClientOptions& options);
    // The plain default configuration: no connect time-out of our own, request time-out 30 s.
    [[nodiscard]] static HttpClient default_client();

    // The request is checked whole before anything is sent: a header value holding a control
    // character (other than tab) or a URL that does not parse fails here.
    [[nodiscard]] std::expected<HttpResponse, std::string> send(const HttpRequest& request) const;

    [[nodiscard]] const HttpClientOptions& options() const;

    struct Shared;  // options and the shared connection cache; defined in the source

private:
    explicit HttpClient(std::shared_ptr<const Shared> shared);
    std::shared_ptr<const Shared> shared_;
};

// "404 Not Found"; "599 <unknown status code>" for a code without a standard reason phrase.
[[nodiscard]] std::string http_status_text(int status);

}  // namespace sonvar
