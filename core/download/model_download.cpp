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
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "core/log.h"
#include "core/unique_c_ptr.h"

namespace sonvar {

namespace {

constexpr std::string_view kLogTarget = "sonvar_voice_core::download";

// The body streams through one buffer of this size, so memory stays flat for any file size.
constexpr std::size_t kDownloadBufferSize = 262'144;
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

// SHA-256 of everything readable from `fd`, as 64 lower-case hexadecimal digits.
std::expected<std::string, std::string> sha256_hex(int fd) {
    UniqueCPtr<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return std::unexpected(openssl_error_text("EVP_DigestInit_ex"));
    }
    std::vector<char> buffer(kHashBufferSize);
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        if (n == 0) break;
        if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) {
            return std::unexpected(openssl_error_text("EVP_DigestUpdate"));
        }
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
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

// Sends the request and streams the body into the partial file. Returns once the partial file is
// ready for verification: the body ended, or the server said (416) that nothing is left to fetch.
CoreResult<void> fetch_into_partial(const std::filesystem::path& partial, std::string_view file_name,
                                    std::uint32_t size_mb, const DownloadProgressCallback& on_progress) {
    const std::uint64_t offset = status_size(partial).value_or(0);
    const HttpClient& client = download_http_client();

    HttpRequest request{.url = model_url(file_name)};
    if (offset > 0) {
        request.headers.push_back({"Range", fmt::format("bytes={}-", offset)});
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
        return {};
    } else {
        return model_error(fmt::format("descarga rechazada por el servidor: HTTP {}", http_status_text(status)));
    }

    const std::uint64_t estimated = std::uint64_t{size_mb} * kBytesPerMb;
    const std::uint64_t remaining =
        response->content_length().value_or(estimated > downloaded ? estimated - downloaded : 0);
    const std::uint64_t total = downloaded + remaining;
    report(on_progress, downloaded, total);

    std::vector<char> buffer(kDownloadBufferSize);
    std::uint64_t since_progress = 0;
    while (true) {
        const auto read = response->read(buffer);
        if (!read) {
            log_error(kLogTarget, "descarga de modelo (lectura): {}", read.error());
            file.close();
            return model_error("se cortó la conexión durante la descarga; reintentá — se reanuda de donde quedó");
        }
        if (*read == 0) {
            file.close();
            report(on_progress, downloaded, total);
            return {};
        }
        if (auto written = write_all(file.get(), std::span<const char>(buffer.data(), *read)); !written) {
            file.close();
            return model_error(fmt::format("no se pudo escribir a disco: {}", written.error()));
        }
        downloaded += *read;
        since_progress += *read;
        if (since_progress >= kProgressInterval) {
            report(on_progress, downloaded, total);
            since_progress = 0;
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

CoreResult<std::filesystem::path> download_model_file(const std::filesystem::path& models_dir,
                                                      std::string_view file_name,
                                                      std::string_view expected_sha256,
                                                      std::uint32_t size_mb,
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
    // The response (and its connection) is gone before the file is hashed.
    if (auto fetched = fetch_into_partial(partial, file_name, size_mb, on_progress); !fetched) {
        return std::unexpected(std::move(fetched.error()));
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
    const auto digest = sha256_hex(file.get());
    file.close();
    if (!digest) {
        return model_error(fmt::format("no se pudo verificar el archivo: {}", digest.error()));
    }
    if (!digests_match(*digest, expected_sha256)) {
        // The next attempt must start over, not resume bytes that are known to be wrong.
        (void)::unlink(partial.c_str());
        return model_error("la descarga llegó corrupta (SHA-256 no coincide); probá de nuevo");
    }
    if (::rename(partial.c_str(), final_path.c_str()) != 0) {
        return model_error(fmt::format("no se pudo mover el modelo a su destino: {}", os_error_text(errno)));
    }
    return final_path;
}

}  // namespace sonvar
