#include "core/download/model_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <span>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "core/download/block_pipeline.h"
#include "core/log.h"
#include "core/unique_c_ptr.h"

namespace sonvar {

namespace {

constexpr std::string_view kLogTarget = "sonvar_voice_core::download";

constexpr std::size_t kHashBufferSize = 1'048'576;
constexpr std::uint64_t kProgressInterval = 4'194'304;
constexpr std::uint64_t kBytesPerMb = 1'048'576;

std::unexpected<CoreError> model_error(std::string message) {
    return std::unexpected(CoreError::model(std::move(message)));
}

std::string os_error_text(int error) { return std::system_category().message(error); }

// An owned POSIX file descriptor.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~FileDescriptor() { close(); }

    [[nodiscard]] int get() const { return fd_; }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

// Opens with `flags`; new files get 0666 before the creation mask. The error is the system's text.
std::expected<FileDescriptor, std::string> open_file(const std::filesystem::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0) {
        return std::unexpected(os_error_text(errno));
    }
    return FileDescriptor(fd);
}

// The size of whatever `path` names, following links; none when its status cannot be read.
std::optional<std::uint64_t> status_size(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, std::string> write_all(int fd, std::span<const char> data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        if (n == 0) {
            return std::unexpected(std::string("failed to write whole buffer"));
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::string openssl_error_text(std::string_view operation) {
    const unsigned long code = ERR_get_error();
    if (code == 0) {
        return fmt::format("{} failed", operation);
    }
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    return text.data();
}

// A running SHA-256.
class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new()) {
        if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
            failure_ = openssl_error_text("EVP_DigestInit_ex");
        }
    }

    std::expected<void, std::string> update(std::span<const char> bytes) {
        if (failure_.empty() && EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) {
            failure_ = openssl_error_text("EVP_DigestUpdate");
        }
        if (!failure_.empty()) return std::unexpected(failure_);
        return {};
    }

    // The digest as 64 lower-case hexadecimal digits; once.
    std::expected<std::string, std::string> finish() {
        if (!failure_.empty()) return std::unexpected(failure_);
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1) {
            return std::unexpected(openssl_error_text("EVP_DigestFinal_ex"));
        }
        static constexpr std::string_view kHex = "0123456789abcdef";
        std::string hex;
        hex.reserve(length * 2u);
        for (unsigned int i = 0; i < length; ++i) {
            hex += kHex[digest.at(i) >> 4u];
            hex += kHex[digest.at(i) & 0x0Fu];
        }
        return hex;
    }

private:
    UniqueCPtr<EVP_MD_CTX, EVP_MD_CTX_free> context_;
    std::string failure_;
};

// Feeds everything readable from `fd` to `sha`; gives the number of bytes fed. A stop request
// ends it early, as a failure.
std::expected<std::uint64_t, std::string> feed_file(int fd, Sha256& sha, const std::stop_token& stop = {}) {
    std::vector<char> buffer(kHashBufferSize);
    std::uint64_t fed = 0;
    while (true) {
        if (stop.stop_requested()) {
            return std::unexpected(std::string("stopped"));
        }
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        if (n == 0) return fed;
        if (auto hashed = sha.update(std::span<const char>(buffer.data(), static_cast<std::size_t>(n))); !hashed) {
            return std::unexpected(hashed.error());
        }
        fed += static_cast<std::uint64_t>(n);
    }
}

// Hashes the bytes a partial file already holds, on a thread of its own, while the request for
// the rest is on its way (a connection, a TLS handshake and a redirect can take about as long as
// hashing a few hundred megabytes). Stops early when they turn out not to be needed; destroying it
// does that too. Without a thread to spare it hashes inside wait() instead.
class PrefixHash {
public:
    explicit PrefixHash(std::filesystem::path partial) : partial_(std::move(partial)) {
        try {
            thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
        } catch (const std::system_error&) {
            deferred_ = true;
        }
    }
    PrefixHash(const PrefixHash&) = delete;
    PrefixHash& operator=(const PrefixHash&) = delete;

    // The number of bytes hashed, once every readable byte of the file is; none when the file
    // could not be read to its end (or the hashing was cancelled).
    [[nodiscard]] std::optional<std::uint64_t> wait() {
        if (deferred_) {
            deferred_ = false;
            run({});
        }
        if (thread_.joinable()) {
            thread_.join();
        }
        return fed_;
    }

    // The running digest of those bytes; only after wait() gave a number.
    [[nodiscard]] Sha256 take_digest() { return std::move(sha_); }

    void cancel() {
        deferred_ = false;
        thread_.request_stop();
        (void)wait();
    }

private:
    void run(const std::stop_token& stop) {
        auto file = open_file(partial_, O_RDONLY);
        if (!file) {
            return;
        }
        if (auto fed = feed_file(file->get(), sha_, stop)) {
            fed_ = *fed;
        }
    }

    std::filesystem::path partial_;
    Sha256 sha_;
    std::optional<std::uint64_t> fed_;  // written by the thread, read after joining it
    bool deferred_ = false;
    std::jthread thread_;  // last: it stops and joins before the rest goes
};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool digests_match(std::string_view computed, std::string_view expected) {
    return computed.size() == expected.size() &&
           std::equal(computed.begin(), computed.end(), expected.begin(),
                      [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
}

void report(const DownloadProgressCallback& on_progress, std::uint64_t downloaded, std::uint64_t total) {
    if (on_progress) {
        on_progress(downloaded, total);
    }
}

// On a digest that matches the expected text, installs `partial` as `final_path`; otherwise
// deletes it.
CoreResult<std::filesystem::path> install_if_digest_matches(const std::filesystem::path& partial,
                                                            const std::filesystem::path& final_path,
                                                            std::string_view expected_sha256, std::string_view digest) {
    if (!digests_match(digest, expected_sha256)) {
        // The next attempt must start over, not resume bytes that are known to be wrong.
        (void)::unlink(partial.c_str());
        return model_error("la descarga llegó corrupta (SHA-256 no coincide); probá de nuevo");
    }
    if (::rename(partial.c_str(), final_path.c_str()) != 0) {
        return model_error(fmt::format("no se pudo mover el modelo a su destino: {}", os_error_text(errno)));
    }
    return final_path;
}

// Sends the request and streams the body into the partial file, hashing it on the way. Returns
// once the partial file is ready for verification (the body ended, or the server said with 416
// that nothing is left to fetch), with the digest of the whole partial file when it could be
// computed in that same pass; none means the file must be hashed from disk.
CoreResult<std::optional<std::string>> fetch_into_partial(const std::filesystem::path& partial,
                                                          std::string_view file_name, std::uint32_t size_mb,
                                                          const DownloadProgressCallback& on_progress) {
    const std::uint64_t offset = status_size(partial).value_or(0);
    const HttpClient& client = download_http_client();

    HttpRequest request{.url = model_url(file_name)};
    // The digest of the whole file starts with the bytes already on disk; they are hashed while
    // the request is on its way.
    std::optional<PrefixHash> prefix;
    if (offset > 0) {
        request.headers.push_back({"Range", fmt::format("bytes={}-", offset)});
        prefix.emplace(partial);
    }
    auto response = client.send(request);
    if (!response) {
        log_error(kLogTarget, "descarga de modelo (red): {}", response.error());
        return model_error("no se pudo conectar para descargar el modelo; revisá tu conexión");
    }

    const int status = response->status();
    FileDescriptor file;
    std::uint64_t downloaded = 0;
    if (status == 200) {
        if (prefix) {
            prefix->cancel();
        }
        auto opened = open_file(partial, O_WRONLY | O_CREAT | O_TRUNC);
        if (!opened) {
            return model_error(fmt::format("no se pudo crear el archivo: {}", opened.error()));
        }
        file = std::move(*opened);
    } else if (status == 206 && offset > 0) {
        // No O_CREAT: a partial file that vanished meanwhile must not be continued as if whole.
        auto opened = open_file(partial, O_WRONLY | O_APPEND);
        if (!opened) {
            return model_error(fmt::format("no se pudo reabrir la descarga: {}", opened.error()));
        }
        file = std::move(*opened);
        downloaded = offset;
    } else if (status == 416 && offset > 0) {
        // The file as it is: the bytes hashed meanwhile are its digest, if they are all of it.
        // Otherwise it is hashed from disk, which then reports whatever is wrong with it.
        const auto fed = prefix->wait();
        if (!fed || status_size(partial) != fed) {
            return std::nullopt;
        }
        auto digest = prefix->take_digest().finish();
        if (!digest) {
            return std::nullopt;
        }
        return std::move(*digest);
    } else {
        return model_error(fmt::format("descarga rechazada por el servidor: HTTP {}", http_status_text(status)));
    }

    const std::uint64_t estimated = std::uint64_t{size_mb} * kBytesPerMb;
    const std::uint64_t remaining = response->content_length().value_or(estimated > downloaded ? estimated - downloaded
                                                                                               : 0);
    const std::uint64_t total = downloaded + remaining;
    report(on_progress, downloaded, total);

    Sha256 sha;
    bool streamed_digest_usable = true;
    if (downloaded > 0) {
        // The bytes already on disk come first. If they could not be read, or the file is not
        // the size it had, the finished file is hashed from disk instead, which then reports
        // whatever is wrong with it.
        struct stat appended_to {};
        const auto fed = prefix->wait();
        streamed_digest_usable = fed && *fed == downloaded && ::fstat(file.get(), &appended_to) == 0 &&
                                 static_cast<std::uint64_t>(appended_to.st_size) == downloaded;
        if (streamed_digest_usable) {
            sha = prefix->take_digest();
        }
    }

    // Each piece is written and hashed on threads of their own while the next one arrives. The
    // file is closed only after the writer has taken every piece, so the partial file holds
    // exactly what writing in this loop would have left, whichever way this ends.
    constexpr std::size_t kWriter = 0;
    constexpr std::size_t kHasher = 1;
    BlockPipeline pipeline({
        [&file](std::span<const char> piece) { return write_all(file.get(), piece); },
        [&sha](std::span<const char> piece) { return sha.update(piece); },
    });

    // Progress counts bytes in the file: a report falls due at a piece and is made once the
    // writer is past it. Those are the calls that writing in this loop would make, without
    // waiting for the disk. The pipeline holds less than the interval: one report at most is due.
    static_assert(BlockPipeline::kBlocks * BlockPipeline::kBlockSize < kProgressInterval);
    struct DueReport {
        std::size_t piece;
        std::uint64_t downloaded;
    };
    std::optional<DueReport> due;
    const auto report_written = [&] {
        if (due && pipeline.succeeded(kWriter) > due->piece) {
            report(on_progress, due->downloaded, total);
            due.reset();
        }
    };
    // Waits until everything handed over is on disk. A write that failed came before anything
    // that happened after it, so its failure is the result then.
    const auto finish_writing = [&]() -> CoreResult<void> {
        const auto written = pipeline.wait_for(kWriter);
        report_written();
        if (!written) {
            file.close();
            return model_error(fmt::format("no se pudo escribir a disco: {}", written.error()));
        }
        return {};
    };

    std::size_t pieces = 0;
    std::uint64_t since_progress = 0;
    while (true) {
        const std::span<char> buffer = pipeline.block();
        const auto read = response->read(buffer);
        if (!read) {
            if (auto written = finish_writing(); !written) {
                return std::unexpected(std::move(written.error()));
            }
            log_error(kLogTarget, "descarga de modelo (lectura): {}", read.error());
            file.close();
            return model_error("se cortó la conexión durante la descarga; reintentá — se reanuda de donde quedó");
        }
        if (*read == 0) {
            if (auto written = finish_writing(); !written) {
                return std::unexpected(std::move(written.error()));
            }
            file.close();
            report(on_progress, downloaded, total);
            const auto hashed = pipeline.wait_for(kHasher);
            auto digest = hashed ? sha.finish() : std::unexpected(hashed.error());
            if (!streamed_digest_usable || !digest) {
                return std::nullopt;
            }
            return std::move(*digest);
        }
        pipeline.submit(*read);
        downloaded += *read;
        since_progress += *read;
        if (since_progress >= kProgressInterval) {
            due = DueReport{.piece = pieces, .downloaded = downloaded};
            since_progress = 0;
        }
        ++pieces;
        report_written();
        if (pipeline.failed(kWriter)) {
            if (auto written = finish_writing(); !written) {
                return std::unexpected(std::move(written.error()));
            }
        }
    }
}

}  // namespace

std::string model_url(std::string_view file_name) {
    std::string base(MODEL_BASE_URL);
    if (const char* override_base = std::getenv(MODEL_BASE_URL_ENV); override_base != nullptr && *override_base != '\0') {
        base = override_base;
        if (!base.ends_with('/')) {
            base += '/';
        }
    }
    base += file_name;
    return base;
}

const HttpClient& download_http_client() {
    // A function-local static: initialised exactly once even under concurrent first calls.
    static const HttpClient client = [] {
        using namespace std::chrono_literals;
        auto configured = HttpClient::create({.connect_timeout = 15s, .request_timeout = 3600s});
        if (configured) {
            return std::move(*configured);
        }
        log_warn(kLogTarget, "cliente de descarga con la configuración por defecto: {}", configured.error());
        return HttpClient::default_client();
    }();
    return client;
}

CoreResult<std::filesystem::path> download_model_file(const std::filesystem::path& models_dir, std::string_view file_name,
                                                      std::string_view expected_sha256, std::uint32_t size_mb,
                                                      const DownloadProgressCallback& on_progress) {
    std::error_code ec;
    std::filesystem::create_directories(models_dir, ec);
    if (ec) {
        return model_error(fmt::format("no se pudo crear el directorio de modelos: {}", ec.message()));
    }
    std::filesystem::path final_path = models_dir / file_name;
    if (status_size(final_path)) {
        return final_path;
    }
    const std::filesystem::path partial = models_dir / fmt::format("{}.part", file_name);
    // The response (and its connection) is gone before the file is installed.
    auto fetched = fetch_into_partial(partial, file_name, size_mb, on_progress);
    if (!fetched) {
        return std::unexpected(std::move(fetched.error()));
    }
    if (*fetched) {
        return install_if_digest_matches(partial, final_path, expected_sha256, **fetched);
    }
    return verify_and_install_model(partial, final_path, expected_sha256);
}

CoreResult<std::filesystem::path> verify_and_install_model(const std::filesystem::path& partial,
                                                           const std::filesystem::path& final_path,
                                                           std::string_view expected_sha256) {
    auto opened = open_file(partial, O_RDONLY);
    if (!opened) {
        return model_error(fmt::format("no se pudo leer para verificar: {}", opened.error()));
    }
    FileDescriptor file = std::move(*opened);
    Sha256 sha;
    const auto fed = feed_file(file.get(), sha);
    file.close();
    auto digest = fed ? sha.finish() : std::unexpected(fed.error());
    if (!digest) {
        return model_error(fmt::format("no se pudo verificar el archivo: {}", digest.error()));
    }
    return install_if_digest_matches(partial, final_path, expected_sha256, *digest);
}

}  // namespace sonvar
