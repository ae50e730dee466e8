/*
 * Sends HTTP requests with libcurl and lets the caller read the reply piece by piece. HttpClient
 * holds the options and a share for DNS, TLS sessions and connections; send checks the request,
 * builds a Transfer and drives it until the final headers are in. The HttpResponse then owns that
 * Transfer, and read or read_all drive it further. No background thread is started here: the
 * transfer advances while one of these calls runs, when libcurl's callbacks fill the headers, the
 * buffer or the reader's own memory. Failures come back as text, while a status such as 404 is a
 * normal response.
 */
#include "core/http/http_client.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/unique_c_ptr.h"

namespace sonvar {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Unread body bytes kept before the transfer is paused: memory stays flat however fast the
// peer sends and however slowly the caller reads.
constexpr std::size_t kMaxBuffered = 1 << 20;

// libcurl's receive buffer (16 KiB by default). Larger pieces mean fewer callbacks and fewer
// trips through the read loop: a large download over a fast link takes about half the CPU time.
constexpr long kReceiveBufferSize = 256 * 1024;

// A function-local static is initialised once even when several threads create clients at the same
// time, and the global setup has to come before the other libcurl calls.
void global_init_once() {
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)rc;
}

bool iequals(std::string_view a, std::string_view b) {
    // Sizes are compared first, so std::equal cannot run past the end of b. Only A to Z are
    // folded, whatever the locale: "Location" matches "location".
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lx = static_cast<unsigned char>(x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x);
               const auto ly = static_cast<unsigned char>(y >= 'A' && y <= 'Z' ? y - 'A' + 'a' : y);
               return lx == ly;
           });
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7F && std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
    });
}

// Tab is allowed; every other control byte would let a value break the header block.
bool valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and be
        // refused as control characters.
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7F;
    });
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct HttpClient::Shared {
    HttpClientOptions options;
    UniqueCPtr<CURLSH, curl_share_cleanup> share;
    // One lock per kind of shared data (DNS, TLS sessions, connections), as libcurl asks.
    mutable std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    // libcurl passes back the Shared that was set as CURLSHOPT_USERDATA. The kind of data picks
    // the mutex; the access mode is ignored, so readers exclude each other too.
    static void lock(CURL* /*handle*/, curl_lock_data data, curl_lock_access /*access*/, void* self) {
        static_cast<const Shared*>(self)->locks.at(static_cast<std::size_t>(data)).lock();
    }
    static void unlock(CURL* /*handle*/, curl_lock_data data, void* self) {
        static_cast<const Shared*>(self)->locks.at(static_cast<std::size_t>(data)).unlock();
    }
};

struct HttpResponse::Transfer {
    // Keeps the options and the share alive for as long as the response, which may outlive its
    // client.
    std::shared_ptr<const HttpClient::Shared> shared;
    // Teardown order matters: the easy handle leaves the multi handle before either is freed
    // (see the destructor), and the header list and body outlive the easy handle.
    UniqueCPtr<curl_slist, curl_slist_free_all> request_headers;
    std::string request_body;
    UniqueCPtr<CURLM, curl_multi_cleanup> multi;
    UniqueCPtr<CURL, curl_easy_cleanup> easy;
    bool attached = false;

    // libcurl writes here through a raw pointer, so a Transfer must stay at one address; moving an
    // HttpResponse moves only the owning pointer.
    std::array<char, CURL_ERROR_SIZE> error_text{};
    int status = 0;
    std::vector<HttpHeader> headers;
    bool headers_done = false;
    // Set when libcurl reports the end, whether good or bad; result tells which.
    bool finished = false;
    CURLcode result = CURLE_OK;
    std::string buffer;
    // Bytes before this position have been read already. With 100 bytes in buffer and a position
    // of 40, 60 are unread.
    std::size_t buffer_pos = 0;
    // While a read waits on an empty buffer, the body goes straight into the reader's memory:
    // one copy fewer for every byte of a large download.
    std::span<char> direct;
    std::size_t direct_filled = 0;
    bool paused = false;
    bool following_redirects = true;

    ~Transfer() {
        if (attached) {
            curl_multi_remove_handle(multi.get(), easy.get());
        }
        easy.reset();
        multi.reset();
    }

    [[nodiscard]] std::size_t unread() const { return buffer.size() - buffer_pos; }

    std::string failure_text() const {
        if (error_text[0] != '\0') {
            return std::string(error_text.data());
        }
        return curl_easy_strerror(result);
    }

    // Called for each header line, the blank line that ends a block included. Returning anything
    // but the full length would make libcurl abort the transfer.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        const std::size_t length = size * count;
        const std::string_view line(data, length);
        if (line.starts_with("HTTP/")) {
            // A new response begins (after 1xx, a followed redirect or a proxy's answer).
            t->headers.clear();
            const auto space = line.find(' ');
            // For "HTTP/1.1 404 Not Found" the three characters after the first space give 404; a
            // line without a space gives 0.
            t->status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
            return length;
        }
        if (trim_blanks(line).empty()) {
            // The blank line ends the wait only for a final response. After a 103, or a 302 with
            // Location that libcurl will follow, another block is expected; a 302 without Location
            // is final.
            const bool interim = t->status < 200;
            const bool redirect = t->following_redirects &&
                                  (t->status == 301 || t->status == 302 || t->status == 303 || t->status == 307 ||
                                   t->status == 308) &&
                                  std::any_of(t->headers.begin(), t->headers.end(),
                                              [](const HttpHeader& h) { return iequals(h.name, "location"); });
            if (!interim && !redirect) {
                t->headers_done = true;
            }
            return length;
        }
        // Split at the first colon, so a value may hold more of them. Repeated names each get
        // their own entry, and a line without a colon is skipped.
        if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            t->headers.push_back(
                {std::string(trim_blanks(line.substr(0, colon))), std::string(trim_blanks(line.substr(colon + 1)))});
        }
        return length;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        const std::size_t length = size * count;
        // Direct delivery needs an empty buffer, or newer bytes would overtake older unread ones.
        // With 4096 bytes free in the reader's memory and a piece of 16384, 4096 go there and
        // 12288 to the buffer.
        if (t->direct_filled < t->direct.size() && t->unread() == 0) {
            const std::size_t n = std::min(length, t->direct.size() - t->direct_filled);
            std::memcpy(t->direct.data() + t->direct_filled, data, n);
            t->direct_filled += n;
            // What does not fit follows in the buffer (the buffer is empty: no pause needed).
            t->buffer.clear();
            t->buffer_pos = 0;
            t->buffer.append(data + n, length - n);
            return length;
        }
        // Nothing is stored here: libcurl keeps a refused piece and delivers it again after the
        // pause. As the test comes before the append, unread data can pass the limit by less than
        // one piece.
        if (t->unread() >= kMaxBuffered) {
            t->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        // A fully read buffer starts over from the front; otherwise it would keep growing with
        // bytes already handed out.
        if (t->buffer_pos > 0 && t->buffer_pos == t->buffer.size()) {
            t->buffer.clear();
            t->buffer_pos = 0;
        }
        t->buffer.append(data, length);
        return length;
    }

    // Drives the transfer until `ready()` holds or it ends; fails when the deadline passes.
    template <typename Ready>
    std::expected<void, std::string> pump(Clock::time_point deadline, Ready ready) {
        while (true) {
            int running = 0;
            const CURLMcode mc = curl_multi_perform(multi.get(), &running);
            if (mc != CURLM_OK) {
                return std::unexpected(std::string(curl_multi_strerror(mc)));
            }
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
                if (msg->msg == CURLMSG_DONE) {
                    // A failed transfer also counts as finished, and pump then returns without an
                    // error, so its callers must look at result themselves.
                    finished = true;
                    result = msg->data.result;
                }
            }
            if (ready() || finished) {
                return {};
            }
            const auto now = Clock::now();
            if (now >= deadline) {
                return std::unexpected(std::string("operation timed out"));
            }
            const auto wait = std::min<Clock::duration>(deadline - now, 1s);
            // A remainder under a millisecond, such as 0.4 ms, truncates to 0; waiting at least 1
            // ms keeps the loop from spinning until the deadline.
            const auto wait_ms = std::max<long long>(
                1, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
            curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait_ms), nullptr);
        }
    }
};

HttpResponse::HttpResponse(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
// Defined here, where Transfer is complete, because the unique_ptr must be able to delete it.
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

int HttpResponse::status() const { return transfer_->status; }

std::optional<std::uint64_t> HttpResponse::content_length() const {
    curl_off_t length = -1;
    if (curl_easy_getinfo(transfer_->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(length);
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& h : transfer_->headers) {
        if (iequals(h.name, name)) {
            return h.value;
        }
    }
    return std::nullopt;
}

// Returns what is available rather than waiting to fill the buffer. For a non-empty buffer, 0
// means that the body has ended without an error.
std::expected<std::size_t, std::string> HttpResponse::read(std::span<char> buffer) {
    Transfer& t = *transfer_;
    if (buffer.empty()) {
        return 0;
    }
    if (t.unread() == 0 && !t.finished) {
        if (t.paused) {
            // Cleared before resuming, because curl_easy_pause may call on_body at once, which may
            // pause again. direct is not set yet, so such bytes land in the buffer.
            t.paused = false;
            curl_easy_pause(t.easy.get(), CURLPAUSE_CONT);
        }
        // Each wait gets the full timeout, so it limits a stall and not the length of a whole
        // download.
        const auto deadline = Clock::now() + t.shared->options.request_timeout;
        t.direct = buffer;
        t.direct_filled = 0;
        const auto pumped = t.pump(deadline, [&] { return t.direct_filled > 0 || t.unread() > 0; });
        const std::size_t direct = t.direct_filled;
        // The reader's memory is lent for this call only; a later callback must not write to it.
        t.direct = {};
        t.direct_filled = 0;
        // These bytes are returned even if the transfer has just failed; result keeps that failure
        // for the read that finds the buffer empty.
        if (direct > 0) {
            return direct;
        }
        if (!pumped) {
            return std::unexpected(pumped.error());
        }
    }
    if (t.unread() == 0) {
        if (t.result != CURLE_OK) {
            return std::unexpected(t.failure_text());
        }
        return 0;
    }
    const std::size_t n = std::min(buffer.size(), t.unread());
    std::memcpy(buffer.data(), t.buffer.data() + t.buffer_pos, n);
    t.buffer_pos += n;
    return n;
}

std::expected<std::string, std::string> HttpResponse::read_all(std::size_t limit) {
    const auto too_large = [limit] { return std::unexpected(fmt::format("la respuesta supera {} bytes", limit)); };
    // A declared length over the limit fails before more is downloaded. The length may be absent,
    // so the real size is tested too as the body grows.
    if (const auto length = content_length(); length && *length > limit) {
        return too_large();
    }
    Transfer& t = *transfer_;
    // Starts with the bytes that came along with the headers or were left over by read; what read
    // has already returned is not included.
    std::string body(t.buffer, t.buffer_pos);
    t.buffer.clear();
    t.buffer_pos = 0;
    if (body.size() > limit) {
        return too_large();
    }
    // One deadline covers the whole remaining body, unlike read, which starts a new one for each
    // wait.
    const auto deadline = Clock::now() + t.shared->options.request_timeout;
    while (!t.finished) {
        if (t.paused) {
            t.paused = false;
            curl_easy_pause(t.easy.get(), CURLPAUSE_CONT);
        }
        if (auto pumped = t.pump(deadline, [&] { return t.unread() > 0; }); !pumped) {
            return std::unexpected(pumped.error());
        }
        // The end and the last bytes can arrive in one pump, so the bytes are appended before the
        // loop tests finished again.
        body.append(t.buffer, t.buffer_pos);
        t.buffer.clear();
        t.buffer_pos = 0;
        if (body.size() > limit) {
            return too_large();
        }
    }
    if (t.result != CURLE_OK) {
        return std::unexpected(t.failure_text());
    }
    return body;
}

// ---------------------------------------------------------------------------------------------

HttpClient::HttpClient(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}

std::expected<HttpClient, std::string> HttpClient::create(const HttpClientOptions& options) {
    global_init_once();
    auto shared = std::make_shared<Shared>();
    shared->options = options;
    shared->share.reset(curl_share_init());
    if (!shared->share) {
        return std::unexpected(std::string("curl_share_init failed"));
    }
    CURLSH* sh = shared->share.get();
    // The lock callbacks and their argument are set before any data is shared. The raw pointer
    // stays valid when the shared_ptr moves into the client.
    if (curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Shared::lock) != CURLSHE_OK ||
        curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Shared::unlock) != CURLSHE_OK ||
        curl_share_setopt(sh, CURLSHOPT_USERDATA, shared.get()) != CURLSHE_OK ||
        curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
        curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK ||
        curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
        return std::unexpected(std::string("curl_share_setopt failed"));
    }
    return HttpClient(std::move(shared));
}

HttpClient HttpClient::default_client() {
    auto client = create(HttpClientOptions{});
    if (client) {
        return std::move(*client);
    }
    // Not even the share could be made: a client without one still works, just without reuse.
    auto shared = std::make_shared<Shared>();
    return HttpClient(std::move(shared));
}

const HttpClientOptions& HttpClient::options() const { return shared_->options; }

std::expected<HttpResponse, std::string> HttpClient::send(const HttpRequest& request) const {
    // Check everything before anything goes out.
    {
        UniqueCPtr<CURLU, curl_url_cleanup> url(curl_url());
        if (!url) {
            return std::unexpected(std::string("out of memory"));
        }
        // With flags 0, a URL without a scheme is refused rather than guessed at.
        if (const CURLUcode uc = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0); uc != CURLUE_OK) {
            return std::unexpected(fmt::format("URL inválida: {}", curl_url_strerror(uc)));
        }
    }
    for (const auto& h : request.headers) {
        if (!valid_header_name(h.name)) {
            return std::unexpected(fmt::format("nombre de cabecera HTTP inválido: {}", h.name));
        }
        if (!valid_header_value(h.value)) {
            return std::unexpected(fmt::format("valor de cabecera HTTP inválido en {}", h.name));
        }
    }

    auto t = std::make_unique<HttpResponse::Transfer>();
    t->shared = shared_;
    t->following_redirects = request.follow_redirects;
    // Copied because CURLOPT_POSTFIELDS stores only the pointer, and the transfer may go on after
    // the request object is gone.
    t->request_body = request.body;
    for (const auto& h : request.headers) {
        // An empty value needs the form "Name;", since libcurl reads "Name:" as an order to leave
        // that header out.
        const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        // Gives the head of the grown list, or null with the old list untouched. The old nodes are
        // part of the new list, so the owner releases them instead of freeing them before the
        // reset.
        curl_slist* grown = curl_slist_append(t->request_headers.get(), line.c_str());
        if (grown == nullptr) {
            return std::unexpected(std::string("out of memory"));
        }
        (void)t->request_headers.release();
        t->request_headers.reset(grown);
    }
    // No "Expect: 100-continue" round trip before uploads.
    if (curl_slist* grown = curl_slist_append(t->request_headers.get(), "Expect:")) {
        (void)t->request_headers.release();
        t->request_headers.reset(grown);
    }

    // Each request has its own multi handle; connections can still be reused across requests
    // through the share.
    t->multi.reset(curl_multi_init());
    t->easy.reset(curl_easy_init());
    if (!t->multi || !t->easy) {
        return std::unexpected(std::string("curl init failed"));
    }
    CURL* e = t->easy.get();
    const auto& o = shared_->options;
    // Every option is checked: a refused one (the protocol restrictions among them) fails the
    // request rather than sending it configured otherwise than intended.
    CURLcode refused = CURLE_OK;
    // After the first refusal the rest are skipped, so its code is the one reported.
    // curl_easy_setopt is variadic, so numbers must arrive in the exact type libcurl reads, hence
    // 1L and not 1.
    const auto set = [&](CURLoption option, auto value) {
        if (refused == CURLE_OK) {
            refused = curl_easy_setopt(e, option, value);
        }
    };
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    set(CURLOPT_ERRORBUFFER, t->error_text.data());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    set(CURLOPT_MAXREDIRS, 10L);
    if (o.connect_timeout) {
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout->count()));
    }
    if (shared_->share) {
        set(CURLOPT_SHARE, shared_->share.get());
    }
    set(CURLOPT_HTTPHEADER, t->request_headers.get());
    set(CURLOPT_HEADERFUNCTION, &HttpResponse::Transfer::on_header);
    set(CURLOPT_HEADERDATA, t.get());
    set(CURLOPT_WRITEFUNCTION, &HttpResponse::Transfer::on_body);
    set(CURLOPT_WRITEDATA, t.get());
    if (request.method == "GET") {
        set(CURLOPT_HTTPGET, 1L);
    } else {
        // CURLOPT_POSTFIELDS already implies POST; another method, such as PUT, only replaces the
        // word in the request line. The explicit size lets the body hold NUL bytes.
        if (request.method != "POST") {
            set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        set(CURLOPT_POSTFIELDS, t->request_body.data());
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
    }
    if (refused != CURLE_OK) {
        return std::unexpected(fmt::format("libcurl rechazó una opción: {}", curl_easy_strerror(refused)));
    }

    if (curl_multi_add_handle(t->multi.get(), e) != CURLM_OK) {
        return std::unexpected(std::string("curl_multi_add_handle failed"));
    }
    t->attached = true;

    HttpResponse::Transfer& transfer = *t;
    // Covers connecting, uploading, redirects and headers together; reading the body gets its own
    // deadlines.
    const auto deadline = Clock::now() + o.request_timeout;
    if (auto pumped = transfer.pump(deadline, [&] { return transfer.headers_done; }); !pumped) {
        return std::unexpected(pumped.error());
    }
    // An eleventh redirect also ends here, since a redirect that is being followed does not set
    // headers_done.
    if (!transfer.headers_done) {
        // The transfer ended before a final response: a connection, TLS or protocol failure.
        return std::unexpected(transfer.result != CURLE_OK ? transfer.failure_text()
                                                           : std::string("la respuesta terminó sin cabeceras"));
    }
    // Body bytes that arrived together with the headers are already in the buffer and come out of
    // the first read.
    return HttpResponse(std::move(t));
}

// ---------------------------------------------------------------------------------------------

std::string http_status_text(int status) {
    static constexpr auto kReasons = std::to_array<std::pair<int, std::string_view>>({
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
        {425, "Too Early"},
    });
    for (const auto& [code, reason] : kReasons) {
        if (code == status) {
            return fmt::format("{} {}", status, reason);
        }
    }
    // A code outside the table, such as 599, still shows its number.
    return fmt::format("{} <unknown status code>", status);
}

}  // namespace sonvar
